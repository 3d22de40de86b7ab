"""Disk images carry what real tools wrote: a GPT whose partition 2 has the core size the
daemon's detector classifies, boot code with or without GRUB, and the disk's full size."""
import pytest

import images
from machine import GB, GRUB_BOOT_CODE, Disk, Raw, Sata, gpt, installer_layout, msdos


def part_mb(entry):
    first, last = entry
    return (last - first + 1) * 512 // 1000000


@pytest.mark.parametrize("core", [8192, 32768])
def test_installer_layout_partition2_has_the_core_size(tmp_path, core):
    path = tmp_path / "sda"
    n = images.create(Disk("sda", Sata(1), size=40 * GB, image=installer_layout(core)), path)
    assert n == 4
    entries = images.gpt_entries(path)
    assert part_mb(entries[1]) == core  # parted places it exactly, as on the appliance
    assert path.stat().st_size == 40 * GB
    assert path.stat().st_blocks * 512 < 10 * 1024 * 1024  # sparse


def test_boot_code_lands_in_sector_0_and_keeps_the_table(tmp_path):
    path = tmp_path / "sda"
    images.create(Disk("sda", Sata(1), size=GB,
                       image=gpt(("0%", 300), (300, "100%"), boot_code=GRUB_BOOT_CODE)), path)
    sector0 = images.read_at(path, 0, 512)
    assert b"GRUB" in sector0[:446]
    assert sector0[510:512] == b"\x55\xaa"  # protective MBR signature kept
    assert len(images.gpt_entries(path)) == 128


def test_msdos_table_has_no_gpt(tmp_path):
    path = tmp_path / "sda"
    assert images.create(Disk("sda", Sata(1), size=GB, image=msdos(("1MiB", "100%"))), path) == 1
    assert images.read_at(path, 512, 8) != b"EFI PART"
    assert images.read_at(path, 510, 2) == b"\x55\xaa"


@pytest.mark.parametrize("image,sector0", [
    (None, bytes(512)),
    (Raw(b"GRUB"), b"GRUB" + bytes(508)),
])
def test_blank_and_raw_images(tmp_path, image, sector0):
    path = tmp_path / "sdb"
    assert images.create(Disk("sdb", Sata(2), size=GB, image=image), path) == 0
    assert images.read_at(path, 0, 512) == sector0
    assert path.stat().st_size == GB
