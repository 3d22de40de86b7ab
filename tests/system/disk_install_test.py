"""GET /disk/install after a prepared road: the package at /mnt/core/system.ins is extracted,
removed, checked, every prepared disk gets its boot partition and GRUB (legacy BIOS or UEFI,
a forced-legacy processor), the tree is finished and labelled; the exact commands, the files on
each boot partition, the progress record at every failure."""
import re
import time

import pytest

import images
import machine
import package
from machine import Board, Machine, Rule
from observe import ERROR, Since, checked_sandbox
from road import (INSTALL_STARTED, PACKAGE, b64, in_background, install, install_ended,
                  prepared, progress, phase, select, start_install, wait_progress)

# Every test makes its own sandbox: they may run on any worker (see tests/conftest.py).
SPREAD = True

CORE = "/mnt/core"
BOOT = "/mnt/bootparts"


def done_record():
    return {"status": 6, "percent": 100, "message": "", "error": None}


def appliance(n=2, board=Board(), **tools) -> Machine:
    return Machine(disks=machine.bios(n).disks, board=board, journal_shell=True,
                   tools={t: tuple(r) for t, r in tools.items()})


def head_commands(checked=True):
    return [
        ("tar", ["-xf", PACKAGE, "-C", CORE, "--no-same-owner"]),
        ("sh", f"rm -rf {PACKAGE}"),
    ] + ([("sh", f"{CORE}/usr/sbin/CheckSystem"), ("sync", [])] if checked else [])


def bios_disk(path):
    return [
        ("sh", f"mke2fs -t ext4 {path}1"),
        ("sh", f"e2label {path}1 UZANDISK"),
        ("sh", f"mount {path}1 {BOOT}"),
        ("sh", f'/sbin/grub-install --directory="{CORE}/lib/grub/i386-pc" '
               f'--root-directory="{BOOT}" "{path}" --force'),
        ("tar", ["-xf", f"{CORE}/boot/grub.bz2", "-C", BOOT, "--no-same-owner"]),
        ("sync", []),
        ("sh", f"umount {BOOT}"),
    ]


def uefi_disk(path):
    return [
        ("sh", f"umount {path}1"),
        ("sh", f"mkfs.fat -F32 {path}1"),
        ("sh", f"fatlabel {path}1 UZANDISK"),
        ("sh", f"mount {path}1 {BOOT}"),
        ("sh", f'/sbin/grub-install --target=x86_64-efi --directory="{CORE}/lib/grub/x86_64-efi" '
               f'--efi-directory={BOOT} --boot-directory="{BOOT}/boot" --bootloader-id=boot    '
               f'"{path}" --force'),
        ("tar", ["-xf", f"{CORE}/boot/grub.bz2", "-C", BOOT, "--no-same-owner"]),
        ("sync", []),
        ("sh", f"umount {BOOT}"),
    ]


FINISH = [
    ("sh", f"chown -R root:root {CORE}/*"),
    ("sh", f"chmod 4755 {CORE}/usr/bin/sudo"),
    ("sh", f"chmod 4755 {CORE}/bin/busybox"),
    ("sh", f"{CORE}/usr/bin/spclabel -tag / {CORE}"),
    ("sync", []),  # the finished tree reaches the disks before status 6
]


def disk_order(box) -> list[str]:
    """The prepared disks in the order they joined the core array (the order of the boot
    loaders)."""
    line = [e["argv"][1] for e in box.journal() if e["tool"] == "bash"
            and e["argv"][1].startswith("mdadm -C /dev/md9")][-1]
    return [w[:-1] for w in line.split() if w.startswith("/dev/sd")]


def stat(box, path):
    r = box.exec_inside(["stat", "-c", "%a %U:%G", path], check=True)
    return r.stdout.decode().strip()


# --- successful installations -----------------------------------------------------------


