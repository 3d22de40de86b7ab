"""The preparation and installation tools of the simulated appliance, driven through bash by the
stand-in daemon: the real parted writes the images, arrays resync for a while, file systems are
directories that init mounts (so a mounted target cannot be removed), mdev makes the partition
nodes, grub-install leaves its files and boot code, and every shell line is journaled."""
import io
import os
import tarfile
import time
from pathlib import Path

import pytest

import images
import machine
import package
from machine import GB, Disk, Rule, Sata, installer_layout
from sandbox import Sandbox

HERE = Path(__file__).resolve().parent
STANDIN = HERE / "standin.py"
MB = 10**6

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces need root")


def sh(box, line):
    r = box.request("POST", "/sh", line).json()
    return r["stdout"], r["stderr"], r["status"]


def ok(box, line):
    out, err, status = sh(box, line)
    assert status == 0, (line, err)
    return out


@pytest.fixture(scope="module")
def box():
    m = machine.bios(2, sdb=Disk("sdb", Sata(2), size=40 * GB, image=installer_layout(8192)))
    with Sandbox(m.__class__(**{**m.__dict__, "resync": 1.5}), STANDIN) as b:
        yield b


def boundaries_mb(image):
    """(start, end) of each GPT entry in megabytes, rounded as parted rounds what it was given."""
    return [(round(first * 512 / MB), round((last + 1) * 512 / MB))
            for first, last in images.gpt_entries(image) if last]


def test_real_parted_writes_the_layout_onto_the_image(box):
    ok(box, "parted -s /dev/sda mktable gpt")
    for start, end in (("0%", "300"), ("300", "8492"), ("8492", "10540"), ("10540", "100%")):
        ok(box, f"parted -s /dev/sda mkpart primary {start} {end}")
    # 100% ends before the backup GPT, on the last whole MiB
    assert boundaries_mb(box.image("sda")) == [(1, 300), (300, 8492), (8492, 10540),
                                               (10540, 39999)]
    assert box.image("sda").stat().st_size == 40 * GB


def test_mdev_makes_the_nodes_of_new_partitions(box):
    ok(box, "parted -s /dev/sda mktable gpt && parted -s /dev/sda mkpart primary 0% 300")
    ok(box, "rm -f /dev/sda[0-9]*")
    assert ok(box, "ls /dev | grep '^sd'").split() == ["sda", "sdb", "sdb1", "sdb2", "sdb3",
                                                        "sdb4"]
    ok(box, "mdev -s")
    assert ok(box, "ls /dev | grep '^sd'").split() == ["sda", "sda1", "sdb", "sdb1", "sdb2",
                                                        "sdb3", "sdb4"]


def test_array_resyncs_for_a_while_then_reads_idle(box):
    out, err, status = sh(box, "mdadm -C /dev/md9 -l1 -n1 -NUZANCORE-X86-S64 /dev/sdb2 --force")
    assert status == 0
    assert ok(box, "cat /sys/block/md9/md/sync_action") == "resync\n"
    assert ok(box, "test -e /dev/md9 && echo node") == "node\n"
    deadline = time.monotonic() + 10
    while ok(box, "cat /sys/block/md9/md/sync_action") != "idle\n":
        assert time.monotonic() < deadline
        time.sleep(0.1)


@pytest.mark.parametrize("line,status,stderr", [
    ("mdadm -C /dev/md8 -l1 -n1 -NX /dev/sdc3 --force", 1,
     "mdadm: cannot open /dev/sdc3: No such file or directory\n"),
    ("mdadm --zero-superblock /dev/sdc1", 2,
     "mdadm: Couldn't open /dev/sdc1 for write - not zeroing\n"),
    ("mdadm --zero-superblock /dev/sdb1", 0, ""),
    ("mke2fs -t ext4 /dev/md7", 1,
     "mke2fs: No such file or directory while trying to determine filesystem size\n"),
    ("umount /mnt/nothing", 32, "umount: /mnt/nothing: not mounted.\n"),
    ("mount /dev/sdb4 /mnt/nowhere", 32, "mount: /mnt/nowhere: mount point does not exist.\n"),
    ("mkdir -p /mnt/x && mount /dev/sdb4 /mnt/x", 32,
     "mount: /mnt/x: wrong fs type, bad option, bad superblock on /dev/sdb4, missing codepage "
     "or helper program, or other error.\n"),
    ("/sbin/grub-install --root-directory=/mnt/x --force", 1,
     "grub-install: error: install device isn't specified.\n"),
])
def test_tools_fail_as_the_real_ones_do(box, line, status, stderr):
    assert sh(box, line)[1:] == (stderr, status)


def test_file_system_mounted_on_a_directory_holds_its_own_files(box):
    ok(box, "mke2fs -t ext4 /dev/sdb1 && e2label /dev/sdb1 UZANDISK && mkdir -p /mnt/bootparts")
    assert box.fs_state("/dev/sdb1") == {"type": "ext4", "label": "UZANDISK"}
    ok(box, "mount /dev/sdb1 /mnt/bootparts && echo k > /mnt/bootparts/kernel")
    assert box.mounts()["/mnt/bootparts"] == "/dev/sdb1"
    assert (box.fs("/dev/sdb1") / "kernel").read_text() == "k\n"
    # mounted, the directory cannot be removed (its files can), as on the appliance
    out, err, status = sh(box, "rm -rf /mnt/bootparts")
    assert status != 0 and "Device or resource busy" in err
    assert list(box.fs("/dev/sdb1").iterdir()) == []
    assert sh(box, "mount /dev/sdb1 /mnt/bootparts")[1:] == (
        "mount: /mnt/bootparts: /dev/sdb1 already mounted on /mnt/bootparts.\n", 32)
    ok(box, "umount /mnt/bootparts")
    assert "/mnt/bootparts" not in box.mounts()
    ok(box, "rm -rf /mnt/bootparts")


