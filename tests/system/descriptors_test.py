"""More clients than the daemon has descriptors for: it takes all the descriptors the system
grants, keeps a reserve for its own work, closes the connections beyond its limit without
spinning and without a syslog line for each, and answers again once the clients have gone. When
every connection slot is taken, a new client is served: the connection idle longest (between
requests or inside its request head) makes room, never one whose request is being handled."""
import concurrent.futures
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import machine
from machine import Machine, Rule
from observe import SANITIZER_REPORT, checked_sandbox
from road import prepared
from sandbox import Sandbox

SOFT, HARD = 200, 400  # what the daemon starts with
CLIENTS = 450  # more than either limit: without the reserve, accept() fails on every try
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
HOLD_SECONDS = 3
# A daemon that spins on a failed accept() burns most of a core: HOLD_SECONDS * CLOCK_TICK.
MAX_TICKS = CLOCK_TICK // 2
# One line a second for each kind of complaint is the most the daemon may write.
MAX_CONNECTION_LINES = 20

# Runs in the sandbox's network namespace: opens the connections, says how many, and holds them
# until its standard input ends.
HOLD = r"""
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.settimeout(10)
    s.connect(("127.0.0.1", 80))
    held.append(s)
print(len(held), flush=True)
sys.stdin.read()
"""


def open_files_limit(pid: int) -> tuple[int, int]:
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            soft, hard = line.split()[3:5]
            return int(soft), int(hard)
    raise AssertionError("no open-files line")


def cpu_ticks(pid: int) -> int:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime of every thread


def test_more_clients_than_descriptors(daemon):
    with Sandbox(machine.three_sata(), daemon, nofile=(SOFT, HARD)) as box:
        pid = box.daemon_pid()
        assert pid is not None, "no daemon below the sandbox's init"
        assert open_files_limit(pid) == (HARD, HARD)
        lines_before = len(box.syslog())

        holder = box.spawn_in_net([sys.executable, "-IS", "-c", HOLD, str(CLIENTS)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == str(CLIENTS)
        time.sleep(1)  # the accepted connections' threads have started
        ticks = cpu_ticks(pid)
        time.sleep(HOLD_SECONDS)
        ticks = cpu_ticks(pid) - ticks
        assert ticks <= MAX_TICKS, f"{ticks} ticks of CPU in {HOLD_SECONDS} s while clients wait"
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        assert fds <= HARD - 64, f"{fds} descriptors open: the reserve is gone"

        holder.stdin.close()
        holder.wait(30)
        box.wait_for(lambda: box.request("GET", "/ZAN/getProgress").status == 200,
                     "answer after the clients left", timeout=30)
        about_connections = [line for line in box.syslog()[lines_before:]
                             if "connection" in line.lower()]
        assert len(about_connections) <= MAX_CONNECTION_LINES, about_connections[:5]
        assert not SANITIZER_REPORT.search(box.daemon_stderr()), box.daemon_stderr()


# Runs in the sandbox's network namespace: opens idle connections, then connections that send
# part of a request head, all from one address, and says how many. Once the slots it may take are
# open, it opens each further one only after the daemon has closed one of its connections, so
# that no more than one waits to be closed at a time (a burst of them is the library's to limit).
# On each line of its standard input it says which of them (by the order they were opened) the
# daemon has closed.
HOLD_SLOTS = r"""
import json, select, socket, sys, time
idle, heads, source, room = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
held, gone = [], set()

def closed(timeout):
    # Sockets already seen closed stay readable: only the open ones are waited on.
    open_ = [s for i, s in enumerate(held) if i not in gone]
    ready, _, _ = select.select(open_, [], [], timeout) if open_ else ([], [], [])
    for s in ready:
        try:
            data = s.recv(64)
        except OSError:
            data = b""
        if not data:
            gone.add(held.index(s))
    return sorted(gone)

for i in range(idle + heads):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", 80))
    if i >= idle:
        s.sendall(b"GET /ZAN/getProgress HTTP/1.1\r\nHost: nas\r\n")
    held.append(s)
    deadline = time.monotonic() + 30
    while len(gone) < len(held) - room and time.monotonic() < deadline:
        closed(0.5)
print(len(held), flush=True)
for _ in sys.stdin:
    print(json.dumps(closed(0.5)), flush=True)
"""
SLOT_FILES = 400  # (400 - 16 - 64) / 4 = 80 connection slots
SLOTS = 80
IDLE, HEADS = 60, 60


def test_a_new_client_takes_the_slot_of_the_connection_idle_longest(daemon):
    m = Machine(disks=machine.bios(1).disks, journal_shell=True,
                tools={"mdadm": (Rule(prefix=("-C", "/dev/md9"), hold="md9", action="mdadm"),)})
    with checked_sandbox(m, daemon, nofile=(SLOT_FILES, SLOT_FILES)) as box:
        # Disk initialisation holds its request (and its connection) inside the handler.
        preparing = concurrent.futures.ThreadPoolExecutor(1).submit(prepared, box, "/dev/sda")
        box.wait_for(lambda: [a for a in box.calls("mdadm") if a[:2] == ["-C", "/dev/md9"]],
                     "the held array build", 60)
        # The slots beside the handler's are the holder's until it opens more.
        holder = box.spawn_in_net([sys.executable, "-IS", "-c", HOLD_SLOTS, str(IDLE),
                                   str(HEADS), "127.0.0.2", str(SLOTS - 1)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline().strip() == str(IDLE + HEADS)
            for _ in range(5):
                r = box.request("GET", "/ZAN/getProgress")
                assert (r.status, r.json()["code"]) == (200, True)

            def closed():
                holder.stdin.write("\n")
                holder.stdin.flush()
                return json.loads(holder.stdout.readline())
            # Every holder's connection beyond the slots (beside the handler's), and one for each
            # request after, made room: the oldest first, the idle ones before those in a head.
            least = IDLE + HEADS + 1 - SLOTS
            gone = box.wait_for(lambda: (c := closed()) and len(c) >= least and c, "room made")
            assert gone == list(range(len(gone))), gone
            assert len(gone) <= least + 5, gone
        finally:
            holder.stdin.close()
            holder.wait(30)
        # The request inside its handler kept its connection throughout: it ends as it should.
        box.release("md9")
        preparing.result(90)
