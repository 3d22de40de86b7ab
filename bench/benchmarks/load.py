"""Integrity under load (tests/system/load.py): a 2 GiB package uploaded in the pages' 50 MiB
chunks and installed in the simulated appliance while 200 pollers ask for the progress record and
1,000 idle keep-alive connections stay open; every answer and digest checked, the figures of time,
memory, descriptors and threads printed."""
from __future__ import annotations

import shutil
import tempfile
from pathlib import Path

import load
from benchmarks.common import (DAEMON, GiB, PROGRESS_PATH, UPLOAD_BYTES, BenchError, Sandbox,
                               verdict)

LOAD_BYTES = UPLOAD_BYTES


def run(parent: Path) -> None:
    work = Path(tempfile.mkdtemp(prefix="zan-bench-load-", dir=parent))
    try:
        package = load.write_package(work, LOAD_BYTES)
        with Sandbox(load.load_machine(), DAEMON, nofile=(load.NOFILE, load.NOFILE)) as box:
            report = load.run(box, package)
        print(f"\n(f) a {LOAD_BYTES // GiB} GiB package (the test package and "
              f"{LOAD_BYTES // GiB} GiB of random data) uploaded in the pages' chunks and "
              f"installed in the simulated appliance, while {load.POLLERS} pollers ask for "
              f"{PROGRESS_PATH} and {load.IDLE} idle keep-alive connections stay open; seconds "
              "on the test's clock, memory from /proc/PID/status (peak VmRSS is VmHWM, reset "
              "at rest)")
        print("  " + load.summary(report).replace("\n", "\n  "))
        problems = load.faults(report)
        for problem in problems:
            print(f"  FAULT: {problem}")
        print(f"  every answer, digest, descriptor and thread as it should be: "
              f"{verdict(not problems)}")
        if problems:
            raise BenchError(f"{len(problems)} faults under load")
    finally:
        shutil.rmtree(work, ignore_errors=True)
