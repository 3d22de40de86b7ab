"""The boot-image refresh (/ZAN/refreshBootLoader) against the remote HTTPS test server: the
request, every failure row with its error-level log lines and the fallback start of the
installer program, two refreshes serialised, and a good image unpacked over the sandbox's root
followed by the handover to a new daemon answering on port 80, and the fallback's start beside
the serving daemon, which changes nothing."""
import glob
import hashlib
import http.client
import io
import json
import os
import tarfile
import threading
import time

import pytest

import client
import remote as rm
from observe import ERROR, WARNING, Since, envelope
from remote_env import (BOOT_PATH, RELEASE_PATH, USER_AGENT, release_reply, md5, remote_sandbox,  # noqa: F401
                        remote, write_inside)
from road import INSTALL_STARTED, PACKAGE, install_ended, phase, progress, wait_progress

OK_NULL = envelope(True, "")
IMG_PATH = "/img/boot.img"
IMG_URL = f"https://{rm.BOOT_HOST}{IMG_PATH}"
IMAGE = "/mnt/bootloader.img"
ARCHIVE = "/mnt/bootloader.bz2"
DOWNLOAD = "/mnt/.bootloader.img.download"
KEY = b"ZAN7\n"
EMPTY_MD5 = hashlib.md5(b"").hexdigest()
# A stalled transfer ends after 60 s; the refresh answers a little later.
STALL_WAIT = 120.0


def archive(files: dict[str, bytes], owner: int = 1234) -> bytes:
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size, info.uid, info.gid, info.mode = len(data), owner, owner, 0o644
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def image(payload: bytes) -> bytes:
    return os.urandom(1024) + payload


def offer(remote, data: bytes, url: str = IMG_URL, digest: str | None = None, **answer):
    remote.route(IMG_PATH, body=data, **answer)
    remote.route(BOOT_PATH, body=(
        '{"filename":"boot.img","hash":"%s","url":"%s"}'
        % (md5(data) if digest is None else digest, url)).encode())


@pytest.fixture(scope="module")
def module_remote(tmp_path_factory):
    with rm.Remote(tmp_path_factory.mktemp("remote")) as r:
        yield r


@pytest.fixture(scope="module")
def box(daemon, module_remote):
    with remote_sandbox(daemon, module_remote) as b:
        yield b


@pytest.fixture
def refresh(box):
    """A refresh on the shared sandbox with the key file in place; its answer, the error
    records it logged, and the fallback starts it made."""
    write_inside(box, "/usr/lib/os-release", KEY)

    def run():
        since = Since(box)
        r = box.request("GET", "/ZAN/refreshBootLoader")
        box.wait_for(lambda: starts(since), "fallback start")
        return r, [m for p, m in since.records() if p == ERROR], starts(since)
    return run


def starts(since):
    return [e for e in since.journal() if e["tool"] == "installDaemon"]


def exists(box, path) -> bool:
    return box.exec_inside(["test", "-e", path]).returncode == 0


def test_request_names_key_and_architecture(box, module_remote, refresh):
    module_remote.route(BOOT_PATH, status=404)
    before = len(module_remote.requests())
    r, errors, started = refresh()
    assert r.body == OK_NULL
    req = module_remote.requests()[before:]
    assert [x["target"] for x in req] == [BOOT_PATH + "?k=mobile-ZAN7&architecture=x86"]
    assert ["User-Agent", USER_AGENT] in req[0]["headers"]
    assert ["Host", rm.BOOT_HOST] in req[0]["headers"]
    assert req[0]["port"] == rm.HTTPS_PORT
    assert errors == ["bootloader data parse failed: EOF"]
    # The installer program, started through bash and nohup with its log in /tmp.
    assert started == [{"tool": "installDaemon", "argv": [], "cwd": "/"}]
    assert box.read_file("/tmp/installDaemon.log") == b""
    assert phase(box) == b"InstallBootImage"
    url = f"https://{rm.BOOT_HOST}{BOOT_PATH}?k=mobile-ZAN7&architecture=x86"
    assert f"---------- {url} ----------\n" in box.daemon_stdout()


