"""Faults the daemon meets on a real appliance: killed (SIGKILL, by its PID) in the middle of a
chunked upload or of the disk preparation and started again in the same appliance, and a
/mnt/core that fills up during an upload or an online download. What survives and what is
cleared at start, that the next upload and the next preparation succeed, the error in the
progress record, and that nothing half-written is ever left as /mnt/core/system.ins."""
import errno
import os
import time

import pytest

import machine
from disk_road_test import package
from machine import Machine, Rule
from observe import Since, checked_sandbox
from remote_env import (LOCAL_PACKAGE, install_entered, listing, md5, remote,  # noqa: F401
                        remote_sandbox, write_inside)
from road import (RUN_DONE, boundaries_mb, check, in_background, init, layout_mb, md_entries, phase,
                  progress, run_commands, select, stops, wait_progress)
from online_download_test import release_fetched, serve, start_download
from upload_form_test import send_partial, temp_files
from upload_runs_test import QUIET
from upload_test import (CHUNK, CORE, PACKAGE, PART, form, no_temporary_files, path_error, post,
                         send_chunks, split, wait_install_failed_at_extraction)

# Every test makes its own sandbox: they may run on any worker (see tests/conftest.py).
SPREAD = True

KiB = 1 << 10
MiB = 1 << 20
TARGET = "/mnt/target"
UPDATE_DISK = "/tmp/updateDisk.txt"
DISK_END_MB = 39999  # "100%" of a 40 GB image ends before the backup GPT, on a whole MiB
AT_REST = {"status": 0, "percent": 0, "message": "", "error": None}


def appliance(**tools) -> Machine:
    """One blank 40 GB disk on a BIOS machine, every command journaled, these rules first."""
    return Machine(disks=machine.bios(1).disks, journal_shell=True,
                   tools={t: tuple(r) for t, r in tools.items()})


def only_init_left(box) -> bool:
    """Nothing but the sandbox's init runs: no daemon, no program a killed daemon started (the
    shell of a command line, the tool), no zombie waiting to be reaped."""
    return all(any(a.endswith("/init.py") for a in argv) for argv in box.processes())


# --- killed during a chunked upload -----------------------------------------------------------


def test_killed_mid_upload_the_restart_clears_mnt_core_and_a_new_upload_installs(daemon):
    # tar is held so that the package it extracts can be compared with the one sent.
    with checked_sandbox(appliance(tar=[Rule(hold="tar", action="real")]), daemon) as box:
        select(box, "/dev/sda")
        check(box)
        assert init(box).body == RUN_DONE
        pkg = package() + bytes(3 * MiB)  # zero blocks after the archive's end, as in a real one
        chunks = split(pkg, MiB)
        assert len(chunks) == 4
        send_chunks(box, chunks, [0, 1])
        # Chunk 2 is on its way, its part streamed into /mnt/core, when the daemon is killed.
        client = send_partial(box, "/ZAN/uploadPackage", 64 * MiB, 8 * MiB)
        assert client.stdout.readline().strip() == "sent"
        box.wait_for(lambda: temp_files(box, CORE), "the chunk streamed into /mnt/core")
        before = {"selection": box.read_file(UPDATE_DISK), "mounts": box.mounts(),
                  "arrays": md_entries(box)}
        assert before["mounts"] == {CORE: "/dev/md9"} and {"md8", "md9"} <= set(before["arrays"])
        box.kill_daemon()
        assert box.daemon_exit() == -9
        client.stdin.close()
        client.wait(10)
        # What the kill left: the part file of chunks 0 and 1 and the unfinished chunk's file.
        assert box.read_file(PART) == chunks[0] + chunks[1]
        assert len(temp_files(box, CORE)) == 1

        box.restart_daemon()
        # Cleared at start: /mnt/core and /mnt/target (the mounted core array stays mounted),
        # and everything the daemon held in memory: the progress record, the selection, the
        # pipeline's done state.
        assert listing(box, CORE) == [] and listing(box, TARGET) == []
        assert no_temporary_files(box)
        assert progress(box) == AT_REST
        # What lives outside the daemon survives: the mount, the arrays, the phase file and the
        # selection file.
        assert box.mounts() == before["mounts"]
        assert md_entries(box) == before["arrays"]
        assert phase(box) == b"End"
        assert box.read_file(UPDATE_DISK) == before["selection"]

        # The browser retries the cut chunk: its upload's beginning is gone, so it is refused
        # instead of beginning a package without its head.
        p = post(box, form(chunks[2], chunks=4, chunk=2), refused=f"open {PART} error")
        assert (p["status"], p["message"]) == (-5, f"open {PART} error")
        assert p["error"] == path_error("open", PART, errno.ENOENT)
        p = post(box, form(chunks[3], chunks=4, chunk=3), refused=f"open {PART} error")
        assert p["status"] == -5 and listing(box, CORE) == []
        assert not install_entered(box)

        assert init(box).json() == {"code": False, "msg": "disk List is empty", "data": False}
        select(box, "/dev/sda")
        check(box)
        arrays, since = md_entries(box), Since(box)
        assert init(box).body == RUN_DONE
        assert box.commands(since.journal())[:2 * len(arrays)] == stops(arrays)

        # The next upload from chunk 0 installs exactly the package sent.
        seen = send_chunks(box, chunks)
        assert [p["percent"] for p in seen[:3]] == [20, 28, 36]
        box.wait_for(lambda: box.calls("tar"), "the package's extraction", 30)
        digest = box.exec_inside(["md5sum", PACKAGE], check=True).stdout.split()[0].decode()
        assert digest == md5(pkg)
        box.release("tar")
        p = wait_progress(box, lambda p: p["status"] in (6, -1, -2), "the installation's end", 60)
        # The message of the refused chunk stays: only a later failure replaces it.
        assert (p["status"], p["percent"], p["error"]) == (6, 100, None)
        assert (box.fs("/dev/sda1") / "boot/bzImage").read_bytes() == b"kernel"
        assert no_temporary_files(box)


