"""2 GiB of random data through the real daemon's /ZAN/uploadPackage in the simulated appliance,
whole and in 50 MiB chunks, against nginx receiving the same bytes by WebDAV PUT into a file on the
same file system over the same loopback; the daemon's peak anonymous memory above rest, /tmp
untouched, every digest checked (cp of the file as a line of context)."""
from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time
from contextlib import contextmanager
from pathlib import Path

from benchmarks.common import (CHUNK_COUNT, DAEMON_PORT, GiB, INSTALL_END_TIMEOUT, MB, MiB,
                               PACKAGE_NAME, PACKAGE_RUNS, SAMPLE_INTERVAL, SANDBOX_CORE,
                               UPLOAD_BYTES, BenchError, Sandbox, SandboxError, daemon_progress,
                               in_net, inside, make_files, md5_file, status_kib, verdict)

PACKAGE_ROUTE = "/ZAN/uploadPackage"
# nginx's directory inside the sandbox: the overlay root, the file system of /mnt/core.
DAV_PREFIX = "/mnt/bench-dav"
DAV_PORT = 8082
DAV_PATH = "/dav/package.bin"
# Against nginx's PUT: the whole file is renamed into place, the chunks written into their places.
PACKAGE_TARGET_WHOLE = 1.2
PACKAGE_TARGET_CHUNKS = 1.0
# The daemon takes uploads only into a mounted /mnt/core: a directory of the same overlay file
# system as nginx's, bound there as /disk/initDisk mounts the core array.
BENCH_CORE = "/mnt/bench-core"
PACKAGE_ANON_LIMIT = 16 * MiB


NGINX_DAV_CONF = """daemon off;
user root;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/temp;
    proxy_temp_path {prefix}/temp;
    fastcgi_temp_path {prefix}/temp;
    uwsgi_temp_path {prefix}/temp;
    scgi_temp_path {prefix}/temp;
    server {{
        listen 127.0.0.1:{port};
        root {prefix}/html;
        location /dav/ {{
            dav_methods PUT;
            create_full_put_path on;
            client_max_body_size 0;
        }}
    }}
}}
"""


class Watch:
    """Looks at the daemon's anonymous memory and the sandbox's /tmp every few milliseconds while
    a run lasts: the peaks above what they were when it began."""

    def __init__(self, pid: int, tmp: Path):
        self.pid, self.tmp = pid, tmp
        self.rest_anon = status_kib(pid)["RssAnon"] * 1024
        self.rest_tmp = self.tmp_used()
        self.peak_anon, self.peak_tmp = self.rest_anon, self.rest_tmp
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def tmp_used(self) -> int:
        st = os.statvfs(self.tmp)
        return (st.f_blocks - st.f_bfree) * st.f_frsize

    def _run(self) -> None:
        while not self._stop.is_set():
            self.peak_anon = max(self.peak_anon, status_kib(self.pid)["RssAnon"] * 1024)
            self.peak_tmp = max(self.peak_tmp, self.tmp_used())
            time.sleep(SAMPLE_INTERVAL)

    def __enter__(self) -> Watch:
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()


class PackageVariant:
    def __init__(self, name: str, argv: list[str], output: Path, answers: int = 0,
                 installs: bool = False, target: float = 0.0):
        self.name, self.argv, self.output = name, argv, output
        self.answers, self.installs, self.target = answers, installs, target
        self.seconds: list[float] = []
        self.anon: list[int] = []  # peak above rest, per run
        self.tmp: list[int] = []

    def rate(self) -> float:
        return UPLOAD_BYTES / MB / statistics.median(self.seconds)


@contextmanager
def nginx_dav(box: Sandbox):
    """nginx accepting PUT below /dav/ into DAV_PREFIX/html, inside the sandbox."""
    root = Path(f"/proc/{box.init_pid}/root")
    box.exec_inside(["mkdir", "-p", f"{DAV_PREFIX}/temp", f"{DAV_PREFIX}/html/dav"], check=True)
    box.write_file(f"{DAV_PREFIX}/nginx.conf",
                   NGINX_DAV_CONF.format(prefix=DAV_PREFIX, port=DAV_PORT))
    with open(root / DAV_PREFIX.lstrip("/") / "stderr", "wb") as err:
        p = subprocess.Popen(inside(box, ["nginx", "-p", DAV_PREFIX, "-c",
                                          f"{DAV_PREFIX}/nginx.conf"]),
                             stdin=subprocess.DEVNULL, stdout=err, stderr=err)
    try:
        try:
            box.wait_port(DAV_PORT)
        except SandboxError:
            logs = [(root / DAV_PREFIX.lstrip("/") / f).read_text(errors="replace")
                    for f in ("stderr", "error.log")
                    if (root / DAV_PREFIX.lstrip("/") / f).exists()]
            raise BenchError("nginx did not listen:\n" + "".join(logs)) from None
        yield
    finally:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def package_uploads(url: str, chunks: list[Path]) -> list[str]:
    """One curl, one multipart request per chunk on a kept connection, as the browser sends."""
    argv = ["curl"]
    for i, f in enumerate(chunks):
        argv += (["--next"] if i else []) + [
            "-sS", "-F", f"chunks={len(chunks)}", "-F", f"chunk={i}",
            "-F", f"file=@{f};filename=package.bin", url]
    return argv


