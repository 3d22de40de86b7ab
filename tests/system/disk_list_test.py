"""GET /disk/diskList: which disks an appliance lists, under which bay names, in which order,
with which model text, capacity and core size; how the board's table and DMI name change the
names; and the lists that fail as a whole."""
import pytest

import images
from machine import (Block, Board, Disk, Dmi, Expander, Iscsi, Machine, Nvme, Pseudo, Sas, Sata,
                     Usb, Virtio, installer_layout)
from observe import INFO, WARNING, Since, checked_sandbox, disk_status, envelope

TB4, TB8, TB12, TB16 = 4000787030016, 8001563222016, 12000138625024, 16000900661248
TB1 = 1000204886016

# Every attachment kind the appliances have, and what the daemon leaves out. The board "ZAN-X6"
# is the model X6 to the table; its one row names the NVMe controller at 0000:03:00.0.
MIXED = Machine(
    board=Board(dmi=Dmi("ZAN-X6"), blocks=(
        Block("X6", "0000:03:00.0", 1, 2), Block("Expander24", "5", 0, 7),
        Block("Expander", "5", 0, 3))),
    disks=(
        Disk("sda", Sata(1), "WDC WD40EFRX-68N32N0", TB4, installer_layout(8192)),
        Disk("sdaa", Sata(3), "ST4000VN008-2DR166", TB4, installer_layout(32768)),
        Disk("sdb", Sas(host=0, phy=1), "HUS726T4TALS200", TB4),
        Disk("sdc", Sas(host=0, phy=5), "HUH721212AL5200", TB12),
        Disk("sdd", Sas(host=1, phy=0), "ST12000NM002G", TB12),
        Disk("sde", Expander(host=0, phy=5), "ST8000NM000A", TB8),
        Disk("sdf", Expander(host=0, phy=6), "ST8000NM000A", TB8),
        Disk("sdh", Expander(host=0, phy=5, expander=(0, 1), product_id="KX3030R000"),
             "ST16000NM001G", TB16),
        Disk("sdi", Usb(), "Ultra Fit", 32 * 10**9),
        Disk("sdj", Iscsi(), "VIRTUAL-DISK", 10**12),
        Disk("sdk", Sata(5), "ASMT109x- Config", 10**9),
        Disk("sdl", Sata(6), None, TB4),
        Disk("sdza", Nvme(pci="0000:3d:00.0", controller=1), "Samsung SSD 980 1TB", TB1),
        Disk("sdzb", Nvme(pci="0000:03:00.0", controller=0), "WD Blue SN570 1TB", TB1),
        Disk("loop0", Pseudo(), None), Disk("md9", Pseudo(), None),
        Disk("zram0", Pseudo(), None), Disk("nvme0n1", Pseudo(), None),
    ))
MIXED_LIST = [
    ("HDD1", "sda", 8192), ("HDD3", "sdaa", 32768), ("HDD11", "sdb", 0), ("HDD15", "sdc", 0),
    ("HDD20", "sdd", 0), ("E1-HDD7", "sde", 0), ("E1-HDD0", "sdf", 0), ("E2-HDD3", "sdh", 0),
    ("NVMe Disk_sdza", "sdza", 0), ("NVMe Disk 2", "sdzb", 0),
]


def listed(box):
    r = box.request("GET", "/disk/diskList")
    assert r.status == 200
    return r


def names(box):
    return [(d["path"], d["name"]) for d in listed(box).json()["data"]]


@pytest.fixture(scope="module")
def mixed(daemon):
    with checked_sandbox(MIXED, daemon) as b:
        since = Since(b)
        yield b, listed(b), since.calls(), since.records()


def test_mixed_machine_lists_its_internal_disks_by_bay(mixed):
    _, answer, _, _ = mixed
    disks = {d.name: d for d in MIXED.disks}
    assert answer.body == envelope(True, "", [
        disk_status(name, disks[n].model, disks[n].size, f"/dev/{n}", detected=core)
        for name, n, core in MIXED_LIST])


def test_listing_runs_no_tool(mixed):
    _, _, calls, _ = mixed
    assert calls == []


def test_core_size_of_each_disk_is_logged_from_its_gpt(mixed):
    box, _, _, logged = mixed
    expected = []
    for _, n, core in MIXED_LIST:
        if core:
            first, last = images.gpt_entries(box.image(n))[1]
            expected.append((INFO, f"[detectExistingCoreSize] detected partition2 disk=/dev/{n} "
                                   f"part2MB={core} startSector={first} endSector={last}"))
        else:
            expected.append((WARNING, f"[detectExistingCoreSize] too few GPT entries "
                                      f"disk=/dev/{n} numEntries=0"))
    assert logged == expected


def test_list_is_read_afresh(mixed):
    box, _, _, _ = mixed
    size = box.sys_path("block/sdb/size")
    old = size.read_text()
    size.write_text("8\n")
    try:
        assert listed(box).json()["data"][2]["capacity"] == "4096"
    finally:
        size.write_text(old)


