"""The installer's reference page (www/) walked in Debian's chromium by walk.mjs (playwright-core)
on the simulated appliance: three disks, one of them reporting a SMART warning. The install road
reloads the page at every step and ends with every file of the uploaded package installed with
its digest and the restart followed; the other roads walk a failed preparation by keyboard in
German, each failure of the package step, a retry after a failed installation, a disk left out
and a disk in use. Where a road needs the machine to change, the walk asks and the test acts
(see walk()). Screenshots of every step at desktop and phone width are kept in
build/browser/<road>/ (ZAN_SHOTS names another folder).

    ZAN_DAEMON=build/release/src/ZANInstallDaemon/installDaemon python3 -m pytest tests/browser
"""
from __future__ import annotations

import dataclasses
import hashlib
import os
import re
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "sandbox"))
sys.path.insert(0, str(HERE.parent / "system"))

import forward  # noqa: E402
import machine  # noqa: E402
from machine import GB, Disk, Rule, Sata, Smart, Stacked, installer_layout  # noqa: E402
from package import file_md5, system_package, write_system_package  # noqa: E402
from observe import checked_sandbox  # noqa: E402
from sandbox import Sandbox  # noqa: E402

REPO = HERE.parents[1]
SHOTS = Path(os.environ.get("ZAN_SHOTS", REPO / "build" / "browser"))
WALK = HERE / "walk.mjs"
WALK_TIMEOUT = 600  # seconds for one road, the browser's start included
OTHER_UPLOAD_WAIT = 30.0  # seconds until an upload left by the page has gone quiet
PATIENCE = 120  # seconds the walk waits for an installation in the sandbox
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


