"""The install lock's owner: what waits for the lock and what starts nothing. An upload while a
run holds the disks is refused and changes neither a file nor the run's record; thousands of
/disk/install requests while the lock is held start one more installation, not thousands; a
package address that leads back to /ZAN/defaultInstall does not chain one download after another.
"""
import concurrent.futures
import dataclasses
import time
from pathlib import Path

import machine
import package
from machine import Machine, Rule
from observe import Since, checked_sandbox, envelope
from remote_env import RELEASE_PATH, release_reply, remote, remote_sandbox  # noqa: F401
from road import INSTALL_STARTED, PACKAGE, install_ended, prepared, progress, wait_progress
from upload_test import FORM_TYPE, ROUTE, form

CORE = "/mnt/core"
REFUSED = envelope(False, "upload refused: an installation or disk preparation is in progress")
# The record of a run whose extraction is held.
EXTRACTING = {"status": 3, "percent": 60, "message": "", "error": None}
DONE = {"status": 6, "percent": 100, "message": "", "error": None}
SELF_URL = "http://127.0.0.1/ZAN/defaultInstall"


def held_extraction(n=1) -> Machine:
    return Machine(disks=machine.bios(n).disks, journal_shell=True,
                   tools={"tar": (Rule(prefix=("-xf", PACKAGE), hold="tar", action="real"),)})


def listing(box, path: str) -> dict[str, bytes]:
    out = box.exec_inside(["sh", "-c", 'for f in "$1"/* "$1"/.[!.]*; do [ -f "$f" ] && '
                           'md5sum "$f"; done; true', "sh", path], check=True).stdout
    return {line.split()[1].decode(): line.split()[0] for line in out.splitlines()}


def daemon_threads(box) -> int:
    status = Path(f"/proc/{box.daemon_pid()}/status").read_text()
    return int(next(line.split()[1] for line in status.splitlines()
                    if line.startswith("Threads:")))


def tar_runs(box) -> int:
    return len([a for a in box.calls("tar") if a[:2] == ["-xf", PACKAGE]])


def empties(box, since) -> int:
    """How often a download emptied /mnt/core since `since`."""
    return box.commands(since.journal()).count(("sh", "rm -rf /mnt/core/*"))


def test_an_upload_while_an_installation_runs_is_refused_and_changes_nothing(daemon):
    with checked_sandbox(held_extraction(), daemon) as box:
        prepared(box, "/dev/sda")
        data = package.system_package()
        box.write_file(PACKAGE, data)
        assert box.request("GET", "/disk/install").body == INSTALL_STARTED
        box.wait_for(lambda: tar_runs(box) == 1, "the held extraction")
        assert progress(box) == EXTRACTING
        before = listing(box, CORE)
        upload = b"another package" * 1000
        for fields in ({}, {"chunks": 2, "chunk": 0}, {"chunks": 1, "chunk": 0}):
            r = box.request("POST", ROUTE, form(upload, "pkg.ins", **fields), FORM_TYPE)
            assert (r.status, r.body) == (200, REFUSED), fields
            assert progress(box) == EXTRACTING, fields
            assert listing(box, CORE) == before, fields
        box.release("tar")
        assert wait_progress(box, install_ended) == DONE
        assert tar_runs(box) == 1  # the refused last chunk started no installation


def test_an_upload_while_the_disks_are_prepared_is_refused(daemon):
    m = Machine(disks=machine.bios(1).disks, journal_shell=True,
                tools={"mdadm": (Rule(prefix=("-C", "/dev/md9"), hold="md9", action="mdadm"),)})
    with checked_sandbox(m, daemon) as box:
        box.exec_inside(["mkdir", "-p", CORE], check=True)
        before = listing(box, CORE)
        prepared_thread = concurrent.futures.ThreadPoolExecutor(1).submit(
            prepared, box, "/dev/sda")
        box.wait_for(lambda: [a for a in box.calls("mdadm") if a[:2] == ["-C", "/dev/md9"]],
                     "the held array build", 60)
        r = box.request("POST", ROUTE, form(b"x" * 1000, "pkg.ins", chunks=1, chunk=0), FORM_TYPE)
        assert (r.status, r.body) == (200, REFUSED)
        assert progress(box)["status"] == 1  # the preparation's, not an upload's
        assert listing(box, CORE) == before
        box.release("md9")
        prepared_thread.result(90)
        assert tar_runs(box) == 0


def test_thousands_of_install_requests_while_the_lock_is_held_start_one_more_run(daemon):
    with checked_sandbox(held_extraction(), daemon) as box:
        prepared(box, "/dev/sda")
        box.write_file(PACKAGE, package.system_package())
        assert box.request("GET", "/disk/install").body == INSTALL_STARTED
        box.wait_for(lambda: tar_runs(box) == 1, "the held extraction")
        threads_before = daemon_threads(box)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(lambda _: box.request("GET", "/disk/install").body,
                                    range(3000)))
        assert answers == [INSTALL_STARTED] * 3000
        # One installation waits for the lock; the others started nothing, not even a thread.
        assert daemon_threads(box) <= threads_before + 1
        box.release("tar")
        assert wait_progress(box, install_ended) == DONE
        # The one that waited runs after the 5 s pause and finds the package gone.
        p = wait_progress(box, lambda p: p["status"] == -1, "the waiting installation's end", 30)
        assert p["message"] == "tar package error ,error is :exit status 2"
        time.sleep(1.0)
        assert tar_runs(box) == 2
        assert progress(box) == p


def test_a_package_address_leading_back_to_the_daemon_downloads_once(daemon, remote):
    remote.route(RELEASE_PATH, body=release_reply(
        {"fireware": SELF_URL, "md5": "0" * 32, "version": "7.0.1"}))
    m = dataclasses.replace(machine.three_sata(), journal_shell=True)
    with remote_sandbox(daemon, remote, m) as box:
        box.wait_for(lambda: any(r["target"].startswith(RELEASE_PATH)
                                 for r in remote.requests()), "release request")
        since = Since(box)
        assert box.request("GET", "/ZAN/defaultInstall").body == envelope(True, "")
        p = wait_progress(box, lambda p: p["status"] == -3, "the download's failure", 30)
        assert (p["message"], p["error"]) == ("downloadZANFile error", {})
        # The run it asked for while it ran is dropped with it: no run after it.
        time.sleep(3.0)
        assert empties(box, since) == 1
        assert progress(box) == p
        # A download asked for afterwards runs again, once.
        assert box.request("GET", "/ZAN/defaultInstall").body == envelope(True, "")
        box.wait_for(lambda: empties(box, since) >= 2, "the next run")
        time.sleep(3.0)
        assert empties(box, since) == 2
