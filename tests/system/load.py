"""A package upload and its installation under load, in the simulated appliance: 200 pollers of
/ZAN/getProgress and 1,000 idle keep-alive connections (tests/system/loadclient.py) held open
while a package of a real system's size goes up in the installer pages' chunks and is installed.
Shared by tests/system/load_test.py and bench/run load.

    with Sandbox(load_machine(), daemon, nofile=(NOFILE, NOFILE)) as box:
        report = run(box, write_package(work, payload))
        assert faults(report) == []

What is judged (faults): every answer well-formed (the client checks each to the byte); the
records each poller saw in the order the daemon can make them; every idle connection open to the
end and answering the last record; the package in /mnt/core, just before its extraction, and
every file of the installed tree equal to the original by digest; nothing left of the upload; no
descriptor or thread of the daemon left once every client has gone, and its anonymous memory
back at its level at rest.
"""
from __future__ import annotations

import dataclasses
import json
import os
import shutil
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from disk_road_test import MACHINE, select_sda
from machine import Machine, Rule
from observe import envelope
from package import file_md5, write_system_package
from road import install_ended, progress as progress_record, wait_progress
from sandbox import PYTHON, Sandbox

CLIENT = Path(__file__).resolve().parent / "loadclient.py"
IDLE = 1000
POLLERS = 200
# The installer pages send the package in chunks of 50 MiB, the most the form holds in memory.
CHUNK = 50 << 20
CORE = "/mnt/core"
PACKAGE = "/mnt/core/system.ins"
# The client's file name; the pages send the name of the file the user chose.
PACKAGE_NAME = "zan-3.1-x86_64.ins"
PART = f"{CORE}/{PACKAGE_NAME}.part"
TEMP_PREFIX = "multipart-"
# Holds the installation's extraction, so the package can be compared where the upload left it.
EXTRACT = "extract"
# The daemon keeps 64 descriptors for its own work and allows 4 for each connection: 8192 lets
# 2032 connections in, room for the 1,200 clients, the uploader and the test's own requests.
NOFILE = 8192
SETTLE_SECONDS = 1.0  # unchanged descriptors, threads and memory for this long: at rest
SAMPLE_SECONDS = 0.01
# The installation keeps its lock 5 s after status 6; its thread ends after that.
GONE_TIMEOUT = 90.0
MEMORY_TIMEOUT = 10.0  # the daemon gives memory back as the last connection goes
READY_TIMEOUT = 300.0
MiB = 1 << 20


def memory_tolerance(pid: int) -> int | None:
    """Bytes of anonymous memory the daemon may hold beyond its level at rest once the clients
    have gone; None in a sanitizer's build, whose runtime keeps memory on purpose
    (AddressSanitizer's quarantine of up to 256 MiB of freed blocks, ThreadSanitizer's state of
    every thread that ever ran: 600 MiB after this run's 1,200) and so tells nothing of the
    daemon's own.

    Every buffer of the daemon's own is per request and freed with it, and the daemon trims the
    allocator's heaps once a burst of connections has gone. What stays is the C library's: the
    free top of the heap of each malloc arena that a connection thread used, which no trim
    returns below 128 KiB (up to 8 arenas per CPU; 37 KiB each on average measured here, 64
    allowed), and 2 MiB for what happens to be allocated at the moment. A leak of a chunk (50
    MiB), of 8 KiB per connection (1,200 of them) or of 512 bytes per progress answer (30,000
    of them and more in a run) is more."""
    maps = Path(f"/proc/{pid}/maps").read_text()
    if "libasan" in maps or "libtsan" in maps:
        return None
    return 2 * MiB + 8 * (os.cpu_count() or 1) * 64 * 1024


def load_machine(m: Machine = MACHINE) -> Machine:
    """The machine of the road tests (sda chosen, sdb not), its extraction held until released
    (tar is a fake tool, then the real one, only on a machine that journals its commands)."""
    hold = Rule(prefix=("-xf", PACKAGE), hold=EXTRACT, action="real")
    return dataclasses.replace(m, journal_shell=True,
                               tools={**m.tools, "tar": (hold,) + m.tools.get("tar", ())})


