"""POST /disk/selectDisk: only listed disks are stored, their names go to /tmp/updateDisk.txt,
and the GRUB boot code of exactly the listed disks that were not chosen is zeroed (bytes 0 to
445 of the disk, nothing else)."""
import json
from types import SimpleNamespace

import pytest

import images
from machine import (GRUB_BOOT_CODE, Block, Board, Disk, Dmi, Machine, Sata, Usb,
                     installer_layout, msdos)
from observe import Since, checked_sandbox, disk_status, envelope

BOOT_CODE = 446
HEAD = 1024 * 1024  # compared before and after: boot code, partition table, GPT
OK = envelope(True, "")

MACHINE = Machine(board=Board(dmi=Dmi("ZAN-N4")), disks=(
    Disk("sda", Sata(1), image=installer_layout(32768, boot_code=GRUB_BOOT_CODE)),  # chosen
    Disk("sdb", Sata(2), image=installer_layout(8192, boot_code=GRUB_BOOT_CODE)),  # not chosen
    Disk("sdc", Sata(3)),  # chosen, blank
    Disk("sdd", Sata(4), size=10**12, image=msdos(("1MiB", "100%"))),  # not chosen, no GRUB
    Disk("sdg", Usb(), image=installer_layout(8192, boot_code=GRUB_BOOT_CODE)),  # not listed
))
SDA = disk_status("HDD1", "WDC WD40EFRX-68N32N0", 4000 * 10**9, "/dev/sda")
SDC = disk_status("HDD3", "WDC WD40EFRX-68N32N0", 4000 * 10**9, "/dev/sdc")
# Entries that name no listed disk: a USB disk and a path that reaches sdb only when resolved.
SDG = disk_status("USB Disk_sdg", "Ultra Fit", 32 * 10**9, "/dev/sdg")
SDB_AROUND = disk_status("HDD2", "WDC WD40EFRX-68N32N0", 4000 * 10**9, "/dev/../dev/sdb")


def select(box, disks):
    return box.request("POST", "/disk/selectDisk", json.dumps({"diskList": disks}),
                       {"Content-Type": "application/json"})


def heads(box, machine):
    return {d.name: images.read_at(box.image(d.name), 0, HEAD) for d in machine.disks}


@pytest.fixture(scope="module")
def selected(daemon):
    """One selection and what it left: the answer, the tool calls, the image heads before and
    after."""
    with checked_sandbox(MACHINE, daemon) as b:
        before, since = heads(b, MACHINE), Since(b)
        answer = select(b, [SDA, SDG, SDC, SDB_AROUND])
        yield SimpleNamespace(box=b, answer=answer, calls=since.journal(), before=before,
                              after=heads(b, MACHINE))


def test_selection_is_accepted(selected):
    assert selected.answer.body == OK


def test_only_listed_disks_are_stored(selected):
    r = selected.box.request("GET", "/disk/checkDiskPartition")
    assert r.body == envelope(True, "", {"diskList": [dict(SDA, detectedCoreSize=32768), SDC]})


def test_names_of_the_stored_disks_are_written_one_after_another(selected):
    assert selected.box.read_file("/tmp/updateDisk.txt") == b"HDD1HDD3"


def test_only_unchosen_listed_disks_are_read_and_only_grub_is_cleared(selected):
    zero = {"tool": "dd", "argv": ["if=/dev/zero", "of=/dev/sdb", "bs=1", "count=446"],
            "cwd": "/"}
    assert selected.calls == [
        {"tool": "dd", "argv": ["if=/dev/sdb", "bs=512", "count=1"], "cwd": "/"}, zero,
        {"tool": "dd", "argv": ["if=/dev/sdd", "bs=512", "count=1"], "cwd": "/"},
    ]


@pytest.mark.parametrize("disk", ["sda", "sdc", "sdd", "sdg"])
def test_other_disks_keep_every_byte(selected, disk):
    assert selected.after[disk] == selected.before[disk]


def test_unchosen_disk_loses_only_its_boot_code(selected):
    before, after = selected.before["sdb"], selected.after["sdb"]
    assert b"GRUB" in before[:BOOT_CODE]
    assert after == bytes(BOOT_CODE) + before[BOOT_CODE:]


# Two disks of one bay name: a board row whose key occurs in both paths without naming either
# target element makes both HDD0. The unchosen one is told apart by its path.
SAME_NAME = Machine(board=Board(dmi=Dmi("ZAN-N4"), blocks=(Block("N4", "target", 0, 9),)),
                    disks=(Disk("sda", Sata(1), image=installer_layout(32768, GRUB_BOOT_CODE)),
                           Disk("sdb", Sata(2), image=installer_layout(32768, GRUB_BOOT_CODE))))


def test_unchosen_disk_with_the_chosen_disks_name_is_cleared(daemon):
    with checked_sandbox(SAME_NAME, daemon) as b:
        listed = b.request("GET", "/disk/diskList").json()["data"]
        assert [(d["name"], d["path"]) for d in listed] == [("HDD0", "/dev/sda"),
                                                            ("HDD0", "/dev/sdb")]
        before, since = heads(b, SAME_NAME), Since(b)
        assert select(b, [listed[0]]).body == OK
        assert since.calls() == [("dd", ["if=/dev/sdb", "bs=512", "count=1"]),
                                 ("dd", ["if=/dev/zero", "of=/dev/sdb", "bs=1", "count=446"])]
        after = heads(b, SAME_NAME)
    assert after["sda"] == before["sda"]
    assert after["sdb"] == bytes(BOOT_CODE) + before["sdb"][BOOT_CODE:]


def test_a_disk_sent_twice_is_stored_once(daemon):
    # Stored twice, one disk would be partitioned by two threads at once and join each array twice.
    with checked_sandbox(MACHINE, daemon) as b:
        assert select(b, [SDC, SDA, dict(SDC, name="again")]).body == OK
        r = b.request("GET", "/disk/checkDiskPartition")
        assert r.body == envelope(True, "", {"diskList": [SDC, dict(SDA, detectedCoreSize=32768)]})
        assert b.read_file("/tmp/updateDisk.txt") == b"HDD3HDD1"