def test_arm_board_asks_for_arm(box, module_remote, refresh):
    module_remote.route(BOOT_PATH, status=404)
    cmdline = box.io / "stage" / "cmdline"
    old = cmdline.read_text()
    cmdline.write_text("console=ttyS0 RtkSFC: quiet\n")
    try:
        before = len(module_remote.requests())
        refresh()
        assert module_remote.requests()[before]["target"].endswith("&architecture=arm")
    finally:
        cmdline.write_text(old)


GOOD = image(archive({"etc/zanboot/marker": b"new boot files\n"}))


@pytest.mark.parametrize("name,setup,errors,work_files", [
    ("reply not JSON", lambda r: r.route(BOOT_PATH, body=b"<html>"),
     ["bootloader data parse failed: "], None),
    ("image 404 (empty body)", lambda r: (offer(r, b"x" * 2000), r.route(IMG_PATH, status=404,
                                                                          body=b"gone")),
     ["bootloader hash check failed: /mnt/bootloader.img---{hash} , statusCode",
      "get bootloader file failed: bootloader hash check failed"], (IMAGE,)),
    ("digest in upper case", lambda r: offer(r, GOOD, digest=md5(GOOD).upper()),
     ["bootloader hash check failed: /mnt/bootloader.img---{hash} , statusCode",
      "get bootloader file failed: bootloader hash check failed"], (IMAGE,)),
    ("image of 1024 bytes", lambda r: offer(r, os.urandom(1024)),
     ["get bootloader file failed: exit status 2"], ()),
    ("image of 500 bytes", lambda r: offer(r, os.urandom(500)),
     ["get bootloader file failed: exit status 2"], ()),
    ("empty image, matching digest", lambda r: offer(r, b"", digest=EMPTY_MD5),
     ["Compressed pkg read failed: EOF , statusCode", "get bootloader file failed: EOF"], ()),
    ("archive that tar cannot read", lambda r: offer(r, image(os.urandom(4096))),
     ["get bootloader file failed: exit status 2"], ()),
    ("image server of an untrusted CA",
     lambda r: offer(r, GOOD, url=f"https://{rm.PACKAGE_HOST}:{rm.WRONG_CA_PORT}{IMG_PATH}"),
     ["get bootloader file failed: bootloader download failed"], ()),
    ("image server under a name its certificate lacks",
     lambda r: offer(r, GOOD, url=f"https://{rm.OTHER_NAME}{IMG_PATH}"),
     ["get bootloader file failed: bootloader download failed"], ()),
    ("image cut short", lambda r: offer(r, GOOD, cut_at=len(GOOD) - 20),
     ["get bootloader file failed: bootloader download failed"], ()),
])
def test_failures_fall_back_to_the_installer_program(box, module_remote, refresh, name, setup,
                                                     errors, work_files):
    setup(module_remote)
    write_inside(box, "/usr/lib/mobileTest", b"")
    r, logged, started = refresh()
    assert r.body == OK_NULL, name
    if any("{hash}" in e for e in errors):
        offered = json.loads(module_remote.body_of(BOOT_PATH))["hash"]
        errors = [e.replace("{hash}", offered) for e in errors]
    want = errors
    assert len(logged) == len(want), (name, logged)
    for got, w in zip(logged, want):
        assert got.startswith(w) if w.endswith(": ") else got == w, (name, logged)
    assert len(started) == 1
    assert phase(box) == b"InstallBootImage"
    if work_files is not None:
        for path in (IMAGE, ARCHIVE, DOWNLOAD):
            assert exists(box, path) == (path in work_files), (name, path)
    assert exists(box, "/usr/lib/mobileTest")  # removed only after a successful refresh
    assert not exists(box, "/etc/zanboot/marker")