class LoadError(RuntimeError):
    pass


@dataclass
class Package:
    path: Path
    size: int
    digests: dict[str, str]  # MD5 by path in the archive, the archive's own under ""


def write_package(work: Path, payload: int) -> Package:
    """The test system package with `payload` random bytes more, as a file in `work`."""
    path = work / PACKAGE_NAME
    # The file here, and in the sandbox the part file that becomes the package, one spilled
    # chunk at a time beside it, and the extracted tree before the package is removed.
    needed = 3 * payload + 2 * CHUNK
    free = shutil.disk_usage(work).free
    if free < needed:
        raise LoadError(f"{work}: {free / MiB:.0f} MiB free, {needed / MiB:.0f} MiB needed")
    digests = write_system_package(path, payload)
    return Package(path, path.stat().st_size, digests)


# --- the daemon's process -------------------------------------------------------------------


@dataclass(frozen=True)
class Usage:
    fds: int
    threads: int
    anon: int  # bytes, RssAnon
    rss: int  # bytes, VmRSS
    peak_rss: int  # bytes, VmHWM

    @staticmethod
    def of(pid: int) -> Usage:
        status = {}
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            key, _, value = line.partition(":")
            status[key] = value.split()
        kib = lambda key: int(status[key][0]) * 1024  # noqa: E731
        return Usage(fds=len(list(Path(f"/proc/{pid}/fd").iterdir())),
                     threads=int(status["Threads"][0]), anon=kib("RssAnon"), rss=kib("VmRSS"),
                     peak_rss=kib("VmHWM"))

    def counts(self) -> tuple[int, int]:
        return self.fds, self.threads


def at_rest(pid: int, timeout: float = 60.0) -> Usage:
    """The daemon's usage once its descriptors, threads and memory have not changed for
    SETTLE_SECONDS (the requests before have ended on both sides)."""
    deadline = time.monotonic() + timeout
    last, since = Usage.of(pid), time.monotonic()
    while time.monotonic() - since < SETTLE_SECONDS:
        if time.monotonic() > deadline:
            raise LoadError(f"the daemon did not come to rest in {timeout:.0f} s: {last}")
        time.sleep(SAMPLE_SECONDS * 5)
        now = Usage.of(pid)
        if (now.counts(), now.anon) != (last.counts(), last.anon):
            last, since = now, time.monotonic()
    return last


def leftovers(pid: int) -> str:
    """The daemon's descriptors and threads, for a report of what stayed."""
    def described(directory: str, describe) -> list[str]:
        found = []
        for entry in Path(f"/proc/{pid}/{directory}").iterdir():
            try:
                found.append(f"{entry.name} {describe(entry)}")
            except OSError:  # closed or ended meanwhile
                pass
        return sorted(found)
    fds = described("fd", lambda fd: f"-> {fd.readlink()}")
    threads = described("task", lambda task: (task / "comm").read_text().strip())
    return f"descriptors: {fds}; threads: {threads}"


class Sampler:
    """The daemon's peak anonymous memory, threads and descriptors while a run lasts."""

    def __init__(self, pid: int):
        self.pid = pid
        self.peak_anon = self.peak_threads = self.peak_fds = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            u = Usage.of(self.pid)
            self.peak_anon = max(self.peak_anon, u.anon)
            self.peak_threads = max(self.peak_threads, u.threads)
            self.peak_fds = max(self.peak_fds, u.fds)
            time.sleep(SAMPLE_SECONDS)

    def __enter__(self) -> Sampler:
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()


# --- the run --------------------------------------------------------------------------------


