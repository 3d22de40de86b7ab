"""Release information and the online download (/ZAN/defaultInstall) against the remote test
servers: every failure row as /ZAN/getProgress and the phase file show it, the local package
fallback, the streamed package with its MD5 and progress, and HTTPS verification."""
import os
import time

import pytest

from remote_env import (LOCAL_PACKAGE, PACKAGE, RELEASE_PATH, install_entered, listing, md5,
                        release_reply, remote, remote_sandbox, write_inside)  # noqa: F401
from road import INSTALL_STARTED, install_ended, phase, progress, wait_progress

import remote as rm

# Every test makes its own sandbox: they may run on any worker (see tests/conftest.py).
SPREAD = True

OK_NULL = b'{"code":true,"msg":"","data":null}\n'
PKG_PATH = "/pkg/system.ins"
PKG_URL = f"http://{rm.PACKAGE_HOST}{PKG_PATH}"
MiB = 1024 * 1024


def package_bytes(size: int) -> bytes:
    return os.urandom(size)


def start_download(box) -> float:
    assert box.request("GET", "/ZAN/defaultInstall").body == OK_NULL
    return time.monotonic()


def failed(p) -> bool:
    return p["status"] == -3


def release_fetched(box, remote) -> None:
    """Waits until the release-information request was answered and handled."""
    box.wait_for(lambda: any(r["target"].startswith(RELEASE_PATH) for r in remote.requests()),
                 "release request")
    time.sleep(0.3)


# --- release information ---------------------------------------------------------------------


@pytest.mark.parametrize("answer,message", [
    (dict(body=b"this is not base64!"), "download info error"),
    (dict(body=release_reply("not json")), "json parse error"),
    (dict(body=release_reply('{"md5": 1')), "json parse error"),
    (dict(body=release_reply('{"coresize": "8192"}')), "json parse error"),
    (dict(status=404, body=release_reply({"fireware": PKG_URL})), "json parse error"),
    (dict(body=b""), "json parse error"),
])
def test_bad_release_information_then_no_network(daemon, remote, answer, message):
    remote.route(RELEASE_PATH, **answer)
    with remote_sandbox(daemon, remote) as box:
        wait_progress(box, lambda p: p["status"] == -5, "release failure")
        assert progress(box) == {"status": -5, "percent": 0, "message": message, "error": {}}
        began = start_download(box)
        p = wait_progress(box, failed, "network error")
        assert 4.5 < time.monotonic() - began < 8
        assert p == {"status": -3, "percent": 0, "message": "network error", "error": {}}
        assert phase(box) == b"DownloadZAN"
        assert [r for r in remote.requests() if r["target"] == PKG_PATH] == []


def test_bad_release_information_with_a_local_package(daemon, remote):
    remote.route(RELEASE_PATH, status=404)
    local = package_bytes(4096)
    with remote_sandbox(daemon, remote) as box:
        wait_progress(box, lambda p: p["status"] == -5, "release failure")
        write_inside(box, LOCAL_PACKAGE, local)
        began = start_download(box)
        p = wait_progress(box, failed, "download failure")
        assert 3.5 < time.monotonic() - began < 6.5  # the local package is looked at from pass 4
        # The empty address fails; the local package is laid out, and not installed.
        assert p == {"status": -3, "percent": 0, "message": "downloadZANFile error", "error": None}
        assert box.read_file(PACKAGE) == local
        assert not install_entered(box)
        assert "downloadZANFile error: parse \"\": " in box.daemon_stdout()


@pytest.mark.parametrize("local", [None, b"local package"])
def test_unreachable_release_server(daemon, remote, local):
    with remote_sandbox(daemon, remote, attach=False) as box:
        if local is not None:
            write_inside(box, LOCAL_PACKAGE, local)
        time.sleep(0.5)
        assert progress(box)["status"] == 0  # a transport failure is no failure of its own
        began = start_download(box)
        p = wait_progress(box, failed, "download failure")
        assert time.monotonic() - began < 2.5  # no waiting: the fetch has finished
        assert p["message"] == "downloadZANFile error"
        assert p["error"] == ({} if local is None else None)
        assert box.read_file(PACKAGE) == local