# --- killed during the disk preparation -------------------------------------------------------

# Where the run is when the daemon is killed: the tool call held there (the release makes the
# hold pass for good), how to see that it is held, the phase written before it, and the arrays
# that stand before the run. Partitioning: the arrays of an earlier installation, assembled at
# boot and stopped by the killed run; the core array: none, the killed run built the swap array
# and the held mdadm builds the core array once released.
HOLDS = {
    "partitioning": ("parted", Rule(regex="mktable", hold="held", action="real"),
                     lambda calls: any("mktable" in c for c in calls), b"Disk Clear",
                     ["md8", "md9"]),
    "core array": ("mdadm", Rule(prefix=("-C", "/dev/md9"), hold="held", action="mdadm"),
                   lambda calls: any(c[:2] == ["-C", "/dev/md9"] for c in calls),
                   b"Md8 and Md9", []),
}


@pytest.mark.parametrize("tool,rule,held,held_phase,at_boot", HOLDS.values(), ids=HOLDS.keys())
def test_killed_mid_preparation_the_next_run_stops_the_arrays_and_succeeds(daemon, tool, rule,
                                                                          held, held_phase,
                                                                          at_boot):
    with checked_sandbox(appliance(**{tool: [rule]}), daemon) as box:
        for name in at_boot:
            box.exec_inside(["touch", f"/dev/{name}"], check=True)
        select(box, "/dev/sda")
        check(box)
        run, answer = in_background(init, box)
        box.wait_for(lambda: held(box.calls(tool)), f"the held {tool}", 60)
        assert phase(box) == held_phase
        assert not only_init_left(box)  # the held tool
        box.kill_daemon()
        assert box.daemon_exit() == -9
        run.join(10)
        assert "error" in answer  # the request died with the daemon
        # The tool the daemon started lives on, as it would on the appliance; it ends before
        # the daemon is started again.
        box.release("held")
        box.wait_for(lambda: only_init_left(box), "the orphaned tool's end", 30)
        box.restart_daemon()

        assert progress(box) == AT_REST
        assert phase(box) == held_phase  # the phase file is not the daemon's memory
        assert init(box).json() == {"code": False, "msg": "disk List is empty", "data": False}
        select(box, "/dev/sda")
        assert check(box)[0]["needPartition"] == 0
        arrays, since = md_entries(box), Since(box)
        assert sorted(arrays) == ["md8", "md9"]
        assert init(box).body == RUN_DONE
        run_commands(box, since.journal(), {"/dev/sda": 32768}, ["/dev/sda"], arrays)
        assert boundaries_mb(box.image("sda")) == layout_mb(32768, DISK_END_MB)
        assert phase(box) == b"End"
        assert progress(box) == {"status": 1, "percent": 20, "message": "", "error": None}
        assert box.mounts() == {CORE: "/dev/md9"}
        assert box.fs_state("/dev/md9")["type"] == "ext4"
        assert listing(box, CORE) == []


def test_a_tool_left_by_a_killed_daemon_is_ended_when_the_daemon_starts_again(daemon):
    # The core array's file system is being made, and stays held, when the daemon is killed.
    held = Rule(args=("-t", "ext4", "/dev/md9"), hold="held", action="mkfs")
    with checked_sandbox(appliance(mke2fs=[held]), daemon) as box:
        select(box, "/dev/sda")
        check(box)
        run, answer = in_background(init, box)
        box.wait_for(lambda: ["-t", "ext4", "/dev/md9"] in box.calls("mke2fs"), "the held mke2fs",
                     60)
        daemon_argv = [a for a in box.processes()
                       if not any(x.endswith("/init.py") for x in a) and "mke2fs" not in " ".join(a)]
        assert len(daemon_argv) == 1  # the daemon; the rest is the tool and its shell
        box.kill_daemon()
        run.join(10)
        assert "error" in answer
        assert not only_init_left(box)  # the orphaned shell and mke2fs run on

        box.restart_daemon()
        # Before it listens, the new daemon has ended them: the tool can no longer write the
        # array that the next run prepares.
        running = [a for a in box.processes() if not any(x.endswith("/init.py") for x in a)]
        assert running == daemon_argv
        box.release("held")
        select(box, "/dev/sda")
        check(box)
        assert init(box).body == RUN_DONE
        assert box.fs_state("/dev/md9")["type"] == "ext4"
        assert box.mounts() == {CORE: "/dev/md9"}


