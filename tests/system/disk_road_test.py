"""The whole road of one installation over HTTP: /disk/selectDisk, /disk/checkDiskPartition,
/disk/initDisk, a package at /mnt/core/system.ins, /disk/install; what the disk that was not
chosen meets on the way, and what the chosen disk's boot partition receives."""
import io
import json
import tarfile
from types import SimpleNamespace

import pytest

import images
from machine import INSTALLED_MARKS, Disk, Machine, Sata, installer_layout
from observe import Since, checked_sandbox, envelope

MACHINE = Machine(disks=(
    Disk("sda", Sata(1)),  # chosen, blank
    Disk("sdb", Sata(2), image=installer_layout(32768), marks=INSTALLED_MARKS),  # not chosen
))
SYNC_ACTION = "block/md9/md/sync_action"
PHASES = ["InitDisk", "Setting Progress", "Disk operations are prohibited", "Erase Disk",
          "Disk Clear", "Partition Error", "Md8 and Md9 Add", "Md8 and Md9", "Mount", "Rm", "End"]


def tar(files: dict, mode: str = "w") -> bytes:
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as t:
        for name, (data, perm) in files.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), perm
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def package() -> bytes:
    ok = b"#!/bin/sh\nexit 0\n"
    return tar({
        "boot/bzImage": (b"kernel", 0o644),
        "boot/grub.bz2": (tar({"boot/grub/grub.cfg": (b"menuentry zan {}\n", 0o644)}, "w:bz2"),
                          0o644),
        "usr/sbin/CheckSystem": (ok, 0o755),
        "usr/bin/spclabel": (ok, 0o755),
        "usr/bin/sudo": (b"sudo", 0o755),
        "bin/busybox": (b"busybox", 0o755),
    })


def progress(box) -> dict:
    return box.request("GET", "/ZAN/getProgress").json()["data"]


def select_sda(b) -> None:
    """Selects the blank disk of MACHINE and checks its partitions: the steps before
    /disk/initDisk, which then prepares it and mounts /mnt/core."""
    sync = b.sys_path(SYNC_ACTION)
    sync.parent.mkdir(parents=True, exist_ok=True)
    sync.write_text("idle\n")
    disks = {d["path"]: d for d in b.request("GET", "/disk/diskList").json()["data"]}
    assert b.request("POST", "/disk/selectDisk",
                     json.dumps({"diskList": [disks["/dev/sda"]]})).body == envelope(True, "")
    b.request("GET", "/disk/checkDiskPartition")


@pytest.fixture(scope="module")
def road(daemon):
    with checked_sandbox(MACHINE, daemon) as b:
        sdb_before = images.read_at(b.image("sdb"), 0, 1024 * 1024)
        select_sda(b)
        init = Since(b)
        answer = b.request("GET", "/disk/initDisk").body
        after_init = SimpleNamespace(calls=init.calls(), state=b.read_file("/www/stateFile"),
                                     progress=progress(b), stdout=b.daemon_stdout())
        again = b.request("GET", "/disk/initDisk").body
        b.write_file("/mnt/core/system.ins", package())
        install = Since(b)
        started = b.request("GET", "/disk/install").body
        b.wait_for(lambda: progress(b)["status"] in (6, -1, -2), "the end of the installation",
                   timeout=60)
        yield SimpleNamespace(box=b, answer=answer, again=again, init=after_init, started=started,
                              install_calls=install.calls(), sdb_before=sdb_before)


def test_init_disk_succeeds_once_and_then_answers_at_once(road):
    assert road.answer == envelope(True, "", True)
    assert road.again == envelope(True, "", True)
    assert road.init.state == b"End"
    assert road.init.progress == {"status": 1, "percent": 20, "message": "", "error": None}
    written = [line[len("写入 "):] for line in road.init.stdout.splitlines()
               if line.startswith("写入 ")]
    assert written[-len(PHASES):] == PHASES


def test_the_unchosen_disk_loses_its_marks_and_nothing_else(road):
    sdb = [c for c in road.init.calls if any("/dev/sdb" in a for a in c[1])]
    assert sdb == [
        ("blkid", ["/dev/sdb1"]), ("tune2fs", ["-L", "", "/dev/sdb1"]),
        ("mdadm", ["-E", "/dev/sdb2"]), ("mdadm", ["--zero-superblock", "/dev/sdb2"]),
        ("mdadm", ["-E", "/dev/sdb3"]), ("mdadm", ["--zero-superblock", "/dev/sdb3"]),
    ]
    assert images.read_at(road.box.image("sdb"), 0, 1024 * 1024) == road.sdb_before


def test_the_chosen_disk_is_partitioned_and_carries_both_arrays(road):
    sda = [c for c in road.init.calls if c[0] in ("parted", "mdadm") and
           any(a.startswith("/dev/sda") or a == "/dev/md8" or a == "/dev/md9" for a in c[1])]
    assert sda == [
        ("parted", ["-s", "/dev/sda", "mktable", "gpt"]),
        ("parted", ["-s", "/dev/sda", "mkpart", "primary", "0%", "300"]),
        ("parted", ["-s", "/dev/sda", "mkpart", "primary", "300", "33068"]),
        ("parted", ["-s", "/dev/sda", "mkpart", "primary", "33068", "35116"]),
        ("parted", ["-s", "/dev/sda", "mkpart", "primary", "35116", "100%"]),
        *[("mdadm", ["--zero-superblock", f"/dev/sda{n}"]) for n in (1, 2, 3, 4)],
        ("mdadm", ["-C", "/dev/md8", "-l1", "-n1", "-NUZANSWAP-X86-S64", "/dev/sda3", "--force"]),
        ("mdadm", ["-C", "/dev/md9", "-l1", "-n1", "-NUZANCORE-X86-S64", "/dev/sda2", "--force"]),
    ]
    assert road.init.calls[-1] == ("mount", ["/dev/md9", "/mnt/core"])


def test_the_installation_ends_finished_with_a_boot_loader_on_the_chosen_disk(road):
    assert road.started == envelope(True, "")
    assert progress(road.box) == {"status": 6, "percent": 100, "message": "", "error": None}
    assert [c for c in road.install_calls if c[0] != "sync"] == [
        ("mke2fs", ["-t", "ext4", "/dev/sda1"]),
        ("e2label", ["/dev/sda1", "UZANDISK"]),
        ("mount", ["/dev/sda1", "/mnt/bootparts"]),
        ("grub-install", ["--directory=/mnt/core/lib/grub/i386-pc",
                          "--root-directory=/mnt/bootparts", "/dev/sda", "--force"]),
        ("umount", ["/mnt/bootparts"]),
    ]
    box = road.box
    # /mnt/bootparts is unmounted by now: the boot partition's own files are looked at.
    boot = box.fs("/dev/sda1")
    assert (boot / "boot/bzImage").read_bytes() == b"kernel"
    assert (boot / "boot/grub/grub.cfg").read_bytes() == b"menuentry zan {}\n"
    assert box.read_file("/mnt/core/system.ins") is None
    modes = box.exec_inside(["stat", "-c", "%a", "/mnt/core/usr/bin/sudo", "/mnt/core/bin/busybox"])
    assert modes.stdout.split() == [b"4755", b"4755"]


def test_a_second_installation_fails_at_extraction_for_want_of_a_package(road):
    box = road.box
    box.request("GET", "/disk/install")
    box.wait_for(lambda: progress(box)["status"] == -1, "the failed extraction", timeout=30)
    p = progress(box)
    assert p["percent"] == 60
    assert p["message"].startswith("tar package error ,error is :exit status ")