def walk(box: Sandbox, road: str, *args: str, asks: dict | None = None) -> str:
    """Runs walk.mjs against the sandbox's daemon, reached through a loopback port. A line
    "walk: ask NAME ARGS" of the walk runs asks[NAME](*ARGS), then the walk is told "done"."""
    asks = asks or {}
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        forward.serve_in_background(listener, forward.unix_connector(box.http_socket))
        url = f"http://127.0.0.1:{listener.getsockname()[1]}/"
        shots = SHOTS / road
        shots.mkdir(parents=True, exist_ok=True)
        for old in shots.glob("*.png"):
            old.unlink()
        proc = subprocess.Popen(["node", str(WALK), "--url", url, "--road", road, "--shots",
                                 str(shots), "--patience", str(PATIENCE), *args], cwd=HERE,
                                stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        timer = threading.Timer(WALK_TIMEOUT, proc.kill)
        timer.start()
        out = []
        try:
            for line in proc.stdout:
                out.append(line)
                if line.startswith("walk: ask "):
                    name, *params = line[len("walk: ask "):].split()
                    asks[name](*params)
                    proc.stdin.write("done\n")
                    proc.stdin.flush()
            proc.wait()
        finally:
            timer.cancel()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    output = "".join(out)
    assert proc.returncode == 0, output
    return output


# Keys the page forms from a daemon's value (t(`health.${status}`)), beside the literal ones.
FORMED_KEYS = ([f"health.{n}" for n in range(5)] + [f"status.{n}" for n in (*range(7), -1, -2, -3, -5)]
               + [f"advice.{n}" for n in (-1, -2, -3, -5)] + ["disks.risky.2", "disks.risky.4"]
               + ["cause.network", "cause.http"])
# data-t="key", t('key'), and the keys of the page's tables ('phase.…').
LITERAL_KEY = re.compile(r"""data-t(?:-aria)?="([^"]+)"|\bt\(\s*'([^']+)'|'(phase\.[\w.]+)'""")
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
    keys = {a or b or c for a, b, c in LITERAL_KEY.findall(source)}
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


def other_upload(box: Sandbox) -> None:
    """Another client begins an upload of two chunks and sends only the first, as soon as the
    daemon takes it (the page's upload that was left is still active for a few seconds)."""
    body = (b'--b\r\nContent-Disposition: form-data; name="chunks"\r\n\r\n2\r\n'
            b'--b\r\nContent-Disposition: form-data; name="chunk"\r\n\r\n0\r\n'
            b'--b\r\nContent-Disposition: form-data; name="file"; filename="other.ins"\r\n\r\n'
            + bytes(64 * 1024) + b"\r\n--b--\r\n")
    head = {"Content-Type": "multipart/form-data; boundary=b"}
    box.wait_for(lambda: box.request("POST", "/ZAN/uploadPackage", body, head).json()["code"],
                 "the other upload taken", timeout=OTHER_UPLOAD_WAIT)


def test_install_road(daemon, tmp_path):
    """The whole road, with a reload at each step: during the preparation (its arrays held),
    during the upload (a chunk on its way), during the installation (its boot loaders held) and
    after it; the upload sent again while another client's upload is active; the restart
    followed until the new system answers."""
    pkg = tmp_path / "system.ins"
    # etc/base holds the language code the reboot leaves for the installed system.
    digests = write_system_package(pkg, PAYLOAD, extra={"etc/base/hostname": b"zan\n"})
    held = {"mdadm": (Rule(prefix=("-C",), action="mdadm", hold="arrays"),),
            "grub-install": (Rule(action="grub", hold="grub"),)}
    with checked_sandbox(appliance(**held), daemon) as box:
        asks = {"release": box.release, "other": lambda _: other_upload(box)}
        out = walk(box, "install", "--package", str(pkg), "--fail-chunk", "1", "--reloads",
                   asks=asks)
        assert re.search(r"install road passed; .* waited [1-9]\d* times", out), out
        root = Path(f"/proc/{box.init_pid}/root")
        wrong = {p: d for p, d in digests.items()
                 if p and file_md5(root / CORE.lstrip("/") / p) != d}
        assert wrong == {}, f"installed files differ from the package: {sorted(wrong)}"
        # The arrays were built once, from the two disks the page chose, nothing else: the
        # reload during the preparation waited for it and started nothing.
        lines = [c[1] for c in box.commands() if c[0] == "sh" and c[1].startswith("mdadm -C")]
        assert len(lines) == 2 and all(
            sorted(w for w in line.split() if w.startswith("/dev/sd")) in
            (["/dev/sda3", "/dev/sdb3"], ["/dev/sda2", "/dev/sdb2"]) for line in lines), lines
        assert len([c for c in box.calls("grub-install")]) == 2
        # The language the page was shown in is the installed system's.
        assert box.read_file(f"{CORE}/etc/base/.systemlang") == b"en-us"
        box.wait_for(lambda: box.calls("reboot"), "the reboot", timeout=REBOOT_DELAY)


def test_failing_road(daemon):
    rules = {"mdadm": (Rule(prefix=("-C",), stderr=MDADM_FAILURE, exit=1),)}
    with checked_sandbox(appliance(**rules), daemon) as box:
        out = walk(box, "failing", "--language", "de-de")
        assert "failing road passed" in out
        assert box.read_file("/www/stateFile") == b"InitDisk-MD8AndMD9"
        assert not box.calls("tar")


CHECK_WORDS = "CheckSystem: this package is not for this board\n"
GRUB_FAILURE = "grub-install: error: disk `hostdisk//dev/sda' not found.\n"
NOT_A_PACKAGE = 3 * MiB
# Two chunks; the core has room for them until CROWD bytes land there after the first one.
BIG_PAYLOAD = 60 * MiB
CORE_ROOM = 110 * MiB  # above the declared size: 2 chunks of 50 MiB
CROWD = 55 * MiB


def grub_asks(box) -> dict:
    return {"fail": lambda _: box.set_tool_rules("grub-install",
                                                 [Rule(stderr=GRUB_FAILURE, exit=1)]),
            "mend": lambda _: box.set_tool_rules("grub-install", [Rule(action="grub")])}


def test_failures_road(daemon, tmp_path):
    """Each failure in a person's words: a file that is no package, a package larger than the
    system disk's room, a system disk that fills during the upload (-5),
    a package whose check fails (-1), no disk made bootable (-2), a failed download (-3); then
    the download installs."""
    import remote as rm
    from remote_env import release_reply
    good = tmp_path / "system.ins"
    good.write_bytes(system_package())
    bad = tmp_path / "bad.ins"
    bad.write_bytes(system_package(check_exit=1, check_stderr=CHECK_WORDS))
    big = tmp_path / "big.ins"
    write_system_package(big, BIG_PAYLOAD)
    iso = tmp_path / "random.iso"
    iso.write_bytes(os.urandom(NOT_A_PACKAGE))
    data = good.read_bytes()
    with rm.Remote(tmp_path / "remote") as remote:
        # The release information names the package; its first transfer is cut short.
        pkg_path = "/pkg/system.ins"
        remote.route(pkg_path, file=remote.file("system.ins", data), cut_at=1000)
        remote.route("/zan7.php", body=release_reply(
            {"coresize": 8192, "swapsize": 2048, "fireware": f"http://{rm.PACKAGE_HOST}{pkg_path}",
             "md5": hashlib.md5(data).hexdigest(), "version": "7.0.1"}))
        with checked_sandbox(remote.machine(appliance()), daemon,
                             before_daemon=remote.attach) as box:
            asks = {**grub_asks(box),
                    "shrink": lambda _: box.limit_core(len(data) // 2),
                    "room": lambda _: box.limit_core(CORE_ROOM),
                    "crowd": lambda _: box.exec_inside(
                        ["dd", "if=/dev/zero", f"of={CORE}/crowd", "bs=1M",
                         f"count={CROWD // MiB}"], check=True),
                    "empty": lambda _: box.exec_inside(["umount", CORE], check=True),
                    "serve": lambda _: remote.route(pkg_path, file=remote.file("system.ins", data))}
            out = walk(box, "failures", "--package", str(good), "--failing-package", str(bad),
                       "--big-package", str(big), "--not-package", str(iso), asks=asks)
            assert "failures road passed" in out
            assert len(box.calls("grub-install")) == 2  # the failed one and the download's


def test_retry_after_a_failed_installation_installs_again(daemon, tmp_path):
    pkg = tmp_path / "system.ins"
    pkg.write_bytes(system_package())
    with checked_sandbox(appliance(), daemon) as box:
        out = walk(box, "retry", "--package", str(pkg), asks=grub_asks(box))
        assert "retry road passed" in out
        assert len(box.calls("grub-install")) == 2


PARTED_FAILURE = "Error: Partition(s) on /dev/sdb are being used.\n"


def test_a_disk_left_out_is_named(daemon):
    rules = {"parted": (Rule(regex=r"^-s /dev/sdb mktable", stderr=PARTED_FAILURE, exit=1),)}
    with checked_sandbox(appliance(**rules), daemon) as box:
        out = walk(box, "leftout", "--left-out", "HDD2", asks={})
        assert "leftout road passed" in out


# A volume group active on an old array of both chosen disks, which the daemon cannot release.
GROUP_ON_ARRAY = (
    Stacked("md127", on=("sda2", "sdb2")),
    Stacked("dm-0", on=("md127",), dm_name="vg0-data", dm_uuid="LVM-Xq3kzA1b"),
)


def test_a_disk_in_use_stops_the_preparation(daemon):
    old = {d: Disk(d, Sata(i + 1), size=40 * GB, image=installer_layout(8192))
           for i, d in enumerate(("sda", "sdb"))}
    m = dataclasses.replace(machine.bios(3, **old), stacked=GROUP_ON_ARRAY,
                            pages=machine.reference_pages(),
                            languages=machine.reference_languages())
    with checked_sandbox(m, daemon) as box:
        out = walk(box, "inuse")
        assert "inuse road passed" in out
        assert not [c for c in box.commands() if c[0] == "sh" and "mktable" in c[1]]
