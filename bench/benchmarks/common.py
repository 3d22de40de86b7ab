"""What the benchmarks share: the binaries under test, the package's sizes, the processes of the
simulated appliance and their accounting, nginx serving a file, the random package and its chunks."""
from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

from benchmarks import REPO
from sandbox import Sandbox, SandboxError

DAEMON = Path(os.environ.get("ZAN_DAEMON",
                             REPO / "build/release/src/ZANInstallDaemon/installDaemon"))
UPLOAD_SERVER = Path(os.environ.get("ZAN_UPLOAD_SERVER",
                                    REPO / "build/release/bench/upload_server"))
PYTHON = "/usr/bin/python3"
SANDBOX_TOOLS = ("wrk", "nginx", "curl", "nsenter", "split", "cp", "cmp", "sync", "df")

PROGRESS_PATH = "/ZAN/getProgress"
DAEMON_PORT = 80
NGINX_PORT = 8081

MiB = 1 << 20
GiB = 1 << 30
MB = 10 ** 6
UPLOAD_BYTES = 2 * GiB
CHUNK_BYTES = 50 * MiB
CHUNK_COUNT = -(-UPLOAD_BYTES // CHUNK_BYTES)  # 41: forty of 50 MiB and the rest
RANDOM_BLOCK = 64 * MiB
PACKAGE_NAME = "system.ins"
SANDBOX_CORE = "/mnt/core"
PACKAGE_RUNS = 3
SAMPLE_INTERVAL = 0.005  # seconds between two looks at the daemon's memory and /tmp
INSTALL_END_TIMEOUT = 120
CLOCK_TICK = os.sysconf("SC_CLK_TCK")

NGINX_CONF = """daemon off;
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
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
        location = {path} {{
            types {{ }}
            default_type application/json;
        }}
    }}
}}
"""


class BenchError(RuntimeError):
    pass


# --- processes and their accounting ------------------------------------------------------------

def in_net(box: Sandbox, argv: list[str]) -> list[str]:
    """argv run in the sandbox's network namespace (the host's files and PIDs)."""
    return ["nsenter", f"--net=/proc/{box.init_pid}/ns/net", "--", *argv]


def children(pid: int) -> list[int]:
    try:
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(c) for c in text.split()]


def daemon_pid(box: Sandbox) -> int:
    pid = box.daemon_pid()
    if pid is None:
        raise BenchError("the daemon's process was not found below the sandbox's init")
    return pid


def cpu_ticks(pids: list[int]) -> int:
    """utime + stime of every thread of the processes, in clock ticks."""
    total = 0
    for pid in pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total


def switches(pid: int) -> int:
    """Context switches of every thread of the process: how often it woke up."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if "ctxt_switches:" in line:  # voluntary and nonvoluntary
                    total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def status_kib(pid: int) -> dict[str, int]:
    """The memory figures (kB) and thread count of /proc/PID/status, and the proportional set
    size, which shares each library page among the processes that map it."""
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if value.strip().endswith("kB") or key == "Threads":
            out[key] = int(value.split()[0])
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            out["Pss"] = int(line.split()[1])
    return out



# --- nginx serving one file ------------------------------------------------------------------

@contextmanager
def nginx(box: Sandbox, workers: int, body: bytes | Path, path: str = PROGRESS_PATH):
    """nginx serving `body` (bytes, or a file on the host's temporary file system, linked) at
    `path` on NGINX_PORT in the sandbox's network; yields its processes (master and workers)."""
    prefix = Path(tempfile.mkdtemp(prefix="zan-bench-nginx-"))
    try:
        prefix.chmod(0o755)  # the workers run as an unprivileged user and read the file
        (prefix / "temp").mkdir()
        page = prefix / "html" / path.lstrip("/")
        page.parent.mkdir(parents=True)
        if isinstance(body, Path):
            os.link(body, page)
        else:
            page.write_bytes(body)
        for d in (prefix / "html", page.parent):
            d.chmod(0o755)
        page.chmod(0o644)
        conf = prefix / "nginx.conf"
        conf.write_text(NGINX_CONF.format(workers=workers, prefix=prefix, port=NGINX_PORT,
                                          path=path))
        with open(prefix / "stderr", "wb") as err:
            p = box.spawn_in_net(["nginx", "-p", str(prefix), "-c", str(conf)],
                                 stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        try:
            try:
                box.wait_port(NGINX_PORT)
            except SandboxError:
                logs = [(prefix / f).read_text(errors="replace")
                        for f in ("stderr", "error.log") if (prefix / f).exists()]
                raise BenchError("nginx did not listen:\n" + "".join(logs)) from None
            procs = [p.pid]
            deadline = time.monotonic() + 10
            while len(procs) < 1 + workers and time.monotonic() < deadline:
                procs = [p.pid, *children(p.pid)]
                time.sleep(0.05)
            yield procs
        finally:
            box.stop_server(p)
    finally:
        shutil.rmtree(prefix)



# --- the random package --------------------------------------------------------------------------

def write_random(path: Path, size: int) -> None:
    with open(path, "wb") as f:
        for _ in range(size // RANDOM_BLOCK):
            f.write(os.urandom(RANDOM_BLOCK))
        f.write(os.urandom(size % RANDOM_BLOCK))


def make_files(work: Path) -> tuple[Path, list[Path]]:
    """The random file and its chunks, split beforehand so that splitting is not measured."""
    source = work / "source" / "package.bin"
    write_random(source, UPLOAD_BYTES)
    subprocess.run(["split", "-b", str(CHUNK_BYTES), "-a", "2", str(source),
                    str(work / "chunks" / "chunk-")], check=True)
    chunks = sorted((work / "chunks").iterdir())
    if len(chunks) != CHUNK_COUNT:
        raise BenchError(f"split made {len(chunks)} chunks, not {CHUNK_COUNT}")
    return source, chunks


def md5_file(path: Path) -> str:
    h = hashlib.md5()
    with open(path, "rb") as f:
        while block := f.read(8 * MiB):
            h.update(block)
    return h.hexdigest()



# --- the sandbox ---------------------------------------------------------------------------------

def inside(box: Sandbox, argv: list[str]) -> list[str]:
    """argv run in the sandbox's mount and network namespaces and root."""
    return ["nsenter", "-t", str(box.init_pid), "-m", "-n", "-r", "-w", "--", *argv]


def daemon_progress(box: Sandbox) -> dict:
    return box.request("GET", PROGRESS_PATH).json()["data"]


def verdict(met: bool) -> str:
    return "met" if met else "MISSED"


