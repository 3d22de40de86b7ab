"""The fake /sys has the shapes the daemon's bay naming and enumeration parse: checked with the
daemon's own patterns against the resolved paths, as the daemon resolves them."""
import os
import re

import pytest

import sysfs
from machine import (Disk, Expander, Iscsi, Machine, Nvme, Pseudo, Sas, Sata, Usb, Virtio)

SATA_PORT = r"ata(\d+)/host\d+/target(\d+):(\d+)"
USB = r"usb\d+/(\d+).(\d+)"
SATA_KEY = r"(ata\d+)/host\d+/(target\d+:\d+:\d+)"
SAS_HOST = r"/.*host(\d+)/port-(\d+:\d+)/end_device-\d+:\d+"
EXPANDER = (r"/.*host\d+/port-\d+:\d+/expander-(\d+):(\d+)/port-\d+:\d+:\d+/"
            r"end_device-(\d+:\d+:\d+)")
EXPANDER_SORT = r"/.*/expander-(\d+:\d+)"
NVME_LETTER = r"nvme/nvme\d/sdz([a-z])"
NVME_PCI = r"/(\d{4}:\d{2}:\d{2}.\d)/nvme/"
NVME_KEY = r"/([^/]+)/nvme/"


def build(tmp_path, *disks):
    root = tmp_path / "sys"
    sysfs.build(Machine(disks=disks), root)
    return root


def resolved(root, name):
    return os.path.realpath(root / "block" / name)


def first_line(path):
    with open(path) as f:
        return f.readline().strip()


def test_sata_port_and_table_key(tmp_path):
    root = build(tmp_path, Disk("sda", Sata(3)))
    link = os.readlink(root / "block/sda")
    assert link == ("../devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/"
                    "block/sda")
    path = resolved(root, "sda")
    assert path.endswith("/block/sda")
    assert re.search(SATA_PORT, path).group(1) == "3"
    assert re.search(SATA_KEY, path).groups() == ("ata3", "target2:0:0")


@pytest.mark.parametrize("host,phy", [(0, 1), (0, 5), (1, 0)])
def test_sas_phy_file_sits_where_the_host_pattern_points(tmp_path, host, phy):
    root = build(tmp_path, Disk("sdb", Sas(host=host, phy=phy)))
    m = re.search(SAS_HOST, resolved(root, "sdb"))
    assert m.group(1) == str(host)
    phy_file = f"{m.group(0)}/sas_device/end_device-{m.group(2)}/phy_identifier"
    assert first_line(phy_file) == str(phy)


@pytest.mark.parametrize("expander,product", [((0, 0), "KX6060R000"), ((0, 1), "KX3030R000")])
def test_expander_product_and_phy_files(tmp_path, expander, product):
    root = build(tmp_path, Disk("sdc", Expander(host=0, phy=5, expander=expander,
                                                product_id=product)))
    path = resolved(root, "sdc")
    assert re.search(SAS_HOST, path) is None  # tried first: must not take expander disks
    m = re.search(EXPANDER, path)
    assert (int(m.group(1)), int(m.group(2))) == expander
    assert first_line(f"{m.group(0)}/sas_device/end_device-{m.group(3)}/phy_identifier") == "5"
    s = re.search(EXPANDER_SORT, path)
    assert first_line(f"{s.group(0)}/sas_expander/expander-{s.group(1)}/product_id") == product


def test_two_disks_behind_one_expander_share_it(tmp_path):
    root = build(tmp_path, Disk("sdc", Expander(host=0, phy=5)),
                 Disk("sdd", Expander(host=0, phy=6)))
    c, d = resolved(root, "sdc"), resolved(root, "sdd")
    assert re.search(EXPANDER_SORT, c).group(0) == re.search(EXPANDER_SORT, d).group(0)
    assert c != d