@pytest.mark.parametrize("board,per_disk,kernel", [
    (Board(), bios_disk, "bzImage"),
    (Board(uefi=True), uefi_disk, "bzImage"),
    (Board(uefi=True, cpu_model=machine.LEGACY_CPU), bios_disk, "vmlinuz+initrd"),
])
def test_installation_on_two_disks(daemon, board, per_disk, kernel):
    with checked_sandbox(appliance(2, board), daemon) as box:
        prepared(box, "/dev/sda", "/dev/sdb")
        disks = disk_order(box)
        data = package.system_package(kernel=kernel)
        since = Since(box)
        assert install(box, data) == done_record()
        want = (head_commands() + [("sh", f"rm -rf {BOOT}/*")]
                + [c for d in disks for c in per_disk(d)] + FINISH)
        assert box.commands(since.journal()) == want
        assert phase(box) == b"InstallZAN"
        assert box.read_file(PACKAGE) is None
        assert box.read_file(package.SPCLABEL_TRACE) == b"-tag / /mnt/core\n"
        assert stat(box, f"{CORE}/usr/bin/sudo") == "4755 root:root"
        assert stat(box, f"{CORE}/bin/busybox") == "4755 root:root"
        assert stat(box, f"{CORE}/etc/os-release") == "644 root:root"
        assert box.mounts() == {CORE: "/dev/md9"}
        kind = "vfat" if per_disk is uefi_disk else "ext4"
        for d in disks:
            part = box.fs(f"{d}1")
            assert box.fs_state(f"{d}1") == {"type": kind, "label": "UZANDISK"}
            assert (part / "grub/grub.cfg").read_bytes() == package.GRUB_CFG
            kernels = sorted(p.name for p in (part / "boot").iterdir() if p.is_file())
            assert kernels == sorted(package.KERNEL_FORMS[kernel])
            for k in kernels:
                assert (part / "boot" / k).read_bytes() == package.kernel_bytes(k)
            first = images.read_at(box.image(d[5:]), 0, 446)
            assert (b"GRUB" in first) == (per_disk is bios_disk)
            if per_disk is uefi_disk:
                assert (part / "EFI/boot/grubx64.efi").exists()


def test_uefi_prepares_the_installer_environment(daemon):
    with checked_sandbox(appliance(1, Board(uefi=True)), daemon) as box:
        prepared(box, "/dev/sda")
        path = box.env["PATH"]
        assert install(box, package.system_package()) == done_record()
        out = box.daemon_stdout().splitlines()
        assert f"PATH {path}:/mnt/core/sbin" in out
        assert ("LD_LIBRARY_PATH /lib:/lib64:/usr/lib:/usr/lib64/:/usr/local/lib:/mnt/core/lib"
                in out)
        assert box.read_file("/sbin/efibootmgr") == b"\x7fELF efibootmgr"
        assert stat(box, "/sbin/efibootmgr").startswith("755 ")
        for lib in package.EFI_LIBS:
            assert box.read_file(f"/usr/lib/{lib}") == f"{lib}\n".encode()


def test_uefi_without_systemd_copies_only_efibootmgr(daemon):
    with checked_sandbox(appliance(1, Board(uefi=True)), daemon) as box:
        prepared(box, "/dev/sda")
        assert install(box, package.system_package(systemd=False)) == done_record()
        assert box.read_file("/sbin/efibootmgr") == b"\x7fELF efibootmgr"
        for lib in package.EFI_LIBS:
            assert box.read_file(f"/usr/lib/{lib}") is None


def test_bios_changes_no_environment(daemon):
    with checked_sandbox(appliance(1), daemon) as box:
        prepared(box, "/dev/sda")
        assert install(box, package.system_package()) == done_record()
        out = box.daemon_stdout()
        assert "LD_LIBRARY_PATH" not in out and "PATH " not in out
        assert box.read_file("/sbin/efibootmgr") is None