# One board "ZAN-N4" (the model N4 to the table) whose rows change from case to case: the
# daemon opens the table for every lookup.
TABLE = Machine(board=Board(dmi=Dmi("ZAN-N4")), disks=(
    Disk("sda", Sata(1)), Disk("sdc", Sata(3)), Disk("sde", Expander(host=0, phy=5)),
    Disk("sdza", Nvme(pci="0000:03:00.0"))))
PATHS = ["/dev/sda", "/dev/sdc", "/dev/sde", "/dev/sdza"]
BY_PATTERN = ["HDD1", "HDD3", "E1-HDD0", "NVMe Disk_sdza"]


@pytest.fixture(scope="module")
def table(daemon):
    with checked_sandbox(TABLE, daemon) as b:
        yield b


@pytest.mark.parametrize("rows,expected", [
    ((), BY_PATTERN),
    ((Block("N4", "target2:0:0", 0, 5),), ["HDD1", "HDD5", "E1-HDD0", "NVMe Disk_sdza"]),
    # an NVMe row on a SATA path is not the disk's
    ((Block("N4", "target2:0:0", 1, 5),), BY_PATTERN),
    # a key that occurs in the paths without being equal to the target element: bay 0
    ((Block("N4", "target", 0, 5),), ["HDD0", "HDD0", "E1-HDD0", "NVMe Disk_sdza"]),
    # x86 boards look up the target element, not the ata element
    ((Block("N4", "ata3", 0, 6),), ["HDD1", "HDD0", "E1-HDD0", "NVMe Disk_sdza"]),
    # rows under the whole product name are not the board's
    ((Block("ZAN-N4", "target2:0:0", 0, 5),), BY_PATTERN),
    ((Block("N4", "0000:03:00.0", 1, 2),), ["HDD1", "HDD3", "E1-HDD0", "NVMe Disk 2"]),
    ((Block("N4", "0000:03:00.0", 0, 2),), BY_PATTERN),
    ((Block("Expander24", "5", 0, 7),), ["HDD1", "HDD3", "E1-HDD7", "NVMe Disk_sdza"]),
    # a 24-port expander reads only the Expander24 rows
    ((Block("Expander", "5", 0, 7),), BY_PATTERN),
    ((Block("Expander24", "6", 0, 7), Block("Expander24", "5", 0, 8)),
     ["HDD1", "HDD3", "E1-HDD8", "NVMe Disk_sdza"]),
])
def test_board_table_names_the_bays(table, rows, expected):
    table.set_blocks(rows)
    assert names(table) == list(zip(PATHS, expected))


def test_expander_disk_without_block_db_fails_the_list(table):
    table.set_blocks(None)
    r = listed(table)
    assert r.body == envelope(False, "read slot error,err:unable to open database file: "
                                     "no such file or directory")


ARM_CMDLINE = ("console=ttyS0,460800 root=/dev/ram0 mtdparts=RtkSFC:4096k(boot),"
               "60416k(system) quiet")
BOARD_DISKS = (Disk("sda", Sata(1)), Disk("sdc", Sata(3)), Disk("sdza", Nvme()))


@pytest.mark.parametrize("board,expected", [
    # the ARM 1296 boards key their rows by the ata element, never by the target element
    (Board(dmi=Dmi("ZAN-1296"), cmdline=ARM_CMDLINE, blocks=(
        Block("1296", "ata1", 0, 4), Block("1296", "target2:0:0", 0, 9))),
     ["HDD4", "HDD0", "NVMe Disk_sdza"]),
    (Board(dmi=Dmi("40WQXN5CTO1WW"), blocks=(Block("RKD-P5505", "target2:0:0", 0, 5),)),
     ["HDD1", "HDD5", "NVMe Disk_sdza"]),
    # a product name without "-" is no model: no row applies, whatever its model text
    (Board(dmi=Dmi("ZANN4"), blocks=(Block("", "target2:0:0", 0, 5),
                                     Block("ZANN4", "target2:0:0", 0, 6),
                                     Block("---", "target2:0:0", 0, 7))),
     ["HDD1", "HDD3", "NVMe Disk_sdza"]),
    (Board(dmi=None, blocks=(Block("", "target2:0:0", 0, 5),)),
     ["HDD1", "HDD3", "NVMe Disk_sdza"]),
    (Board(dmi=Dmi("ZAN-N4"), blocks=None), ["HDD1", "HDD3", "NVMe Disk_sdza"]),
], ids=["arm-1296", "40WQXN5", "name-without-dash", "no-dmidecode", "no-block-db"])
def test_board_model_decides_which_rows_apply(daemon, board, expected):
    with checked_sandbox(Machine(disks=BOARD_DISKS, board=board), daemon) as b:
        assert names(b) == list(zip(["/dev/sda", "/dev/sdc", "/dev/sdza"], expected))


@pytest.mark.parametrize("m,msg", [
    (Machine(disks=(Disk("sda", Sata(1)), Disk("sdb", Virtio()))),
     "read slot error,err:not support current device"),
    (Machine(disks=(Disk("sda", Sata(1)),), block_dir=False), "sysblock not exists"),
], ids=["unknown-attachment", "no-sys-block"])
def test_list_fails_as_a_whole(daemon, m, msg):
    with checked_sandbox(m, daemon) as b:
        assert listed(b).body == envelope(False, msg)