def test_umount_by_device(box):
    ok(box, "mkfs.fat -F32 /dev/sdb1 && fatlabel /dev/sdb1 UZANDISK && mkdir -p /mnt/y "
            "&& mount /dev/sdb1 /mnt/y")
    assert box.fs_state("/dev/sdb1") == {"type": "vfat", "label": "UZANDISK"}
    ok(box, "umount /dev/sdb1")
    assert "/mnt/y" not in box.mounts()


@pytest.mark.parametrize("line,label", [
    ("tune2fs -L \"\" /dev/sdb1", ""),
    ("dosfslabel /dev/sdb1 \"_\"", "_"),
])
def test_labels_are_cleared(box, line, label):
    ok(box, "e2label /dev/sdb1 UZANDISK")
    ok(box, line)
    assert box.fs_state("/dev/sdb1")["label"] == label


def test_grub_for_bios_writes_boot_code_and_keeps_the_table(box):
    ok(box, "mkdir -p /mnt/core/lib/grub/i386-pc /mnt/g")
    before = images.read_at(box.image("sdb"), 0, 4096)
    ok(box, '/sbin/grub-install --directory="/mnt/core/lib/grub/i386-pc" '
            '--root-directory="/mnt/g" "/dev/sdb" --force')
    after = images.read_at(box.image("sdb"), 0, 4096)
    code = machine.GRUB_BOOT_CODE
    assert after[:446] == code + bytes(446 - len(code))
    assert after[446:] == before[446:]
    assert ok(box, "cat /mnt/g/boot/grub/i386-pc/core.img") == "core image for /dev/sdb\n"


def test_grub_for_uefi_leaves_the_disk_alone(box):
    ok(box, "mkdir -p /mnt/core/lib/grub/x86_64-efi /mnt/e")
    before = images.read_at(box.image("sdb"), 0, 1 << 20)
    ok(box, '/sbin/grub-install --target=x86_64-efi --directory="/mnt/core/lib/grub/x86_64-efi" '
            '--efi-directory=/mnt/e --boot-directory="/mnt/e/boot" --bootloader-id=boot    '
            '"/dev/sdb" --force')
    assert images.read_at(box.image("sdb"), 0, 1 << 20) == before
    assert ok(box, "ls /mnt/e/EFI/boot /mnt/e/boot/grub/x86_64-efi").split() == [
        "/mnt/e/EFI/boot:", "grubx64.efi", "/mnt/e/boot/grub/x86_64-efi:", "core.img"]


def test_shell_lines_are_journaled_with_the_tools_they_ran(box):
    n = len(box.journal())
    line = 'dd if=/dev/sdb bs=512 count=1 | tar --version >/dev/null; echo "a\tb\\\\" >/dev/null'
    ok(box, line)
    ok(box, "mdadm -S /dev/md9")
    new = box.journal()[n:]
    assert box.commands(new) == [
        ("sh", line),
        ("sh", "mdadm -S /dev/md9"),
    ]
    tools = [(e["tool"], e.get("shell")) for e in new]
    assert tools[0] == ("bash", None) and sorted(tools[1:3]) == [("dd", True), ("tar", True)]
    assert tools[3:] == [("bash", None), ("mdadm", True)]


def test_rules_fail_a_tool_before_it_acts(box):
    box.set_tool_rules("mkfs.fat", [Rule(regex="sdb1", stdout="mkfs.fat 4.2\n",
                                         stderr="no\n", exit=1), Rule(action="mkfs")])
    try:
        ok(box, "mke2fs -t ext4 /dev/sdb1")
        assert sh(box, "mkfs.fat -F32 /dev/sdb1") == ("mkfs.fat 4.2\n", "no\n", 1)
        assert box.fs_state("/dev/sdb1")["type"] == "ext4"
    finally:
        box.set_tool_rules("mkfs.fat", [Rule(action="mkfs")])


def test_package_holds_the_installed_tree(box, tmp_path):
    data = package.system_package(kernel="vmlinuz+initrd", check_exit=3)
    box.write_file("/tmp/system.ins", data)
    ok(box, "mkdir -p /tmp/t && tar -xf /tmp/system.ins -C /tmp/t --no-same-owner")
    names = ok(box, "cd /tmp/t && find . -type f | sort").split()
    assert "./boot/vmlinuz" in names and "./boot/initrd.img" in names
    assert "./boot/bzImage" not in names
    assert sh(box, "/tmp/t/usr/sbin/CheckSystem")[2] == 3
    ok(box, "/tmp/t/usr/bin/spclabel -tag / /tmp/t")
    assert box.read_file(package.SPCLABEL_TRACE) == b"-tag / /tmp/t\n"
    ok(box, "mkdir -p /tmp/b && tar -xf /tmp/t/boot/grub.bz2 -C /tmp/b --no-same-owner")
    assert box.read_file("/tmp/b/grub/grub.cfg") == package.GRUB_CFG
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        assert {m.name for m in t.getmembers() if m.isfile()} == {n[2:] for n in names}
