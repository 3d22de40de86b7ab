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
import os
import re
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


# Keys the page forms from a daemon's value (t(`health.${status}`)), beside the literal ones.
FORMED_KEYS = ([f"health.{n}" for n in range(5)] + [f"status.{n}" for n in (*range(7), -1, -2, -3, -5)]
               + [f"advice.{n}" for n in (-1, -2, -3, -5)] + ["disks.risky.2", "disks.risky.4"]
               + ["package.error.network", "package.error.http"])
LITERAL_KEY = re.compile(r"""data-t(?:-aria)?="([^"]+)"|\bt\(\s*'([^']+)'""")
LITERAL_CHOICE = re.compile(r"""\?\s*'([a-z][\w.-]*)'\s*:\s*'([a-z][\w.-]*)'""")


def texts(data: bytes) -> dict[str, str]:
    """A language file as the daemon reads it: key = value lines, # and ; comments, values
    without surrounding blanks and double quotes."""
    out = {}
    for line in data.decode().splitlines():
        line = line.strip()
        if not line or line[0] in "#;" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        out[key.strip()] = value.strip().strip('"')
    return out


def page_keys() -> set[str]:
    dist = machine.WWW / "dist"
    source = "\n".join(p.read_text() for p in [dist / "index.html", *dist.glob("js/*.js")])
    keys = {a or b for a, b in LITERAL_KEY.findall(source)}
    keys |= {k for pair in LITERAL_CHOICE.findall(source) for k in pair if "." in k}
    return keys | set(FORMED_KEYS)


def test_every_language_file_has_every_text_of_the_page():
    shipped = re.search(r"LANGUAGES = \[([^\]]*)\]", (machine.WWW / "dist/js/i18n.js").read_text())
    codes = re.findall(r"'([^']+)'", shipped.group(1))
    files = {code: texts(data) for code, data in machine.reference_languages().items()}
    assert sorted(files) == sorted(codes)
    wanted = page_keys() | {f"language.{c}" for c in codes}
    for code, found in files.items():
        assert sorted(wanted - set(found)) == [], code
        assert sorted(set(found) - set(files["en-us"])) == [], code
        assert all(v for v in found.values()), code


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
