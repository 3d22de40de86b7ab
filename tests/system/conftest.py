"""Fixtures of the system tests: the real installDaemon (named by ZAN_DAEMON) inside the
simulated appliance. One start costs about 1.3 s (1 s of it the daemon's own pause after
stopping S50earlyrun), so read-only tests share a sandbox per module and tests that need a
daemon in its first state get one of their own."""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sandbox"))

import machine  # noqa: E402
from observe import checked_sandbox  # noqa: E402


@pytest.fixture(scope="session")
def daemon():
    path = os.environ.get("ZAN_DAEMON")
    if not path:
        pytest.fail("ZAN_DAEMON must name the installDaemon binary to test "
                    "(scripts/test sets it)", pytrace=False)
    if os.geteuid() != 0:
        pytest.fail("the system tests need root (namespaces and mounts)", pytrace=False)
    return path


@pytest.fixture(scope="module")
def box(daemon):
    """A sandbox shared by the tests of one module: three SATA disks, the sample pages."""
    with checked_sandbox(machine.three_sata(), daemon) as b:
        yield b


@pytest.fixture
def fresh_box(daemon):
    """A sandbox of its own, for tests that need the daemon as it starts."""
    with checked_sandbox(machine.three_sata(), daemon) as b:
        yield b
