"""GET /disk/initDisk on disks from an earlier life: what the kernel still has assembled or open
on a chosen disk is released from the top down before the disk is written, or the run stops
naming the bay and what holds it with nothing written; the arrays on the marked partitions of a
disk not chosen stop before their marks are cleared; old signatures at the ends of the disk and
where the new partitions meet are gone."""
import hashlib

import machine
import images
from machine import GB, INSTALLED_MARKS, Disk, Machine, Sata, Stacked, installer_layout
from observe import ERROR, Since, checked_sandbox, envelope
from road import RUN_DONE, check, init, of_disk, phase, select

# Every test makes its own sandbox: they may run on any worker (see tests/conftest.py).
SPREAD = True

MiB = 1 << 20


def reused(stacked, **disks) -> Machine:
    m = machine.bios(3, **disks)
    return Machine(disks=m.disks, journal_shell=True, stacked=tuple(stacked))


def digest(path) -> str:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read(8 * MiB)).hexdigest()


# A volume group active on a foreign array of partitions of both chosen disks: the sandbox has no
# device-mapper control device, so the mapping cannot be removed, as one still open cannot.
GROUP_ON_ARRAY = (
    Stacked("md127", on=("sda2", "sdb2")),
    Stacked("dm-0", on=("md127",), dm_name="vg0-data", dm_uuid="LVM-Xq3kzA1b"),
)
OLD_TABLE = installer_layout(8192)


def test_a_holder_that_stays_stops_the_run_before_anything_is_written(daemon):
    disks = {d: Disk(d, Sata(i + 1), size=40 * GB, image=OLD_TABLE) for i, d in
             enumerate(("sda", "sdb"))}
    with checked_sandbox(reused(GROUP_ON_ARRAY, **disks), daemon) as box:
        select(box, "/dev/sda", "/dev/sdb")
        check(box)
        before = {d: digest(box.image(d)) for d in ("sda", "sdb")}
        since = Since(box)
        said = ("HDD1 is in use by the volume group vg0; "
                "HDD2 is in use by the volume group vg0")
        assert init(box).body == envelope(False, said, False)
        assert phase(box) == b"InitDisk-PartitionDisk"
        cmds = box.commands(since.journal())
        # The array was tried (it is held), and nothing wrote either disk.
        assert ("sh", "mdadm -S /dev/md127") in cmds
        for path in ("/dev/sda", "/dev/sdb"):
            assert [c for c in cmds if of_disk(c, path)] == [], path
        assert {d: digest(box.image(d)) for d in ("sda", "sdb")} == before
        errors = [m for p, m in since.records() if p == ERROR]
        assert [e for e in errors if "HDD1 is in use by the volume group vg0" in e
                and "/dev/sda" in e], errors
        assert [e for e in errors if "HDD2 is in use by the volume group vg0" in e
                and "/dev/sdb" in e], errors
        # The failure is reported once; the page may then try again, with the same outcome.
        assert init(box).body == envelope(False, said, True)
        assert init(box).body == envelope(False, said, False)


def test_old_arrays_on_a_chosen_disk_are_stopped_from_the_top_before_it_is_written(daemon):
    # An array of the chosen sda and the unchosen sdc, with a second array built on it: the stop
    # of every array by name tries md125 while md127 still holds it, so only the release from
    # the top down leaves the disk free.
    stacked = (Stacked("md125", on=("sda2", "sdc2")), Stacked("md127", on=("md125",)))
    disks = {d: Disk(d, Sata(i + 1), size=40 * GB, image=OLD_TABLE) for i, d in
             enumerate(("sda", "sdb", "sdc"))}
    with checked_sandbox(reused(stacked, **disks), daemon) as box:
        select(box, "/dev/sda")
        check(box)
        since = Since(box)
        assert init(box).body == RUN_DONE
        cmds = box.commands(since.journal())
        stops = [i for i, c in enumerate(cmds) if c == ("sh", "mdadm -S /dev/md125")]
        first_write = cmds.index(("sh", "dd if=/dev/zero of=/dev/sda bs=1024 count=1"))
        assert len(stops) == 2 and stops[-1] < first_write
        assert box.read_file("/sys/block/md125/size") is None
        assert box.read_file("/sys/block/md127/size") is None
        for part in ("sda/sda2", "sdc/sdc2"):
            assert box.exec_inside(["ls", f"/sys/block/{part}/holders"],
                                   check=True).stdout == b"", part


def test_the_arrays_of_an_unchosen_installation_stop_before_its_marks_are_cleared(daemon):
    # The earlier installation on sdc, its core and swap arrays assembled, its user array too.
    stacked = (Stacked("md125", on=("sdc4",)), Stacked("md126", on=("sdc3",)),
               Stacked("md127", on=("sdc2",)))
    old = Disk("sdc", Sata(3), size=40 * GB, image=OLD_TABLE, marks=INSTALLED_MARKS)
    with checked_sandbox(reused(stacked, sdc=old), daemon) as box:
        select(box, "/dev/sda")
        check(box)
        since = Since(box)
        assert init(box).body == RUN_DONE
        cmds = box.commands(since.journal())
        for array, part in (("md127", "/dev/sdc2"), ("md126", "/dev/sdc3")):
            stop = cmds.index(("sh", f"mdadm -S /dev/{array}"))
            assert stop < cmds.index(("sh", f"mdadm --zero-superblock {part}")), array
        assert not [c for c in cmds if "sdc4" in repr(c)]
        out = box.daemon_stdout()
        assert "clear disk sdx2 label error" not in out and "clear disk sdx3 label error" not in out


def test_old_signatures_at_the_ends_and_where_partitions_meet_are_gone(daemon):
    with checked_sandbox(machine.bios(1), daemon) as box:
        image = box.image("sda")
        size = 40 * GB
        # An old 0.90 superblock where it lives on a disk of this size (the last 64 KiB block
        # below the end on a 64 KiB boundary), an old 1.2 superblock at 4 KiB, and junk around
        # every place where the new partitions will meet.
        sectors = size // 512
        sb090 = ((sectors & ~127) - 128) * 512
        images.write_at(image, sb090, b"\xfc\x4e\x2b\xa9" + b"\xee" * 4092)
        images.write_at(image, 4096, b"\xfc\x4e\x2b\xa9" + b"\xee" * 252)
        for mb in (300, 33068, 35116):
            images.write_at(image, mb * 10**6 - 7 * MiB, b"\xee" * 14 * MiB)
        select(box, "/dev/sda")
        check(box)
        assert init(box).body == RUN_DONE
        assert images.read_at(image, sb090, 4096) == bytes(4096)
        assert images.read_at(image, 4096, 256) == bytes(256)
        # Each new partition begins and ends on 6 MiB of zeros, wherever parted put it.
        entries = [(a, b) for a, b in images.gpt_entries(image) if b]
        assert len(entries) == 4
        for first, last in entries:
            assert images.read_at(image, first * 512, 6 * MiB) == bytes(6 * MiB), first
            end = (last + 1) * 512
            assert images.read_at(image, end - 6 * MiB, 6 * MiB) == bytes(6 * MiB), last
