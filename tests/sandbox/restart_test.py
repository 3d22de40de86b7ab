"""The daemon's own life in the sandbox, proved with the stand-in daemon (standin.py): killed by
its PID and started again in the same root, and a small /mnt/core. Needs root."""
import os
import re

import pytest

import machine
from sandbox import Sandbox, SandboxError

from sandbox_test import STANDIN, sh

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces need root")


def test_killed_and_started_again_in_the_same_root():
    with Sandbox(machine.three_sata(), STANDIN) as box:
        with pytest.raises(SandboxError, match="still runs"):
            box.restart_daemon()
        first = box.request("GET", "/self").json()["pid"]
        assert sh(box, "echo kept > /mnt/kept && touch /dev/md9")[2] == 0
        pid = box.kill_daemon()
        assert box.daemon_exit() == -9 and box.daemon_pid() is None
        assert not os.path.exists(f"/proc/{pid}")  # reaped
        with pytest.raises(SandboxError, match="no daemon"):
            box.kill_daemon()

        box.restart_daemon()
        assert box.daemon_exit() is None and box.daemon_pid() not in (None, pid)
        again = box.request("GET", "/self").json()
        assert again["pid"] != first and again["cwd"] == "/"
        assert sh(box, "cat /mnt/kept; ls /dev/md9")[:2] == ("kept\n/dev/md9\n", "")
        started = [line for line in box.syslog() if re.fullmatch(r"<14>standin\[\d+\]: started\n",
                                                                 line)]
        assert len(started) == 2
        assert [e["argv"] for e in box.journal() if e["tool"] == "S50earlyrun"] == [["stop"]] * 2
        # Killed again, started again: the restart is no one-off.
        box.kill_daemon()
        box.restart_daemon()
        assert box.request("GET", "/self").status == 200


def test_a_small_core():
    with Sandbox(machine.three_sata(), STANDIN,
                 before_daemon=lambda b: b.limit_core(64 << 10)) as box:
        _, err, status = sh(box, "head -c 100000 /dev/zero > /mnt/core/big")
        assert status != 0 and "No space left on device" in err
        assert sh(box, "rm /mnt/core/big && head -c 60000 /dev/zero > /mnt/core/small")[2] == 0