# --- /mnt/core fills up -----------------------------------------------------------------------

ENOSPC = errno.ENOSPC


def core_files(box) -> list[str]:
    return listing(box, CORE)


# A whole package that does not fit: held in memory and written to the package file, or
# streamed into a temporary file first; then one that fits.
WHOLE = {
    "in memory": (64 * KiB, 200 * KiB, "no valid path found", 32 * KiB),
    "streamed": (MiB, 3 * MiB, "file parse error", 600 * KiB),
}


@pytest.mark.parametrize("core,size,message,fits", WHOLE.values(), ids=WHOLE.keys())
def test_a_whole_package_that_fills_mnt_core_leaves_nothing(fresh_box, core, size, message,
                                                            fits):
    box = fresh_box
    box.limit_core(core)
    p = post(box, form(os.urandom(size)), refused=message)
    assert (p["status"], p["message"]) == (-5, message)
    assert (p["error"]["Op"], p["error"]["Err"]) == ("write", ENOSPC)
    assert core_files(box) == [] and no_temporary_files(box)
    # The daemon serves on, and a package that fits is laid out whole.
    data = os.urandom(fits)
    assert post(box, form(data))["status"] == 2
    assert box.read_file(PACKAGE) == data
    assert core_files(box) == ["system.ins"] and no_temporary_files(box)


# A chunked upload whose last chunk does not fit: written into its place in the part file, or
# held by the form first (its numbers come after it), then an upload of chunks that fit.
CHUNKED = {
    "chunk not written": (False, f"copy {PART} error", "write", PART, []),
    "chunk not held": (True, "file parse error", "write", None, ["pkg.ins.part"]),
}


@pytest.mark.parametrize("file_first,message,op,path,left", CHUNKED.values(), ids=CHUNKED.keys())
def test_a_chunked_upload_that_fills_mnt_core_installs_nothing(fresh_box, file_first, message, op,
                                                               path, left):
    box = fresh_box
    box.limit_core(MiB)
    # Chunk 0 says the package fits (300 KiB × 2); the last chunk, appended in order, is longer.
    chunks = [os.urandom(300 * KiB), os.urandom(900 * KiB)]
    assert send_chunks(box, chunks, [0])[0]["status"] == 2
    p = post(box, form(chunks[1], file_first=file_first, chunks=2, chunk=1), refused=message)
    assert (p["status"], p["message"]) == (-5, message)
    assert (p["error"]["Op"], p["error"]["Err"]) == (op, ENOSPC)
    if path is not None:
        assert p["error"]["Path"] == path
    assert core_files(box) == left and no_temporary_files(box)
    assert box.read_file(PACKAGE) is None and not install_entered(box)
    # A browser that sends the last chunk again after the part file went gets a refusal, not an
    # installation of the last chunk alone.
    if not left:
        p = post(box, form(chunks[1][:1000], chunks=2, chunk=1), refused=f"open {PART} error")
        assert (p["status"], p["message"]) == (-5, f"open {PART} error")
        assert box.read_file(PACKAGE) is None and not install_entered(box)
    else:
        time.sleep(QUIET)  # the upload of the kept part file goes quiet before another begins
    # Begun again with chunks that fit, the upload ends in an installation of the whole package.
    data = os.urandom(400 * KiB)
    send_chunks(box, split(data, 200 * KiB))
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(data)
    assert core_files(box) == ["system.ins"] and no_temporary_files(box)


# The package does not fit; what lies on the boot device then: nothing, a package that does not
# fit either, or one that does.
LOCAL = {"no local package": None, "local too large": 2 * MiB, "local fits": 100 * KiB}


@pytest.mark.parametrize("local", LOCAL.values(), ids=LOCAL.keys())
def test_a_download_that_fills_mnt_core_leaves_no_package(daemon, remote, local):
    data = os.urandom(3 * MiB)
    serve(remote, data)
    with remote_sandbox(daemon, remote, prepare=lambda b: b.limit_core(MiB)) as box:
        release_fetched(box, remote)
        local_data = None if local is None else os.urandom(local)
        if local_data is not None:
            write_inside(box, LOCAL_PACKAGE, local_data)
        start_download(box)
        p = wait_progress(box, lambda p: p["status"] == -3, "the download's failure")
        assert p["message"] == "downloadZANFile error"
        assert ("downloadZANFile error: write /mnt/core/system.ins: no space left on device\n"
                in box.daemon_stdout())
        if local_data is None or local == LOCAL["local too large"]:
            assert p["error"] == path_error("write", PACKAGE, ENOSPC)
            assert core_files(box) == []
        else:
            assert p["error"] is None
            assert box.read_file(PACKAGE) == local_data
        assert not install_entered(box)
        # With room made, the next download is saved whole and installed.
        box.exec_inside(["mount", "-o", "remount,size=8m", CORE], check=True)
        start_download(box)
        box.wait_for(lambda: install_entered(box), "the installation", 30)
        assert md5(box.read_file(PACKAGE)) == md5(data)