def run_package(box: Sandbox, pid: int, v: PackageVariant, digest: str) -> None:
    v.output.unlink(missing_ok=True)
    subprocess.run(["sync"], check=True)  # untimed: each run starts without dirty pages
    with Watch(pid, Path(f"/proc/{box.init_pid}/root/tmp")) as w:
        began = time.monotonic()
        r = subprocess.run(v.argv, capture_output=True, text=True)
        seconds = time.monotonic() - began
    if r.returncode != 0:
        raise BenchError(f"{v.name}: {v.argv[0]} failed ({r.returncode}): {r.stderr.strip()}")
    if v.answers:
        ok = '{"code":true,"msg":"","data":null}'
        answers = [line for line in r.stdout.splitlines() if line.strip()]
        if answers != [ok] * v.answers:
            raise BenchError(f"{v.name}: unexpected answers {r.stdout[:300]!r}")
        p = daemon_progress(box)
        if p["status"] == -5:
            raise BenchError(f"{v.name}: the upload failed: {p}")
    if v.installs:
        # The last chunk started the installation, which fails at the extraction of random
        # data and leaves the package in place; the next run begins after it.
        deadline = time.monotonic() + INSTALL_END_TIMEOUT
        while daemon_progress(box)["status"] not in (-1, -2, 6):
            if time.monotonic() > deadline:
                raise BenchError(f"{v.name}: the installation did not end")
            time.sleep(0.1)
    if md5_file(v.output) != digest:
        raise BenchError(f"{v.name}: the received file's digest differs from the one sent")
    v.seconds.append(seconds)
    v.anon.append(w.peak_anon - w.rest_anon)
    v.tmp.append(w.peak_tmp - w.rest_tmp)


def print_package(variants: list[PackageVariant], df: str) -> None:
    print(f"\n(d) {UPLOAD_BYTES // GiB} GiB of random data into the simulated appliance over its "
          f"loopback: curl -F to the daemon's {PACKAGE_ROUTE} (file part streamed into "
          f"{SANDBOX_CORE}), against nginx 1 worker taking curl -T (WebDAV PUT) into "
          f"{DAV_PREFIX} on the same overlay file system; median of {PACKAGE_RUNS} interleaved "
          "runs, sync excluded from every timing, MB = 10^6 bytes; every received file's MD5 "
          "checked after its run")
    print("  " + df.strip().replace("\n", "\n  "))
    ref = variants[0]
    print(f"  {'variant':<36} {'MB/s':>7} {'runs (s)':>20} {'ratio':>6} "
          f"{'anon peak above rest':>22} {'/tmp growth':>12}")
    for v in variants:
        runs = " ".join(f"{t:.2f}" for t in v.seconds)
        anon = f"{max(v.anon) / MiB:.2f} MiB" if v.answers else ""
        tmp = f"{max(v.tmp) // 1024} KiB" if v.answers else ""
        print(f"  {v.name:<36} {v.rate():>7.0f} {runs:>20} {v.rate() / ref.rate():>6.2f} "
              f"{anon:>22} {tmp:>12}")
    for v in variants:
        if not v.answers:
            continue
        ratio = v.rate() / ref.rate()
        print(f"  {v.name}: {ratio:.2f} x nginx (target >= {v.target}: "
              f"{verdict(ratio >= v.target)}); anonymous memory peak "
              f"{max(v.anon) / MiB:.2f} MiB above rest (target <= {PACKAGE_ANON_LIMIT // MiB} MiB: "
              f"{verdict(max(v.anon) <= PACKAGE_ANON_LIMIT)}); /tmp grew by {max(v.tmp)} bytes "
              f"(target 0: {verdict(max(v.tmp) == 0)})")


def run(box: Sandbox, pid: int, parent: Path) -> None:
    work = Path(tempfile.mkdtemp(prefix="zan-bench-package-", dir=parent))
    root = Path(f"/proc/{box.init_pid}/root")
    try:
        for d in ("source", "chunks"):
            (work / d).mkdir()
        free = shutil.disk_usage(work).free
        # The source and its chunks, and in the sandbox the package, a part file, a temporary
        # file and nginx's file with its temporary file.
        if free < 7 * UPLOAD_BYTES:
            raise BenchError(f"{work}: {free / GiB:.1f} GiB free, {7 * UPLOAD_BYTES / GiB:.0f} "
                             "needed")
        source, chunks = make_files(work)
        digest = md5_file(source)
        box.exec_inside(["sh", "-c", 'mkdir -p "$1" && mount --bind "$1" "$2"', "sh", BENCH_CORE,
                         SANDBOX_CORE], check=True)
        df = subprocess.run(inside(box, ["df", "-hT", SANDBOX_CORE, DAV_PREFIX.rsplit("/", 1)[0]]),
                            capture_output=True, text=True).stdout
        package = root / SANDBOX_CORE.lstrip("/") / PACKAGE_NAME
        daemon_url = f"http://127.0.0.1:{DAEMON_PORT}{PACKAGE_ROUTE}"
        with nginx_dav(box):
            variants = [
                PackageVariant("nginx WebDAV PUT, whole file",
                               in_net(box, ["curl", "-sS", "-f", "-T", str(source),
                                            f"http://127.0.0.1:{DAV_PORT}{DAV_PATH}"]),
                               root / DAV_PREFIX.lstrip("/") / "html" / DAV_PATH.lstrip("/")),
                PackageVariant("daemon, whole file",
                               in_net(box, ["curl", "-sS", "-F",
                                            f"file=@{source};filename=package.bin", daemon_url]),
                               package, answers=1, target=PACKAGE_TARGET_WHOLE),
                PackageVariant(f"daemon, {CHUNK_COUNT} chunks of 50 MiB",
                               in_net(box, package_uploads(daemon_url, chunks)), package,
                               answers=CHUNK_COUNT, installs=True, target=PACKAGE_TARGET_CHUNKS),
                PackageVariant("cp (context)", ["cp", str(source), str(package)], package),
            ]
            for _ in range(PACKAGE_RUNS):
                for v in variants:  # interleaved, so that a drift of the machine hits all alike
                    run_package(box, pid, v, digest)
            print_package(variants, df)
    finally:
        shutil.rmtree(work, ignore_errors=True)