def test_an_image_404_leaves_an_empty_image(box, module_remote, refresh):
    offer(module_remote, b"x" * 2000)
    module_remote.route(IMG_PATH, status=404, body=b"gone")
    refresh()
    assert box.read_file(IMAGE) == b""
    mode = box.exec_inside(["stat", "-c", "%a", IMAGE], check=True).stdout
    assert mode == b"644\n"


def test_a_key_with_a_line_break_cannot_form_the_request(box, module_remote, refresh):
    write_inside(box, "/usr/lib/os-release", b'NAME="ZAN"\nVERSION=7\n')
    before = len(module_remote.requests())
    since = Since(box)
    r = box.request("GET", "/ZAN/refreshBootLoader")
    box.wait_for(lambda: starts(since), "fallback start")
    assert r.body == OK_NULL
    errors = [m for p, m in since.records() if p == ERROR]
    assert len(errors) == 1 and errors[0].startswith("get bootloader data failed: parse ")
    assert module_remote.requests()[before:] == []


def test_unreachable_server_falls_back(daemon, remote):
    with remote_sandbox(daemon, remote, attach=False) as box:
        write_inside(box, "/usr/lib/os-release", KEY)
        since = Since(box)
        assert box.request("GET", "/ZAN/refreshBootLoader").body == OK_NULL
        box.wait_for(lambda: starts(since), "fallback start")
        errors = [m for p, m in since.records() if p == ERROR]
        assert len(errors) == 1
        assert errors[0].startswith(f"get bootloader data failed: Get \"https://{rm.BOOT_HOST}")


def test_two_refreshes_are_serialised(box, module_remote):
    write_inside(box, "/usr/lib/os-release", KEY)
    data = image(os.urandom(3000))
    offer(module_remote, data, digest="0" * 32, hold_at=500, hold="serial")
    before = len(module_remote.requests())
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(
        box.request("GET", "/ZAN/refreshBootLoader").body)) for _ in range(2)]
    threads[0].start()
    box.wait_for(lambda: len(module_remote.requests()) - before == 2, "first image request")
    threads[1].start()
    time.sleep(1.0)
    # The second refresh waits: no request of its own while the first holds the work files.
    assert len(module_remote.requests()) - before == 2
    module_remote.release("serial")
    for t in threads:
        t.join(30)
    assert answers == [OK_NULL, OK_NULL]
    targets = [r["target"].split("?")[0] for r in module_remote.requests()[before:]]
    assert targets == [BOOT_PATH, IMG_PATH, BOOT_PATH, IMG_PATH]


def daemons(box) -> list[list[str]]:
    return [argv for argv in box.processes() if argv[:1] == ["/usr/sbin/installDaemon"]]


def pids_of_daemons(box) -> list[tuple[str, list[str]]]:
    """(PID in the sandbox, argv) of every daemon process."""
    root = f"/proc/{box.init_pid}/root/proc"
    found = []
    for argv_path in glob.glob(f"{root}/[0-9]*/cmdline"):
        try:
            argv = open(argv_path, "rb").read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv[:1] == [b"/usr/sbin/installDaemon"]:
            found.append((argv_path.split("/")[-2], [a.decode() for a in argv]))
    return found


def route_lines(box) -> int:
    return len([line for line in box.syslog() if ": Route " in line])


