"""The daemon at rest: resident memory after start, CPU time and wake-ups over 10 s with 4,000
idle keep-alive connections open, each after one request, and the memory each of them holds."""
from __future__ import annotations

import subprocess
import time

from benchmarks.common import (DAEMON_PORT, MiB, PROGRESS_PATH, PYTHON, BenchError, CLOCK_TICK,
                               Sandbox, cpu_ticks, in_net, status_kib, switches, verdict)

IDLE_CONNECTIONS = 4000
IDLE_SECONDS = 10
# At rest the daemon's own memory is its anonymous memory; VmRSS also counts the pages of the
# shared libraries it maps, which it shares with every other process using them.
IDLE_ANON_LIMIT = 4 * MiB
PER_CONNECTION_LIMIT_KIB = 96


# Runs inside the sandbox's network namespace: opens the connections, makes one keep-alive
# request on each, says "ready" and holds them until its standard input ends.
HOLD_CONNECTIONS = r"""
import http.client, sys
conns = []
for _ in range(int(sys.argv[1])):
    c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[2]), timeout=30)
    c.request("GET", sys.argv[3])
    r = c.getresponse()
    r.read()
    if r.status != 200 or r.will_close:
        sys.exit(f"connection not kept: status {r.status}")
    conns.append(c)
print("ready", flush=True)
sys.stdin.read()
"""


def run(box: Sandbox, pid: int) -> None:
    print("\n(c) the daemon at rest, in the sandbox")
    rest = status_kib(pid)
    print(f"  after start: VmRSS {rest['VmRSS'] / 1024:.1f} MiB (anonymous "
          f"{rest['RssAnon'] / 1024:.1f}, file-backed {rest['RssFile'] / 1024:.1f}; "
          f"Pss {rest['Pss'] / 1024:.1f}), {rest['Threads']} threads; anonymous target <= "
          f"{IDLE_ANON_LIMIT // MiB} MiB: {verdict(rest['RssAnon'] * 1024 <= IDLE_ANON_LIMIT)}")
    holder = subprocess.Popen(
        in_net(box, [PYTHON, "-c", HOLD_CONNECTIONS, str(IDLE_CONNECTIONS), str(DAEMON_PORT),
                     PROGRESS_PATH]),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline().strip() != "ready":
            holder.stdin.close()
            raise BenchError("the idle connections could not be opened: " + holder.stderr.read())
        time.sleep(1)  # let the last answers' threads settle
        ticks, woke = cpu_ticks([pid]), switches(pid)
        time.sleep(IDLE_SECONDS)
        ticks, woke = cpu_ticks([pid]) - ticks, switches(pid) - woke
        held = status_kib(pid)
    finally:
        if not holder.stdin.closed:
            holder.stdin.close()
        try:
            holder.wait(10)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()
    print(f"  {IDLE_CONNECTIONS} idle keep-alive connections over {IDLE_SECONDS} s: CPU "
          f"{ticks / CLOCK_TICK:.2f} s ({ticks} ticks), {woke} context switches; "
          f"no CPU: {verdict(ticks == 0)}")
    print(f"  with them open: VmRSS {held['VmRSS'] / 1024:.1f} MiB (anonymous "
          f"{held['RssAnon'] / 1024:.1f}), {held['Threads']} threads")
    per_conn = (held["VmRSS"] - rest["VmRSS"]) / IDLE_CONNECTIONS
    per_anon = (held["RssAnon"] - rest["RssAnon"]) / IDLE_CONNECTIONS
    print(f"  per idle connection after one request: {per_conn:.1f} KiB resident ({per_anon:.1f} "
          f"KiB anonymous); target <= {PER_CONNECTION_LIMIT_KIB} KiB: "
          f"{verdict(per_conn <= PER_CONNECTION_LIMIT_KIB)}")