def test_percent_rises_per_disk(daemon):
    # Each disk's grub-install is held until the test has read the progress record (the shell
    # has removed the quotes around the device by the time the tool sees its arguments).
    holds = [Rule(regex=rf"(^| )/dev/sd{c}( |$)", hold=f"sd{c}", action="grub") for c in "abc"]
    with checked_sandbox(appliance(3, **{"grub-install": holds}), daemon) as box:
        prepared(box, "/dev/sda", "/dev/sdb", "/dev/sdc")
        disks = disk_order(box)
        box.write_file(PACKAGE, package.system_package())
        assert box.request("GET", "/disk/install").body == INSTALL_STARTED
        seen = []
        for i, d in enumerate(disks):
            box.wait_for(lambda: len(box.calls("grub-install")) > i, f"grub-install of {d}",
                         timeout=60)
            p = progress(box)
            seen.append((p["status"], p["percent"]))
            box.release(d[5:])
        assert seen == [(4, 90), (4, 94), (4, 98)]
        assert wait_progress(box, install_ended) == done_record()


def test_kernel_file_already_on_the_partition_is_replaced(daemon):
    # The GRUB archive, unpacked before the kernels are copied, brings a stale bzImage along.
    with checked_sandbox(appliance(1), daemon) as box:
        prepared(box, "/dev/sda")
        data = package.system_package(grub_extra={"boot/bzImage": b"stale kernel"})
        assert install(box, data) == done_record()
        assert (box.fs("/dev/sda1") / "boot/bzImage").read_bytes() == package.kernel_bytes(
            "bzImage")


# --- failures ------------------------------------------------------------------------------


STAGES = ["extraction", "vmlinuz-alone", "no-kernel", "system-check", "sync", "finishing"]


@pytest.mark.parametrize("data,tools,record,last", ids=STAGES, argvalues=[
    # extraction
    (b"this is no tar archive\n" * 40, {},
     {"status": -1, "percent": 60, "message": "tar package error ,error is :exit status 2",
      "error": {"Stderr": None}}, ("tar", ["-xf", PACKAGE, "-C", CORE, "--no-same-owner"])),
    # kernel check: vmlinuz without initrd.img
    (package.system_package(kernel="vmlinuz"), {},
     {"status": -1, "percent": 80, "message": "check kernel error ,error is :kernel not found",
      "error": {}}, ("sh", f"rm -rf {PACKAGE}")),
    (package.system_package(kernel="none"), {},
     {"status": -1, "percent": 80, "message": "check kernel error ,error is :kernel not found",
      "error": {}}, ("sh", f"rm -rf {PACKAGE}")),
    # system check
    (package.system_package(check_exit=1, check_stderr="hash mismatch\n"), {},
     {"status": -1, "percent": 81, "message": "check Hash error ,error is :exit status 1",
      "error": {"Stderr": b64("hash mismatch\n")}}, ("sh", f"{CORE}/usr/sbin/CheckSystem")),
    # flush
    (package.system_package(), {"sync": [Rule(exit=1, stderr="sync: I/O error\n")]},
     {"status": -1, "percent": 82, "message": "sync error ,error is :exit status 1",
      "error": {"Stderr": None}}, ("sync", [])),
    # finishing the tree: no busybox to change
    (package.system_package(without=("bin/busybox",)), {},
     {"status": -1, "percent": 99, "message": "install error",
      "error": {"Stderr": b64("chmod: cannot access '/mnt/core/bin/busybox': No such file or "
                              "directory\n")}}, ("sh", f"chmod 4755 {CORE}/bin/busybox")),
])
def test_failed_stage_sets_its_record_and_stops(daemon, data, tools, record, last):
    with checked_sandbox(appliance(1, **tools), daemon) as box:
        prepared(box, "/dev/sda")
        since = Since(box)
        assert install(box, data) == record
        time.sleep(0.5)  # nothing runs after the stop
        assert box.commands(since.journal())[-1] == last
        assert progress(box) == record