@dataclass
class Report:
    package: Package
    idle: int
    pollers: int
    chunks: int
    start: list | None = None  # the progress record when the clients began
    rest: Usage | None = None
    held: Usage | None = None  # with every client connected, before the upload
    after: Usage | None = None  # once every client had gone
    peak_anon: int = 0
    peak_threads: int = 0
    peak_fds: int = 0
    tolerance: int | None = None  # bytes of anonymous memory; None: not judged
    seconds: dict[str, float] = field(default_factory=dict)
    upload: dict = field(default_factory=dict)
    clients: dict = field(default_factory=dict)
    ready: dict = field(default_factory=dict)
    problems: list[str] = field(default_factory=list)  # found while running


def progress(box: Sandbox) -> list:
    """The progress record as the clients report it: [status, percent, message, error]."""
    p = progress_record(box)
    return [p["status"], p["percent"], p["message"], p["error"]]


def client(box: Sandbox, *args: object, stdin=None) -> subprocess.Popen:
    return box.spawn_in_net([PYTHON, "-I", "-S", str(CLIENT), *map(str, args)],
                            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def read_line(p: subprocess.Popen, what: str, timeout: float) -> dict:
    """The client's next JSON line; its standard error when it ends without one."""
    result: list[str] = []
    reader = threading.Thread(target=lambda: result.append(p.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    if not result or not result[0]:
        if p.poll() is None:
            p.kill()
        p.wait()
        raise LoadError(f"no {what} from the client in {timeout:.0f} s (status "
                        f"{p.returncode}); it said: {p.stderr.read()}")
    return json.loads(result[0])


def extraction_started(box: Sandbox) -> bool:
    return any(e["tool"] == "tar" and e["argv"][:2] == ["-xf", PACKAGE] for e in box.journal())


def run(box: Sandbox, package: Package, idle: int = IDLE, pollers: int = POLLERS,
        chunk: int = CHUNK) -> Report:
    """The daemon of a fresh sandbox of load_machine() prepared, then loaded and fed."""
    report = Report(package, idle, pollers, chunks=max(1, -(-package.size // chunk)))
    root = Path(f"/proc/{box.init_pid}/root")
    select_sda(box)
    if box.request("GET", "/disk/initDisk").body != envelope(True, "", True):
        raise LoadError(f"the disk preparation failed: {progress(box)}")
    pid = box.daemon_pid()
    if pid is None:
        raise LoadError("no daemon below the sandbox's init")
    report.rest = at_rest(pid)
    report.tolerance = memory_tolerance(pid)
    Path(f"/proc/{pid}/clear_refs").write_text("5")  # VmHWM from here on
    report.start = progress(box)
    began = time.monotonic()
    with Sampler(pid) as sampler:
        holder = client(box, "hold", idle, pollers, stdin=subprocess.PIPE)
        try:
            report.ready = read_line(holder, "ready line", READY_TIMEOUT)
            report.seconds["clients connected"] = time.monotonic() - began
            report.held = Usage.of(pid)
            at = time.monotonic()
            uploader = client(box, "upload", package.path, chunk)
            report.upload = read_line(uploader, "upload report", READY_TIMEOUT + package.size / MiB)
            uploader.wait(30)
            report.seconds["upload"] = time.monotonic() - at
            if report.upload["fault"]:
                raise LoadError(f"the upload failed: {report.upload['fault']}; progress "
                                f"{progress(box)}")
            box.wait_for(lambda: extraction_started(box), "extraction of the package",
                         READY_TIMEOUT)
            report.seconds["to the extraction"] = time.monotonic() - at
            digest = file_md5(root / PACKAGE.lstrip("/"))
            if digest != package.digests[""]:
                report.problems.append(f"{PACKAGE} before its extraction: MD5 {digest}, "
                                       f"sent {package.digests['']}")
            box.release(EXTRACT)
            at = time.monotonic()
            wait_progress(box, install_ended, timeout=READY_TIMEOUT + package.size / MiB)
            report.seconds["installation"] = time.monotonic() - at
            final = progress(box)
            if final[:2] != [6, 100]:
                raise LoadError(f"the installation ended with {final}")
            holder.stdin.write(json.dumps(final) + "\n")
            holder.stdin.flush()
            report.clients = read_line(holder, "clients' report", READY_TIMEOUT)
            holder.wait(60)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
    report.seconds["total"] = time.monotonic() - began
    report.peak_anon, report.peak_threads = sampler.peak_anon, sampler.peak_threads
    report.peak_fds = sampler.peak_fds
    check_tree(root, package, report)

    # Every client has gone: what the daemon holds comes back to what it held at rest. The
    # installation's thread ends 5 s after status 6.
    at = time.monotonic()
    deadline = at + GONE_TIMEOUT
    while (u := Usage.of(pid)).counts() != report.rest.counts() and time.monotonic() < deadline:
        time.sleep(SAMPLE_SECONDS * 5)
    if u.counts() != report.rest.counts():
        report.problems.append(f"{u.fds} descriptors and {u.threads} threads {GONE_TIMEOUT:.0f} s "
                               f"after the clients left, {report.rest.fds} and "
                               f"{report.rest.threads} at rest; {leftovers(pid)}")
    deadline = time.monotonic() + MEMORY_TIMEOUT
    while report.tolerance is not None and time.monotonic() < deadline and \
            (u := Usage.of(pid)).anon > report.rest.anon + report.tolerance:
        time.sleep(SAMPLE_SECONDS * 5)
    report.after = u
    report.seconds["back at rest"] = time.monotonic() - at
    if box.request("GET", "/ZAN/getProgress").status != 200:
        report.problems.append("no answer after the load")
    return report


def check_tree(root: Path, package: Package, report: Report) -> None:
    """Every file of the package installed with its digest; the package, its part file and the
    spilled chunks gone."""
    core = root / CORE.lstrip("/")
    for path, digest in sorted(package.digests.items()):
        if path and (got := file_md5(core / path)) != digest:
            report.problems.append(f"{CORE}/{path}: MD5 {got}, in the package {digest}")
    for gone in (PACKAGE, PART):
        if (root / gone.lstrip("/")).exists():
            report.problems.append(f"{gone} left after the installation")
    for d in (CORE, "/tmp"):
        spilled = sorted(p.name for p in (root / d.lstrip("/")).iterdir()
                         if p.name.startswith(TEMP_PREFIX))
        if spilled:
            report.problems.append(f"spilled chunks left in {d}: {spilled}")


# --- judging --------------------------------------------------------------------------------


def upload_percents(chunks: int) -> list[int]:
    """The percent after each chunk but the last, as the upload reports it."""
    return [20 + (i * 100 // chunks) // 3 for i in range(chunks - 1)]


def record_order(start: list, chunks: int) -> list[tuple[int, int]]:
    """Every (status, percent) the record passes through, in order, from `start` (the record
    after the disk preparation) to the end of the installation: each chunk request sets status 2
    and then its percent; the installation sets 50 (which the upload may have reported already)
    before status 3, goes to 85 before status 4, 98 with one disk before status 5 and 99 before
    status 6 and 100."""
    order = [tuple(start[:2]), (2, start[1])]
    order += [(2, p) for p in upload_percents(chunks)]
    order += [(2, 50), (3, 50), (3, 60), (3, 70), (3, 80), (3, 81), (3, 82), (3, 85), (4, 85),
              (4, 86), (4, 98), (5, 98), (5, 99), (6, 99), (6, 100)]
    return [s for i, s in enumerate(order) if i == 0 or s != order[i - 1]]


def out_of_order(seen: list[list], order: list[tuple[int, int]]) -> str | None:
    """Why the records one client saw, in the order it saw them, cannot have come from a record
    that moves along `order`; None when they can."""
    at = 0
    for i, record in enumerate(seen):
        state = tuple(record[:2])
        if state not in order:
            return f"{record}: a record the daemon never passes through"
        # The earliest place at or after the last one that holds this state.
        nxt = next((j for j in range(at, len(order)) if order[j] == state), None)
        if nxt is None:
            return f"{record} after {seen[i - 1]}, which comes later"
        at = nxt
    return None


def faults(report: Report) -> list[str]:
    """Everything the run got wrong, in words; empty when it held."""
    out = list(report.problems)
    c, start = report.clients, report.start
    out += [f"client: {s}" for s in c["faults"]["samples"]]
    if c["faults"]["count"] > len(c["faults"]["samples"]):
        out.append(f"client: {c['faults']['count']} faults in all")
    order = record_order(start, report.chunks)
    final = [6, 100, start[2], None]
    seen_states = set()
    for n, p in enumerate(c["pollers"]):
        seen_states.update(tuple(r[:2]) for r in p["seen"])
        if any(r[2:] != start[2:] for r in p["seen"]):
            out.append(f"poller {n}: message and error changed from {start[2:]}: {p['seen']}")
        if why := out_of_order(p["seen"], order):
            out.append(f"poller {n}: {why}")
        if not p["seen"] or p["seen"][-1] != final:
            out.append(f"poller {n}: its last record {p['seen'][-1:]}, not {final}")
    for status in (1, 2, 3, 6):
        if not any(s == status for s, _ in seen_states):
            out.append(f"no poller saw status {status}")
    idle = c["idle"]
    if idle["opened"] != report.idle:
        out.append(f"{idle['opened']} idle connections opened of {report.idle}")
    if idle["ended_early"] or idle["answered_last"] != idle["opened"]:
        out.append(f"idle connections: {idle['ended_early']} ended early, "
                   f"{idle['answered_last']} of {idle['opened']} answered at the end")
    if idle["last"] != [json.dumps(final)]:
        out.append(f"the idle connections' last answers: {idle['last']}, not {final}")
    held, rest = report.held, report.rest
    if held.fds < rest.fds + report.idle + len(c["pollers"]):
        out.append(f"{held.fds} descriptors with every client connected, at rest {rest.fds}: "
                   "not every connection is open at the daemon")
    if report.after.counts() != rest.counts():
        out.append(f"left over: {report.after.fds - rest.fds} descriptors, "
                   f"{report.after.threads - rest.threads} threads")
    if report.tolerance is not None and report.after.anon > rest.anon + report.tolerance:
        out.append(f"anonymous memory {report.after.anon / MiB:.1f} MiB after, "
                   f"{rest.anon / MiB:.1f} MiB at rest (tolerance "
                   f"{report.tolerance / MiB:.0f} MiB)")
    return out


def summary(report: Report) -> str:
    """The run's figures in a few lines."""
    mib = lambda n: f"{n / MiB:.1f} MiB"  # noqa: E731
    rest, held, after = report.rest, report.held, report.after
    s = report.seconds
    c = report.clients
    tolerance = ("not judged in a sanitizer's build" if report.tolerance is None
                 else f"tolerance {mib(report.tolerance)}")
    return "\n".join([
        f"package {mib(report.package.size)} in {report.chunks} chunks of {mib(CHUNK)}; "
        f"{report.idle} idle connections, {report.pollers} pollers",
        f"seconds: clients connected {s['clients connected']:.1f}, upload {s['upload']:.1f} "
        f"({report.package.size / 1e6 / s['upload']:.0f} MB/s), to the extraction "
        f"{s['to the extraction']:.1f}, installation {s['installation']:.1f}, total "
        f"{s['total']:.1f}, back at rest {s['back at rest']:.1f}",
        f"progress answers to the pollers: {c['requests']} "
        f"({c['requests'] / c['seconds']:.0f}/s); idle connections answering at the end: "
        f"{c['idle']['answered_last']} of {c['idle']['opened']}",
        f"descriptors / threads: at rest {rest.fds} / {rest.threads}, with the clients "
        f"{held.fds} / {held.threads}, peak {report.peak_fds} / {report.peak_threads}, after "
        f"{after.fds} / {after.threads}",
        f"memory: anonymous at rest {mib(rest.anon)}, peak {mib(report.peak_anon)}, after "
        f"{mib(after.anon)} ({tolerance}); VmRSS at rest {mib(rest.rss)}, "
        f"peak {mib(after.peak_rss)}, after {mib(after.rss)}",
    ])