def test_nvme_below_its_controller(tmp_path):
    root = build(tmp_path, Disk("sdza", Nvme(pci="0000:03:00.0")),
                 Disk("sdzb", Nvme(pci="0000:3d:00.0", controller=1)))
    a, b = resolved(root, "sdza"), resolved(root, "sdzb")
    assert re.search(NVME_PCI, a).group(1) == "0000:03:00.0"
    assert re.search(NVME_PCI, b) is None  # not decimal: only the letter pattern applies
    assert re.search(NVME_LETTER, b).group(1) == "b"
    assert re.search(NVME_KEY, b).group(1) == "0000:3d:00.0"
    # smartctl's type test reads this link
    assert "nvme" in os.readlink(root / "block/sdza/device")


@pytest.mark.parametrize("attachment,word", [(Usb(), "usb"), (Iscsi(), "session")])
def test_left_out_attachments_show_in_the_link(tmp_path, attachment, word):
    root = build(tmp_path, Disk("sdg", attachment))
    assert word in os.readlink(root / "block/sdg")


@pytest.mark.parametrize("attachment,width", [(Sata(1), 16), (Sas(0, 0), 16), (Nvme(), 40)])
def test_model_is_padded_like_the_kernel_pads_it(tmp_path, attachment, width):
    root = build(tmp_path, Disk("sda", attachment, model="MODEL X"))
    text = (root / "block/sda/device/model").read_text()
    assert text == "MODEL X".ljust(width) + "\n"


def test_size_is_in_sectors(tmp_path):
    root = build(tmp_path, Disk("sda", Sata(1), size=4096))
    assert (root / "block/sda/size").read_text() == "8\n"


def test_pseudo_device_has_neither_device_link_nor_model(tmp_path):
    root = build(tmp_path, Disk("loop0", Pseudo(), model=None))
    assert os.readlink(root / "block/loop0") == "../devices/virtual/block/loop0"
    assert not os.path.lexists(root / "block/loop0/device")


def test_missing_model_and_overridden_files(tmp_path):
    root = build(tmp_path, Disk("sda", Sata(1), model=None, sysfs={"size": "12x\n"}),
                 Disk("md9", Pseudo(), model=None, sysfs={"md/sync_action": "resync\n"}))
    assert not (root / "block/sda/device/model").exists()
    assert (root / "block/sda/size").read_text() == "12x\n"
    assert (root / "block/md9/md/sync_action").read_text() == "resync\n"


def test_virtio_disk_matches_no_bay_pattern(tmp_path):
    root = build(tmp_path, Disk("sda", Virtio()))
    path = resolved(root, "sda")
    for pattern in (SATA_PORT, USB, SAS_HOST, EXPANDER, NVME_LETTER, NVME_PCI):
        assert re.search(pattern, path) is None, pattern
    link = os.readlink(root / "block/sda")
    assert "usb" not in link and "session" not in link  # listed, not left out
    assert (root / "block/sda/device/model").exists()


def test_machine_without_sys_block(tmp_path):
    root = tmp_path / "sys"
    sysfs.build(Machine(disks=(Disk("sda", Sata(1)),), block_dir=False), root)
    assert not (root / "block").exists()
    assert (root / Sata(1).device_path(Disk("sda", Sata(1))) / "size").exists()


def test_stacked_devices_are_linked_as_holders_and_slaves(tmp_path):
    from machine import Stacked
    root = tmp_path / "sys"
    m = Machine(disks=(Disk("sda", Sata(1)), Disk("sdb", Sata(2))),
                stacked=(Stacked("md127", on=("sda2", "sdb2")),
                         Stacked("dm-0", on=("md127",), dm_name="vg0-data", dm_uuid="LVM-x")))
    sysfs.build(m, root)
    assert "sda2" in os.listdir(root / "block/sda")
    assert first_line(root / "block/sda/sda2/partition") == "2"
    assert os.listdir(root / "block/sda/sda2/holders") == ["md127"]
    assert os.path.realpath(root / "block/sda/sda2/holders/md127") == os.path.realpath(
        root / "block/md127")
    assert sorted(os.listdir(root / "block/md127/slaves")) == ["sda2", "sdb2"]
    assert os.listdir(root / "block/md127/holders") == ["dm-0"]
    assert first_line(root / "block/dm-0/dm/name") == "vg0-data"
    assert first_line(root / "block/dm-0/dm/uuid") == "LVM-x"
    assert os.listdir(root / "block/sdb/sdb2/holders") == ["md127"]