def test_empty_release_record(daemon, remote):
    remote.route(RELEASE_PATH, body=release_reply({}))
    with remote_sandbox(daemon, remote) as box:
        release_fetched(box, remote)
        assert progress(box)["status"] == 0
        began = start_download(box)
        p = wait_progress(box, failed, "download failure")
        assert time.monotonic() - began < 2.5
        assert (p["message"], p["error"]) == ("downloadZANFile error", {})
        assert "downloadZANFile error: parse \"\": " in box.daemon_stdout()


# --- the package -------------------------------------------------------------------------------


def serve(remote, data: bytes, url: str = PKG_URL, digest: str | None = None, **answer) -> None:
    remote.route(PKG_PATH, file=remote.file("system.ins", data), **answer)
    remote.route(RELEASE_PATH, body=release_reply(
        {"coresize": 8192, "swapsize": 2048, "fireware": url,
         "md5": md5(data) if digest is None else digest, "version": "7.0.1"}))


def leftovers(box) -> None:
    for path in ("/mnt/core/old/file", "/mnt/core/system.ins", "/mnt/target/boot/x"):
        write_inside(box, path, b"stale")


@pytest.mark.parametrize("url", [PKG_URL, f"https://{rm.PACKAGE_HOST}{PKG_PATH}"])
def test_good_package_is_saved_checked_and_installed(daemon, remote, url):
    data = package_bytes(3 * MiB + 5)
    serve(remote, data, url)
    with remote_sandbox(daemon, remote) as box:
        release_fetched(box, remote)
        write_inside(box, "/mnt/core/old/file", b"stale")
        start_download(box)
        box.wait_for(lambda: install_entered(box), "installation", 30)
        assert box.read_file(PACKAGE) == data
        assert listing(box, "/mnt/core") == ["system.ins"]  # "rm -rf /mnt/core/*" ran first
        p = progress(box)
        assert p["status"] != -3 and p["percent"] >= 45
        pkg = [r for r in remote.requests() if r["target"] == PKG_PATH]
        assert len(pkg) == 1
        assert "User-Agent" not in dict(pkg[0]["headers"])  # the client sets none of its own