@pytest.mark.parametrize("fails", [False, True], ids=["held", "failing"])
def test_the_finished_tree_is_flushed_before_the_record_says_6(daemon, fails):
    # The boot partition's unmount is held until the last flush is the only one left; that one
    # is then held (or fails), and the record must not say 6 before it has ended.
    umount = [Rule(args=(BOOT,), hold="boot-umount", action="mount")]
    with checked_sandbox(appliance(1, umount=umount), daemon) as box:
        prepared(box, "/dev/sda")
        box.write_file(PACKAGE, package.system_package())
        since = Since(box)
        assert box.request("GET", "/disk/install").body == INSTALL_STARTED
        box.wait_for(lambda: ["umount", [BOOT]] in [[c[0], c[1]] for c in since.calls()],
                     "the boot partition's unmount", 60)
        box.set_tool_rules("sync", [Rule(exit=1)] if fails else [Rule(hold="flush", action="real")])
        box.release("boot-umount")
        if fails:
            assert wait_progress(box, install_ended) == {
                "status": -1, "percent": 99, "message": "sync error ,error is :exit status 1",
                "error": {"Stderr": None}}
        else:
            box.wait_for(lambda: box.commands(since.journal())[-1] == ("sync", []),
                         "the last flush")
            time.sleep(0.5)
            assert progress(box) == {"status": 5, "percent": 99, "message": "", "error": None}
            assert stat(box, f"{CORE}/usr/bin/sudo") == "4755 root:root"  # finished, unflushed
            box.release("flush")
            assert wait_progress(box, install_ended) == done_record()
        # The flush follows the finishing commands and the labelling.
        assert box.commands(since.journal())[-len(FINISH):] == FINISH


def test_package_that_cannot_be_removed(daemon):
    # The package is a mount point: rm cannot remove it.
    with checked_sandbox(appliance(1), daemon) as box:
        prepared(box, "/dev/sda")
        box.write_file("/tmp/pkg", package.system_package())
        box.exec_inside(["sh", "-c", f"touch {PACKAGE} && mount --bind /tmp/pkg {PACKAGE}"],
                        check=True)
        since = Since(box)
        assert box.request("GET", "/disk/install").body == INSTALL_STARTED
        p = wait_progress(box, install_ended)
        assert (p["status"], p["percent"], p["message"]) == (
            -1, 70, "rm package error ,error is :exit status 1")
        assert p["error"] == {"Stderr": b64(f"rm: cannot remove '{PACKAGE}': Device or resource "
                                            "busy\n")}
        assert box.commands(since.journal())[-1] == ("sh", f"rm -rf {PACKAGE}")


def test_no_disk_gets_a_boot_loader(daemon):
    grub = {"grub-install": [Rule(exit=1, stderr="grub-install: error: disk not found.\n")]}
    with checked_sandbox(appliance(2, **grub), daemon) as box:
        prepared(box, "/dev/sda", "/dev/sdb")
        disks = disk_order(box)
        since = Since(box)
        p = install(box, package.system_package())
        assert p == {"status": -2, "percent": 98,
                     "message": "init sdx1 fail, success disk list is empty ,error is exit "
                                "status 1",
                     "error": {"Stderr": b64("grub-install: error: disk not found.\n")}}
        failed = [c for d in disks for c in bios_disk(d)[:4] + [("sh", f"umount {BOOT}")]]
        assert box.commands(since.journal()) == head_commands() + [
            ("sh", f"rm -rf {BOOT}/*")] + failed
        assert BOOT not in box.mounts()
        errors = [m for level, m in since.records() if level == ERROR]
        for d in disks:
            # The record says why, though the progress record's message may not.
            assert (f"[InstallGrub] boot loader not installed disk={d} error=exit status 1 "
                    'stderr="grub-install: error: disk not found."') in errors, (d, errors)


