"""The online download of 2 GiB with its MD5 check (/ZAN/defaultInstall) from nginx, then again
under a release key (signed information, MD5 and SHA-256) in the sandbox, against
curl -s URL | tee FILE | md5sum from the same server."""
from __future__ import annotations

import base64
import hashlib
import json
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import machine
import remote
from benchmarks.common import (DAEMON, GiB, INSTALL_END_TIMEOUT, MB, NGINX_PORT, PACKAGE_NAME,
                               PACKAGE_RUNS, SAMPLE_INTERVAL, SANDBOX_CORE, UPLOAD_BYTES,
                               BenchError, Sandbox, daemon_progress, in_net, md5_file, nginx,
                               verdict, write_random)

RELEASE_PATH = "/zan7.php"
DOWNLOAD_PATH = "/pkg/package.bin"


def release_answer(url: str, digest: str, sha256: str | None = None) -> bytes:
    info = {"fireware": url, "md5": digest}
    if sha256 is not None:
        # Signed information names its package's SHA-256, the request it answers and its
        # validity.
        info.update(sha256=sha256, request=remote.release_target(),
                    validuntil=int(time.time()) + 24 * 3600)
    return base64.b64encode(json.dumps(info).encode())


RELEASE_KEY = "/etc/base/release.pub"


def run(parent: Path, signed: bool = False) -> None:
    """With `signed`, the sandbox holds a release key: the information is signed and names the
    package's SHA-256, which the daemon takes beside the MD5."""
    work = Path(tempfile.mkdtemp(prefix="zan-bench-download-", dir=parent))
    try:
        (work / "source").mkdir()
        source = work / "source" / "package.bin"
        write_random(source, UPLOAD_BYTES)
        digest = md5_file(source)
        url = f"http://127.0.0.1:{NGINX_PORT}{DOWNLOAD_PATH}"
        with remote.Remote(work / "remote") as r:
            before = r.attach
            if signed:
                with open(source, "rb") as f:
                    sha256 = hashlib.file_digest(f, "sha256").hexdigest()
                answer = release_answer(url, digest, sha256)
                r.route(RELEASE_PATH + remote.SIG_SUFFIX, body=r.signature(answer))

                def before(box):
                    r.attach(box)
                    box.exec_inside(["sh", "-c", 'mkdir -p "${1%/*}" && cat > "$1"', "sh",
                                     RELEASE_KEY], input=r.key(), check=True)
            else:
                answer = release_answer(url, digest)
            r.route(RELEASE_PATH, body=answer)
            with Sandbox(r.machine(machine.three_sata()), DAEMON, before_daemon=before) as box, \
                    nginx(box, 1, source, DOWNLOAD_PATH):
                root = Path(f"/proc/{box.init_pid}/root")
                package = root / SANDBOX_CORE.lstrip("/") / PACKAGE_NAME
                reference = root / SANDBOX_CORE.lstrip("/") / "reference.bin"
                deadline = time.monotonic() + 20
                while not any(q["target"].startswith(RELEASE_PATH) for q in r.requests()):
                    if time.monotonic() > deadline:
                        raise BenchError("the daemon did not ask for the release information")
                    time.sleep(0.05)
                time.sleep(0.5)  # the answer decoded and published
                daemon_s: list[float] = []
                curl_s: list[float] = []
                tee = f"curl -s {url} | tee {reference} | md5sum"
                for _ in range(PACKAGE_RUNS):
                    package.unlink(missing_ok=True)
                    reference.unlink(missing_ok=True)
                    subprocess.run(["sync"], check=True)
                    began = time.monotonic()
                    out = subprocess.run(in_net(box, ["sh", "-c", tee]), capture_output=True,
                                         text=True, check=True).stdout
                    curl_s.append(time.monotonic() - began)
                    if out.split()[0] != digest or md5_file(reference) != digest:
                        raise BenchError(f"curl | tee | md5sum: wrong digest {out!r}")
                    reference.unlink()
                    subprocess.run(["sync"], check=True)
                    began = time.monotonic()
                    box.request("GET", "/ZAN/defaultInstall")
                    # The download ends where the installation begins (status 3) or fails.
                    while (p := daemon_progress(box))["status"] not in (3, -1, -2, -3):
                        if time.monotonic() - began > INSTALL_END_TIMEOUT:
                            raise BenchError(f"the download did not end: {p}")
                        time.sleep(SAMPLE_INTERVAL)
                    daemon_s.append(time.monotonic() - began)
                    if p["status"] == -3:
                        raise BenchError(f"the download failed: {p}")
                    while daemon_progress(box)["status"] not in (-1, -2, 6):
                        time.sleep(0.1)  # the extraction of random data fails; the file stays
                    if md5_file(package) != digest:
                        raise BenchError("the downloaded package's digest differs")
        rate = lambda s: UPLOAD_BYTES / MB / statistics.median(s)  # noqa: E731
        checks = "signed information, MD5 and SHA-256" if signed else "its MD5 check"
        print(f"\n(e{'2' if signed else ''}) the online download of {UPLOAD_BYTES // GiB} GiB of "
              f"random data from nginx (1 worker, sandbox loopback) into {SANDBOX_CORE} with "
              f"{checks}, from "
              f"/ZAN/defaultInstall to the installation's start, against `{tee}` into the same "
              f"directory; median of {PACKAGE_RUNS} interleaved runs, MB = 10^6 bytes")
        print(f"  curl | tee | md5sum   {rate(curl_s):>7.0f} MB/s  runs "
              + " ".join(f"{t:.2f}" for t in curl_s))
        print(f"  daemon download       {rate(daemon_s):>7.0f} MB/s  runs "
              + " ".join(f"{t:.2f}" for t in daemon_s))
        ratio = rate(daemon_s) / rate(curl_s)
        print(f"  ratio {ratio:.2f} (target >= 1.0: {verdict(ratio >= 1.0)})")
    finally:
        shutil.rmtree(work, ignore_errors=True)
