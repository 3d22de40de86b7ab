"""The daemon in a sandbox joined to its own remote test servers (tests/sandbox/remote.py), and
what the install-service tests share: the package files."""
from __future__ import annotations

import base64
import contextlib
import hashlib
import json
import time

import pytest

import machine
import remote as rm
from observe import checked_sandbox
from road import phase

RELEASE_PATH = "/zan7.php"
BOOT_PATH = "/index-zan7.0.php"
LOCAL_PACKAGE = "/mnt/bootdev/system/system.ins"
PACKAGE = "/mnt/core/system.ins"
USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/83.0.4103.97 Safari/537.36")


@pytest.fixture
def remote(tmp_path):
    with rm.Remote(tmp_path / "remote") as r:
        yield r


@contextlib.contextmanager
def remote_sandbox(daemon, remote, m=None, attach=True, prepare=None):
    """A sandbox whose /etc/hosts names the remote servers; joined to them unless `attach` is
    false (then they are unreachable). `prepare(box)` runs before the daemon starts."""
    def before(box):
        if attach:
            remote.attach(box)
        if prepare is not None:
            prepare(box)
    with checked_sandbox(remote.machine(m or machine.three_sata()), daemon,
                         before_daemon=before) as b:
        yield b


def release_reply(info: dict | str) -> bytes:
    """The release server's answer: Base64 of the JSON record."""
    text = info if isinstance(info, str) else json.dumps(info)
    return base64.b64encode(text.encode())


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def install_entered(box) -> bool:
    """The installation step after a download began: the installer's phase."""
    return phase(box) == b"InstallZAN"


def write_inside(box, path: str, data: bytes) -> None:
    box.exec_inside(["sh", "-c", 'mkdir -p "${1%/*}" && cat > "$1"', "sh", path], input=data,
                    check=True)


def listing(box, path: str) -> list[str] | None:
    r = box.exec_inside(["ls", "-A", path])
    return r.stdout.decode().split() if r.returncode == 0 else None


def wait_until(condition, what: str, timeout: float = 20.0):
    deadline = time.monotonic() + timeout
    while not (value := condition()):
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} after {timeout} s")
        time.sleep(0.05)
    return value
