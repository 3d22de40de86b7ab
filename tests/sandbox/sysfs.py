"""Builds the fake /sys of a machine in a directory: the shapes the daemon reads, nothing more.

For every disk: /sys/block/<name> as a relative link into /sys/devices (as the kernel makes
it; none on a machine without /sys/block), the disk's directory with "size" in 512-byte
sectors, a "device" link to the SCSI device (or the NVMe controller) that holds "model", padded
with blanks as the kernel pads it, plus the attachment's own attribute files (SAS
phy_identifier, expander product_id).
"""
from __future__ import annotations

import os
from pathlib import Path

from machine import SECTOR, Disk, Machine, Nvme, Pseudo, Stacked

SCSI_MODEL_WIDTH = 16  # the INQUIRY product field
NVME_MODEL_WIDTH = 40  # the identify-controller model field


def build(machine: Machine, root: Path) -> None:
    if machine.block_dir:
        (root / "block").mkdir(parents=True)
    (root / "devices/virtual/block").mkdir(parents=True)
    if machine.board.uefi:
        (root / "firmware/efi/efivars").mkdir(parents=True)
    for disk in machine.disks:
        add_disk(root, disk, machine.block_dir)
    for stacked in machine.stacked:
        add_stacked(root, machine, stacked)


def add_disk(root: Path, disk: Disk, block_dir: bool = True) -> None:
    rel = disk.attachment.device_path(disk)
    dev = root / rel
    dev.mkdir(parents=True)
    _write(dev / "size", f"{disk.size // SECTOR}\n")
    if block_dir:
        os.symlink(f"../{rel}", root / "block" / disk.name)

    link = _device_link(disk, dev)
    if link is not None:
        os.symlink(link, dev / "device")
        if disk.model is not None:
            width = NVME_MODEL_WIDTH if disk.is_nvme else SCSI_MODEL_WIDTH
            _write((dev / link).resolve() / "model", f"{disk.model:<{width}}\n")

    extra = getattr(disk.attachment, "extra_files", None)
    for path, text in (extra(disk) if extra else {}).items():
        _write(root / path, text)
    for path, text in disk.sysfs.items():
        if text is None:
            (dev / path).unlink(missing_ok=True)
        else:
            _write(dev / path, text)


def _device_dir(root: Path, machine: Machine, name: str) -> Path:
    """The sysfs directory of a disk, of a partition of one (made here with its "partition"
    file) or of a stacked device."""
    for disk in machine.disks:
        dev = root / disk.attachment.device_path(disk)
        if name == disk.name:
            return dev
        if name.startswith(disk.name) and name[len(disk.name):].isdigit():
            part = dev / name
            if not part.exists():
                part.mkdir()
                _write(part / "partition", name[len(disk.name):] + "\n")
                (part / "holders").mkdir()
            return part
    return root / "devices/virtual/block" / name


def add_stacked(root: Path, machine: Machine, stacked: Stacked) -> None:
    """The device in /sys/block, named in the holders directory of each device it is built on
    and naming them in its slaves directory, as the kernel links them."""
    dev = root / "devices/virtual/block" / stacked.name
    for d in ("holders", "slaves"):
        (dev / d).mkdir(parents=True, exist_ok=True)
    _write(dev / "size", f"{stacked.sectors}\n")
    if stacked.dm_name is not None:
        _write(dev / "dm/name", stacked.dm_name + "\n")
        _write(dev / "dm/uuid", stacked.dm_uuid + "\n")
    else:
        (dev / "md").mkdir(exist_ok=True)
    os.symlink(f"../devices/virtual/block/{stacked.name}", root / "block" / stacked.name)
    for under in stacked.on:
        below = _device_dir(root, machine, under)
        (below / "holders").mkdir(exist_ok=True)
        os.symlink(os.path.relpath(dev, below / "holders"), below / "holders" / stacked.name)
        os.symlink(os.path.relpath(below, dev / "slaves"), dev / "slaves" / under)


def _device_link(disk: Disk, dev: Path) -> str | None:
    if isinstance(disk.attachment, Pseudo):
        return None
    if isinstance(disk.attachment, Nvme):
        return f"../../{dev.parent.name}"  # the controller, nvme<N>
    return f"../../../{dev.parent.parent.name}"  # the SCSI device <host>:0:<target>:0


def _write(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
