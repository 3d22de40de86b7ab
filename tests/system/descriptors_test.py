"""More clients than the daemon has descriptors for: it takes all the descriptors the system
grants, keeps a reserve for its own work, closes the connections beyond its limit without
spinning and without a syslog line for each, and answers again once the clients have gone."""
import os
import subprocess
import sys
import time
from pathlib import Path

import machine
from observe import SANITIZER_REPORT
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