@pytest.mark.parametrize("failing", [0, 1])
def test_one_disk_without_boot_loader_does_not_stop_the_others(daemon, failing):
    with checked_sandbox(appliance(2), daemon) as box:
        prepared(box, "/dev/sda", "/dev/sdb")
        disks = disk_order(box)
        bad = disks[failing]
        box.set_tool_rules("grub-install", [Rule(regex=f'"?{bad}"?( |$)', exit=1),
                                            Rule(action="grub")])
        since = Since(box)
        assert install(box, package.system_package()) == done_record()
        cmds = box.commands(since.journal())
        good = disks[1 - failing]
        assert [c for c in cmds if c[0] == "sh" and bad in c[1]] == [
            c for c in bios_disk(bad)[:4]]
        i = cmds.index(bios_disk(bad)[3])
        assert cmds[i + 1] == ("sh", f"umount {BOOT}")  # the failed disk's partition let go
        assert [c for c in cmds if c[0] == "sh" and good in c[1]] == [
            c for c in bios_disk(good) if c[0] == "sh" and good in c[1]]
        assert (box.fs(f"{good}1") / "boot/bzImage").exists()
        errors = [m for level, m in since.records() if level == ERROR]
        assert [m for m in errors if bad in m and "exit status 1" in m], errors
        assert not [m for m in errors if good in m], errors


def test_boot_partition_that_cannot_be_mounted(daemon):
    with checked_sandbox(appliance(1, mount=[Rule(regex="/dev/sda1", exit=32)]), daemon) as box:
        prepared(box, "/dev/sda")
        since = Since(box)
        p = install(box, package.system_package())
        assert (p["status"], p["message"]) == (
            -2, "init sdx1 fail, success disk list is empty ,error is mount sdx1 failed")
        assert p["error"] == {}
        mounts = [c for c in box.commands(since.journal()) if c == ("sh", f"mount /dev/sda1 {BOOT}")]
        assert len(mounts) == 5


def test_install_without_prepared_disks(fresh_box):
    fresh_box.exec_inside(["mkdir", "-p", CORE], check=True)  # the installer image has it
    fresh_box.write_file(PACKAGE, package.system_package())
    assert fresh_box.request("GET", "/disk/install").body == INSTALL_STARTED
    p = wait_progress(fresh_box, install_ended)
    assert p == {"status": -2, "percent": 86,
                 "message": "init sdx1 fail, success disk list is empty ,error is <nil>",
                 "error": None}


def test_second_install_has_no_package_any_more(daemon):
    with checked_sandbox(appliance(1), daemon) as box:
        prepared(box, "/dev/sda")
        assert install(box, package.system_package()) == done_record()
        time.sleep(5.5)  # the lock is held 5 s after the end
        since = Since(box)
        start_install(box)
        p = wait_progress(box, install_ended)
        assert (p["status"], p["percent"], p["message"]) == (
            -1, 60, "tar package error ,error is :exit status 2")
        assert since.calls()[0] == ("tar", ["-xf", PACKAGE, "-C", CORE, "--no-same-owner"])


def test_initialisation_waits_for_a_running_installation(daemon):
    tar = [Rule(prefix=("-xf", PACKAGE), hold="tar", action="real")]
    with checked_sandbox(appliance(1, tar=tar), daemon) as box:
        box.exec_inside(["mkdir", "-p", CORE], check=True)
        box.write_file(PACKAGE, package.system_package())
        assert box.request("GET", "/disk/install").body == INSTALL_STARTED
        box.wait_for(lambda: box.calls("tar"), "the held extraction")
        select(box, "/dev/sda")
        run, answer = in_background(lambda: box.request("GET", "/disk/initDisk"))
        box.wait_for(lambda: phase(box) == b"Disk operations are prohibited", "the waiting run")
        time.sleep(1.0)
        assert phase(box) == b"Disk operations are prohibited" and run.is_alive()
        assert not [c for c in box.calls("bash") if "parted" in c[1]]
        box.release("tar")
        run.join(90)
        assert answer["value"].body == b'{"code":true,"msg":"","data":true}\n'


