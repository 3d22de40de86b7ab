"""The runner's refusals, which need no QEMU: a machine where QEMU cannot run fails the VM
tests with a clear message (status 2) instead of passing them, and a missing daemon binary
fails before anything is built or booted."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

RUN = Path(__file__).resolve().parent / "run"


def run(args, path):
    env = dict(os.environ, PATH=path, ZAN_VM_CACHE=str(Path(os.environ.get("TMPDIR", "/tmp"))
                                                     / "zan-vm-run-test"))
    return subprocess.run([sys.executable, str(RUN), *args], env=env, capture_output=True,
                          text=True, timeout=60)


def test_without_qemu_the_scenario_fails_and_says_why(tmp_path):
    r = run(["smoke", "--daemon", "/bin/true"], str(tmp_path))  # a PATH without QEMU
    assert r.returncode == 2
    assert "QEMU cannot run: missing qemu-system-x86_64" in r.stderr
    assert "tests/vm/install-deps" in r.stderr
    assert "PASS" not in r.stdout + r.stderr


def test_a_missing_daemon_fails_before_any_boot(tmp_path):
    if subprocess.run(["which", "qemu-system-x86_64"], capture_output=True).returncode != 0:
        pytest.skip("needs QEMU installed to get past the host check")
    r = run(["smoke", "--daemon", str(tmp_path / "none")], os.environ["PATH"])
    assert r.returncode == 1
    assert f"no daemon binary at {tmp_path / 'none'}" in r.stderr