@pytest.mark.parametrize("how", ["other digest", "upper case", "404 body", "cut short"])
def test_package_failures_empty_the_work_dirs(daemon, remote, how):
    data = package_bytes(MiB)
    answer = {}
    digest = None
    if how == "other digest":
        digest = md5(b"something else")
    elif how == "upper case":
        digest = md5(data).upper()
    elif how == "cut short":
        answer = dict(cut_at=MiB // 2)
    serve(remote, data, digest=digest, **answer)
    if how == "404 body":  # saved all the same, and left to the digest check
        remote.route(PKG_PATH, status=404, body=b"404 page not found\n")
    with remote_sandbox(daemon, remote) as box:
        release_fetched(box, remote)
        leftovers(box)
        start_download(box)
        p = wait_progress(box, failed, "download failure")
        assert (p["status"], p["message"]) == (-3, "downloadZANFile error")
        if how == "cut short":
            assert p["error"] == {}
            assert "downloadZANFile error: Get \"" + PKG_URL + "\": " in box.daemon_stdout()
            assert listing(box, "/mnt/target") == ["boot"]  # only a digest mismatch clears it
            assert listing(box, "/mnt/core") == []  # the half of the package that came is gone
        else:
            assert p["error"] == {}
            assert "downloadZANFile error: md5 check failed\n" in box.daemon_stdout()
            assert listing(box, "/mnt/core") == [] and listing(box, "/mnt/target") == []
        assert not install_entered(box)


def test_digest_mismatch_with_a_local_package(daemon, remote):
    serve(remote, package_bytes(MiB), digest="0" * 32)
    local = package_bytes(2048)
    with remote_sandbox(daemon, remote) as box:
        release_fetched(box, remote)
        write_inside(box, LOCAL_PACKAGE, local)
        start_download(box)
        p = wait_progress(box, failed, "download failure")
        assert (p["message"], p["error"]) == ("downloadZANFile error", None)
        assert box.read_file(PACKAGE) == local
        assert listing(box, "/mnt/core") == ["system.ins"]
        assert not install_entered(box)


@pytest.mark.parametrize("url", [
    f"https://{rm.PACKAGE_HOST}:{rm.WRONG_CA_PORT}{PKG_PATH}",  # a CA the appliance does not trust
    f"https://{rm.OTHER_NAME}{PKG_PATH}",                      # a name the certificate lacks
])
def test_https_package_server_is_verified(daemon, remote, url):
    serve(remote, package_bytes(MiB), url)
    with remote_sandbox(daemon, remote) as box:
        release_fetched(box, remote)
        leftovers(box)
        start_download(box)
        p = wait_progress(box, failed, "download failure")
        assert (p["message"], p["error"]) == ("downloadZANFile error", {})
        assert f"downloadZANFile error: Get \"{url}\": " in box.daemon_stdout()
        # Refused before any byte arrived: nothing was emptied or written.
        assert sorted(listing(box, "/mnt/core")) == ["old", "system.ins"]
        assert box.read_file(PACKAGE) == b"stale"
        assert not [r for r in remote.requests() if r["target"] == PKG_PATH]


@pytest.mark.parametrize("length", [True, False])
def test_large_slow_package_moves_progress_from_20_to_45(daemon, remote, length):
    size = 96 * MiB
    data = package_bytes(size)
    serve(remote, data, hold_at=70 * MiB, hold="half", length=length)
    with remote_sandbox(daemon, remote) as box:
        release_fetched(box, remote)
        start_download(box)
        box.wait_for(lambda: [r for r in remote.requests() if r["target"] == PKG_PATH], "request")
        if length:
            # Reports at 30 and 60 MiB: 20 + (30 * 100 / 96) / 4 and 20 + (60 * 100 / 96) / 4.
            wait_progress(box, lambda p: p["percent"] == 35, "second report")
            assert progress(box)["status"] == 2
        else:
            time.sleep(1.0)  # without a length there is nothing to report before the end
            assert progress(box)["percent"] == 0
        assert not install_entered(box)
        remote.release("half")
        box.wait_for(lambda: install_entered(box), "installation", 60)
        assert box.exec_inside(["md5sum", PACKAGE], check=True).stdout.split()[0].decode() == md5(data)


def test_a_download_asked_for_while_one_runs_is_refused_and_nothing_is_queued(daemon, remote):
    data = package_bytes(2 * MiB)
    serve(remote, data, hold_at=MiB, hold="first")
    with remote_sandbox(daemon, remote) as box:
        release_fetched(box, remote)
        start_download(box)
        box.wait_for(lambda: [r for r in remote.requests() if r["target"] == PKG_PATH], "request")
        before = progress(box)
        r = box.request("GET", "/ZAN/defaultInstall")
        assert r.body == (b'{"code":false,"msg":"download refused: an installation or disk '
                          b'preparation is in progress","data":null}\n')
        assert progress(box) == before
        remote.release("first")
        # The first installation ends (without disks, at its boot loaders) and nothing follows.
        p = wait_progress(box, install_ended)
        time.sleep(3.0)
        assert len([r for r in remote.requests() if r["target"] == PKG_PATH]) == 1
        assert progress(box) == p


def test_a_stalled_package_server_releases_the_install_lock(daemon, remote):
    """A server that stops sending mid-body: after 60 s without a byte the download fails as
    any cut transfer does (the local package laid out), and the lock is free again."""
    data = package_bytes(2 * MiB)
    serve(remote, data, hold_at=MiB, hold="never")
    local = package_bytes(4096)
    with remote_sandbox(daemon, remote) as box:
        release_fetched(box, remote)
        write_inside(box, LOCAL_PACKAGE, local)
        start_download(box)
        box.wait_for(lambda: [r for r in remote.requests() if r["target"] == PKG_PATH], "request")
        p = wait_progress(box, failed, "the stalled download's end", timeout=120)
        assert (p["message"], p["error"]) == ("downloadZANFile error", None)
        assert f"downloadZANFile error: Get \"{PKG_URL}\": " in box.daemon_stdout()
        assert box.read_file(PACKAGE) == local
        assert not install_entered(box)
        assert box.request("GET", "/disk/install").body == INSTALL_STARTED
        # The installation takes the lock and extracts the local package (not a tar archive).
        p = wait_progress(box, install_ended)
        assert p["message"] == "tar package error ,error is :exit status 2"