# Each step of the boot loader installation failing on the one disk: (board, rules, package
# arguments, error text or, ending in a blank, its prefix, whether partition 1 was mounted
# when the step failed).
FAT_OUT = "mkfs.fat 4.2 (2021-01-31)\n"
BROKEN_GRUB = {"extra": {"boot/grub.bz2": b"BZh91AY&SY broken"}}
KERNEL_IN_THE_WAY = {"grub_extra": {"boot/bzImage/in-the-way": b""}}
GRUB_FAILURES = [
    (Board(uefi=True), {"mkfs.fat": [Rule(exit=1, stdout=FAT_OUT)]}, {},
     f"mkfs.fat -F32 failed,err is {FAT_OUT}exit status 1", False),
    (Board(uefi=True), {"fatlabel": [Rule(exit=1, stdout="no label\n")]}, {},
     "fatlabel failed,err is no label\nexit status 1", False),
    (Board(uefi=True), {"mount": [Rule(regex="sda1", exit=32)]}, {}, "mount sdx1 failed", False),
    (Board(uefi=True), {"grub-install": [Rule(exit=1)]}, {},
     "grub-install failed,err is exit status 1", True),
    (Board(uefi=True), {}, BROKEN_GRUB, "unzip grub.bz2 failed,err is exit status 2", True),
    (Board(uefi=True), {}, KERNEL_IN_THE_WAY, "copy kernel file failed,err is ", True),
    (Board(uefi=True), {"umount": [Rule(args=(BOOT,), exit=32)]}, {},
     "umount sdx1 failed,err is exit status 32", False),
    (Board(), {"mke2fs": [Rule(regex="sda1", exit=1)]}, {}, "exit status 1", False),
    (Board(), {"e2label": [Rule(exit=1)]}, {}, "exit status 1", False),
    (Board(), {"mount": [Rule(regex="sda1", exit=32)]}, {}, "mount sdx1 failed", False),
    (Board(), {"grub-install": [Rule(exit=1)]}, {}, "exit status 1", True),
    (Board(), {}, BROKEN_GRUB, "exit status 2", True),
    (Board(), {}, KERNEL_IN_THE_WAY, "copy kernel file failed,err is ", True),
    (Board(), {"umount": [Rule(args=(BOOT,), exit=32)]}, {}, "exit status 32", False),
]


GRUB_STEPS = [f"{'uefi' if b.uefi else 'bios'}-{step}" for b, step in zip(
    [f[0] for f in GRUB_FAILURES],
    ["mkfs", "label", "mount", "grub-install", "unzip", "kernel-copy", "umount"] * 2)]


@pytest.mark.parametrize("board,tools,pkg,error,mounted", GRUB_FAILURES, ids=GRUB_STEPS)
def test_failed_boot_loader_step(daemon, board, tools, pkg, error, mounted):
    with checked_sandbox(appliance(1, board, **tools), daemon) as box:
        prepared(box, "/dev/sda")
        since = Since(box)
        p = install(box, package.system_package(**pkg))
        prefix = "init sdx1 fail, success disk list is empty ,error is "
        assert (p["status"], p["percent"]) == (-2, 98)
        if error.endswith(" "):  # the text of a file error is the implementation's
            assert p["message"].startswith(prefix + error)
            assert len(p["message"]) > len(prefix + error)
        else:
            assert p["message"] == prefix + error
        cmds = box.commands(since.journal())
        head = head_commands() + [("sh", f"rm -rf {BOOT}/*")]
        assert cmds[:len(head)] == head
        disk = cmds[len(head):]
        if mounted:
            # the partition it mounted is let go, so that the next disk can use the mount point
            assert disk[-1] == ("sh", f"umount {BOOT}")
            assert BOOT not in box.mounts()
            disk = disk[:-1]
        per_disk = (uefi_disk if board.uefi else bios_disk)("/dev/sda")
        mount = ("sh", f"mount /dev/sda1 {BOOT}")
        if error == "mount sdx1 failed":  # five attempts, one after the other
            assert disk[-5:] == [mount] * 5
            disk = disk[:-4]
        assert disk == per_disk[:len(disk)] and disk
        errors = [m for level, m in since.records() if level == ERROR]
        assert [m for m in errors if "/dev/sda" in m], errors
        if pkg is BROKEN_GRUB:  # the real tar and bzip2 said why in their standard error
            assert [m for m in errors if re.search(r' error=\S.* stderr="[^"]*bzip2', m)], errors