def test_good_image_unpacks_over_root_and_hands_over_to_a_new_daemon(daemon, remote):
    payload = archive({"etc/zanboot/marker": b"new boot files\n",
                       "usr/lib/zanboot/boot.cfg": b"cfg\n"})
    data = image(payload)
    offer(remote, data)
    remote.route(RELEASE_PATH, body=release_reply({}))  # each start asks once
    with remote_sandbox(daemon, remote) as box:
        write_inside(box, "/usr/lib/os-release", KEY)
        write_inside(box, "/usr/lib/mobileTest", b"")
        box.request("POST", "/bootImage/setAuto")  # any route: the old process has answered
        assert route_lines(box) == 18
        with pytest.raises((http.client.HTTPException, ConnectionError)):
            box.request("GET", "/ZAN/refreshBootLoader")  # the old process ends, unanswered
        # The replaced process ends as a successful run does, once the new one has taken over.
        box.wait_for(lambda: box.daemon_exit() is not None, "end of the replaced process", 30)
        assert box.daemon_exit() == 0
        box.wait_for(lambda: route_lines(box) == 36, "route lines of the new start", 30)
        box.wait_for(lambda: box.listening(80), "port 80", 30)
        assert progress(box) == {"status": 0, "percent": 0, "message": "", "error": None}
        assert daemons(box) == [["/usr/sbin/installDaemon"]]
        # The new daemon's output goes where the start line sends it, the old one's log ends.
        log = box.read_file("/tmp/installDaemon.log").decode()
        assert f"---------- http://{rm.RELEASE_HOST}{RELEASE_PATH}?k=" in log
        assert log.count("========== ") == 2, log
        assert box.daemon_stdout().count("========== ") == 2
        assert "http server failed" not in box.daemon_stderr() + log
        assert box.read_file("/etc/zanboot/marker") == b"new boot files\n"
        owner = box.exec_inside(["stat", "-c", "%u:%g", "/etc/zanboot/marker"], check=True).stdout
        assert owner == b"1234:1234\n"  # the archive's owners are kept
        assert not box.exec_inside(["test", "-e", "/usr/lib/mobileTest"]).returncode == 0
        assert box.read_file(IMAGE) == data
        assert box.read_file(ARCHIVE) == payload
        assert phase(box) == b"InstallBootImage"
        assert [e for e in box.journal() if e["tool"] == "installDaemon"] == []
        # The new daemon ran the module start and stopped the sibling boot service again.
        assert len(box.calls("S50earlyrun")) == 2
        # It holds the lock it was given: a start beside it changes nothing, and it hands over
        # in its turn.
        write_inside(box, "/mnt/core/system.ins", b"a package ready")
        second = box.exec_inside(["env", "PATH=/run/sandbox/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "/usr/sbin/installDaemon"])
        assert second.returncode == 0 and box.read_file("/mnt/core/system.ins") is not None
        first_successor = [p for p, argv in pids_of_daemons(box)]
        with pytest.raises((http.client.HTTPException, ConnectionError)):
            box.request("GET", "/ZAN/refreshBootLoader")
        box.wait_for(lambda: route_lines(box) == 54, "route lines of the third start", 30)
        box.wait_for(lambda: box.listening(80), "port 80", 30)
        box.wait_for(lambda: len(daemons(box)) == 1, "one daemon left", 30)
        assert [p for p, argv in pids_of_daemons(box)] != first_successor
        assert box.read_file("/tmp/installDaemon.log").decode().count("========== ") == 2
        assert len(box.calls("S50earlyrun")) == 3


def test_the_fallback_start_beside_the_serving_daemon_changes_nothing(daemon, remote):
    """The fallback starts the installer program while this daemon serves; here that program is
    the daemon itself, as on the appliance. It must leave the core and the boot service alone."""
    with remote_sandbox(daemon, remote, attach=False) as box:
        box.exec_inside(["mount", "--bind", "/usr/sbin/installDaemon",
                         "/www/installDaemon/installDaemon"], check=True)
        write_inside(box, "/usr/lib/os-release", KEY)
        box.write_file("/mnt/core/system.ins.part", b"half an upload")
        box.write_file("/mnt/target/kept", b"")
        since = Since(box)
        assert box.request("GET", "/ZAN/refreshBootLoader").body == OK_NULL
        refusal = (WARNING, "another installer daemon is serving; this start changes nothing "
                            "and ends")
        box.wait_for(lambda: refusal in since.records(), "the second start's refusal", 30)
        box.wait_for(lambda: len(daemons(box)) == 1, "the second start's end", 30)
        assert [r for r in since.records() if r[0] == WARNING] == [refusal]
        assert box.read_file("/mnt/core/system.ins.part") == b"half an upload"
        assert box.read_file("/mnt/target/kept") == b""
        assert since.calls() == []  # no stop of the boot service
        assert box.read_file("/tmp/installDaemon.log") == b""
        assert box.daemon_exit() is None
        assert box.request("GET", "/ZAN/getProgress").status == 200


def test_no_refresh_while_an_installation_holds_the_disks(daemon, remote):
    package = os.urandom(2 * 1024 * 1024)
    remote.route("/pkg/system.ins", body=package, hold_at=1024 * 1024, hold="pkg")
    remote.route(RELEASE_PATH, body=release_reply(
        {"fireware": f"http://{rm.PACKAGE_HOST}/pkg/system.ins", "md5": md5(package)}))
    offer(remote, GOOD)
    with remote_sandbox(daemon, remote) as box:
        write_inside(box, "/usr/lib/os-release", KEY)
        box.wait_for(lambda: remote.requests(), "release request")
        time.sleep(0.3)
        assert box.request("GET", "/ZAN/defaultInstall").body == OK_NULL
        box.wait_for(lambda: len(remote.requests()) == 2, "package request")
        r = box.request("GET", "/ZAN/refreshBootLoader")
        assert r.body == envelope(False, "an installation is in progress")
        assert [x["target"] for x in remote.requests()][-1] == "/pkg/system.ins"
        assert phase(box) == b"DownloadZAN"
        remote.release("pkg")
        box.wait_for(lambda: progress(box)["percent"] >= 45, "download end")


def test_an_image_that_cannot_be_stored(box, module_remote, refresh):
    offer(module_remote, GOOD)
    write_inside(box, DOWNLOAD + "/blocker", b"")  # a directory where the image would arrive
    try:
        r, errors, started = refresh()
        assert r.body == OK_NULL
        assert errors == [f"get bootloader file failed: open {DOWNLOAD}: is a directory"]
        assert len(started) == 1
        assert not exists(box, IMAGE) and not exists(box, "/etc/zanboot/marker")
    finally:
        box.exec_inside(["rm", "-rf", DOWNLOAD], check=True)


# The image stops arriving (60 s without a byte), or arrives at 2 bytes a second (not a stall, yet
# a minute below the floor): either ends the download as its failure, the installer program is
# started, and the install lock the refresh held is free again.
@pytest.mark.parametrize("serving", [dict(hold_at=500, hold="never"),
                                     dict(trickle_at=500, trickle=2)],
                         ids=["stalled", "trickling"])
def test_a_silent_or_trickling_image_server_ends_in_the_fallback_and_frees_the_disks(
        daemon, remote, serving):
    offer(remote, GOOD, **serving)
    with remote_sandbox(daemon, remote) as box:
        write_inside(box, "/usr/lib/os-release", KEY)
        since = Since(box)
        conn = client.UnixHTTPConnection(box.http_socket, timeout=STALL_WAIT)
        try:
            conn.request("GET", "/ZAN/refreshBootLoader")
            assert conn.getresponse().read() == OK_NULL
        finally:
            conn.close()
        assert [m for p, m in since.records() if p == ERROR] == [
            "get bootloader file failed: bootloader download failed"]
        box.wait_for(lambda: starts(since), "fallback start")
        for path in (IMAGE, ARCHIVE, DOWNLOAD):
            assert not exists(box, path), path
        assert not exists(box, "/etc/zanboot/marker")
        box.write_file(PACKAGE, b"package")
        assert box.request("GET", "/disk/install").body == INSTALL_STARTED
        p = wait_progress(box, install_ended)
        assert p["message"] == "tar package error ,error is :exit status 2"
