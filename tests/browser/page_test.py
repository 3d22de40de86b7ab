"""The installer's reference page (www/) walked in Debian's chromium by walk.mjs (playwright-core)
on the simulated appliance: three disks, one of them reporting a SMART warning. The install road
ends with every file of the uploaded package installed with its digest and the reboot started;
the failing road shows the daemon's own message of a failed preparation. Screenshots of every
step at desktop and phone width are kept in build/browser/<road>/ (ZAN_SHOTS names another
folder).

    ZAN_DAEMON=build/release/src/ZANInstallDaemon/installDaemon python3 -m pytest tests/browser
"""
from __future__ import annotations

import dataclasses
import hashlib
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "sandbox"))

import forward  # noqa: E402
import machine  # noqa: E402
from machine import Disk, Rule, Sata, Smart  # noqa: E402
from package import file_md5, write_system_package  # noqa: E402
from sandbox import Sandbox  # noqa: E402

REPO = HERE.parents[1]
SHOTS = Path(os.environ.get("ZAN_SHOTS", REPO / "build" / "browser"))
WALK = HERE / "walk.mjs"
WALK_TIMEOUT = 600  # seconds for one road, the browser's start included
MiB = 1 << 20
# Room for three 50 MiB chunks, the last one short, so that chunking and the resend both show.
PAYLOAD = 110 * MiB
CORE = "/mnt/core"
REBOOT_DELAY = 10.0  # the daemon reboots 3 s after its answer
MDADM_FAILURE = "mdadm: cannot open /dev/sda3: Device or resource busy\n"
# A raw reallocated-sector count above zero: the daemon reports a warning.
WARNING_SMART = {"ata_smart_attributes": {"table": [
    {"id": 5, "value": 100, "thresh": 10, "raw": {"value": 8}}]}}


@pytest.fixture(scope="session")
def daemon():
    path = os.environ.get("ZAN_DAEMON")
    if not path or os.geteuid() != 0:
        pytest.fail("ZAN_DAEMON must name the installDaemon binary, and the test needs root",
                    pytrace=False)
    return path


def appliance(**tools) -> machine.Machine:
    m = machine.bios(3, sdc=Disk("sdc", Sata(3), model="ST4000VN002-2DR166", size=40 * machine.GB,
                                 smart=Smart(WARNING_SMART)))
    return dataclasses.replace(m, pages=machine.reference_pages(),
                               languages=machine.reference_languages(), tools=tools)


def walk(box: Sandbox, road: str, *args: str) -> str:
    """Runs walk.mjs against the sandbox's daemon, reached through a loopback port."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        forward.serve_in_background(listener, forward.unix_connector(box.http_socket))
        url = f"http://127.0.0.1:{listener.getsockname()[1]}/"
        shots = SHOTS / road
        shots.mkdir(parents=True, exist_ok=True)
        for old in shots.glob("*.png"):
            old.unlink()
        r = subprocess.run(["node", str(WALK), "--url", url, "--road", road, "--shots",
                            str(shots), *args], cwd=HERE, capture_output=True, text=True,
                           timeout=WALK_TIMEOUT)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def test_install_road(daemon, tmp_path):
    pkg = tmp_path / "system.ins"
    # etc/base holds the language code the reboot leaves for the installed system.
    digests = write_system_package(pkg, PAYLOAD, extra={"etc/base/hostname": b"zan\n"})
    with Sandbox(appliance(), daemon) as box:
        out = walk(box, "install", "--package", str(pkg), "--fail-chunk", "1")
        assert "install road passed" in out
        root = Path(f"/proc/{box.init_pid}/root")
        wrong = {p: d for p, d in digests.items()
                 if p and file_md5(root / CORE.lstrip("/") / p) != d}
        assert wrong == {}, f"installed files differ from the package: {sorted(wrong)}"
        # The arrays were built from the two disks the page chose, nothing else.
        lines = [c[1] for c in box.commands() if c[0] == "sh" and c[1].startswith("mdadm -C")]
        assert len(lines) == 2 and all(
            sorted(w for w in line.split() if w.startswith("/dev/sd")) in
            (["/dev/sda3", "/dev/sdb3"], ["/dev/sda2", "/dev/sdb2"]) for line in lines), lines
        # The language the page was shown in is the installed system's.
        assert box.read_file(f"{CORE}/etc/base/.systemlang") == b"en-us"
        box.wait_for(lambda: box.calls("reboot"), "the reboot", timeout=REBOOT_DELAY)


def test_failing_road(daemon):
    rules = {"mdadm": (Rule(prefix=("-C",), stderr=MDADM_FAILURE, exit=1),)}
    with Sandbox(appliance(**rules), daemon) as box:
        out = walk(box, "failing", "--language", "de-de")
        assert "failing road passed" in out
        assert box.read_file("/www/stateFile") == b"InitDisk-MD8AndMD9"
        assert not box.calls("tar")
