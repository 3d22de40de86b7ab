"""A 2 GiB multipart upload through minGin (bench/upload_server), whole and in 50 MiB chunks,
against cp of the same file on the same file system."""
from __future__ import annotations

import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from benchmarks.common import (CHUNK_COUNT, GiB, MB, MiB, UPLOAD_BYTES, UPLOAD_SERVER, BenchError,
                               make_files, status_kib, verdict)

UPLOAD_RUNS = 3
UPLOAD_TARGET = 0.8
UPLOAD_RSS_LIMIT = 80 * MiB
UPLOAD_ROUTE = "/upload"
# Two copies of the file (source, chunks), the saved upload and the server's spilled part.
UPLOAD_SPACE = 4 * UPLOAD_BYTES + GiB


class UploadServer:
    """bench/upload_server saving into `target`, its spilled parts in `spill` (TMPDIR)."""

    def __init__(self, target: Path, spill: Path, log: Path):
        env = dict(os.environ, TMPDIR=str(spill))
        with open(log, "wb") as err:
            self.proc = subprocess.Popen([str(UPLOAD_SERVER), str(target)], env=env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.isdigit():
            self.close()
            raise BenchError("upload_server did not start:\n" + log.read_text(errors="replace"))
        self.url = f"http://127.0.0.1:{line}{UPLOAD_ROUTE}"

    def peak_rss(self) -> int:
        return status_kib(self.proc.pid)["VmHWM"] * 1024

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.stdin.close()  # its cue to stop
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Variant:
    """One way of getting the file into the target directory, and its runs."""

    def __init__(self, name: str, argv: list[str], files: list[Path],
                 server: UploadServer | None = None):
        self.name, self.argv, self.files, self.server = name, argv, files, server
        self.seconds: list[float] = []

    def rate(self) -> float:
        return UPLOAD_BYTES / MB / statistics.median(self.seconds)


def curl_uploads(url: str, files: list[Path]) -> list[str]:
    """One curl for all files, one multipart request each on a kept connection."""
    argv = ["curl"]
    for i, f in enumerate(files):
        argv += (["--next"] if i else []) + ["-sS", "-F", f"file=@{f}", url]
    return argv


def check_answers(out: str, files: list[Path]) -> None:
    answers = [json.loads(line) for line in out.splitlines() if line.strip()]
    sizes = [f.stat().st_size for f in files]
    if len(answers) != len(files) or any(not a["code"] or a["data"]["size"] != s
                                         for a, s in zip(answers, sizes)):
        raise BenchError(f"the upload failed: {out[:500]}")


def run_once(v: Variant, target: Path, verify: bool) -> None:
    for f in target.iterdir():
        f.unlink()
    subprocess.run(["sync"], check=True)  # untimed: each run starts without dirty pages
    began = time.monotonic()
    r = subprocess.run(v.argv, capture_output=True, text=True)
    seconds = time.monotonic() - began
    if r.returncode != 0:
        raise BenchError(f"{v.name}: {v.argv[0]} failed ({r.returncode}): {r.stderr.strip()}")
    if v.server is not None:
        check_answers(r.stdout, v.files)
    if verify and not all(subprocess.run(["cmp", "-s", str(f), str(target / f.name)]).returncode
                          == 0 for f in v.files):
        raise BenchError(f"{v.name}: the saved file differs from the one sent")
    v.seconds.append(seconds)


def print_upload(variants: list[Variant], df: str) -> None:
    print(f"\n(b) {UPLOAD_BYTES // GiB} GiB of random data through minGin's FormFile and "
          f"SaveUploadedFile (curl -F on 127.0.0.1, spilled parts in TMPDIR on the same file "
          f"system), against cp; median of {UPLOAD_RUNS} interleaved runs, sync excluded from "
          f"every timing (a sync runs before each), MB = 10^6 bytes")
    print("  " + df.strip().replace("\n", "\n  "))
    cp = variants[0]
    print(f"  {'variant':<30} {'MB/s':>7} {'runs (s)':>22} {'ratio to cp':>12} "
          f"{'server peak RSS':>16}")
    for v in variants:
        runs = " ".join(f"{t:.2f}" for t in v.seconds)
        ratio = f"{v.rate() / cp.rate():.2f}" if v.server else ""
        peak = f"{v.server.peak_rss() / MiB:.1f} MiB" if v.server else ""
        print(f"  {v.name:<30} {v.rate():>7.0f} {runs:>22} {ratio:>12} {peak:>16}")
    for v in variants[1:]:
        ratio, peak = v.rate() / cp.rate(), v.server.peak_rss()
        print(f"  {v.name}: speed ratio {ratio:.2f} (target >= {UPLOAD_TARGET}: "
              f"{verdict(ratio >= UPLOAD_TARGET)}), peak RSS {peak / MiB:.1f} MiB "
              f"(target < {UPLOAD_RSS_LIMIT // MiB} MiB: {verdict(peak < UPLOAD_RSS_LIMIT)})")


def run(parent: Path) -> None:
    work = Path(tempfile.mkdtemp(prefix="zan-bench-upload-", dir=parent))
    servers: list[UploadServer] = []
    try:
        for d in ("source", "chunks", "target", "spill"):
            (work / d).mkdir()
        if len({(work / d).stat().st_dev for d in ("source", "target", "spill")}) != 1:
            raise BenchError(f"{work} spans more than one file system")
        free = shutil.disk_usage(work).free
        if free < UPLOAD_SPACE:
            raise BenchError(f"{work}: {free / GiB:.1f} GiB free, {UPLOAD_SPACE / GiB:.0f} needed")
        df = subprocess.run(["df", "-hT", str(work)], capture_output=True, text=True).stdout
        source, chunks = make_files(work)
        target = work / "target"
        # One server per variant, so that each peak RSS belongs to one kind of upload.
        for name in ("whole", "chunks"):
            servers.append(UploadServer(target, work / "spill", work / f"server-{name}.log"))
        variants = [
            Variant("cp", ["cp", str(source), str(target / source.name)], [source]),
            Variant("upload, whole file", curl_uploads(servers[0].url, [source]), [source],
                    servers[0]),
            Variant(f"upload, {CHUNK_COUNT} chunks of 50 MiB",
                    curl_uploads(servers[1].url, chunks), chunks, servers[1]),
        ]
        for run in range(UPLOAD_RUNS):
            for v in variants:  # interleaved, so that a drift of the machine hits all alike
                run_once(v, target, verify=run == 0)
        print_upload(variants, df)
    finally:
        for s in servers:
            s.close()
        shutil.rmtree(work, ignore_errors=True)
