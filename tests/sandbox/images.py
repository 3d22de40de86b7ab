"""Disk images: sparse files of the disk's size, optionally carrying a partition table that
the real parted writes (on the image file, on the host, before start) and chosen first bytes."""
from __future__ import annotations

import os
import struct
import subprocess
from pathlib import Path

from machine import Disk, Raw, Table

PARTED = "parted"


def create(disk: Disk, path: Path) -> int:
    """Writes the image and returns how many partitions it carries."""
    with open(path, "wb") as f:
        f.truncate(disk.size)
    image = disk.image
    if isinstance(image, Table):
        cmd = [PARTED, "-s", str(path), "mklabel", image.label]
        for start, end in image.parts:
            cmd += ["mkpart", "primary", str(start), str(end)]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:  # parted says why, say an msdos table on a disk over 2 TiB
            raise ValueError(f"{disk.name}: {' '.join(cmd)}: {r.stderr.strip()}")
        if image.boot_code is not None:
            write_at(path, 0, image.boot_code)
        return len(image.parts)
    if isinstance(image, Raw):
        write_at(path, 0, image.data)
    return 0


def write_at(path: Path, offset: int, data: bytes) -> None:
    fd = os.open(path, os.O_WRONLY)  # no O_TRUNC: the rest of the image stays
    try:
        os.pwrite(fd, data, offset)
    finally:
        os.close(fd)


def read_at(path: Path, offset: int, length: int) -> bytes:
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


def gpt_entries(path: Path) -> list[tuple[int, int]]:
    """(first LBA, last LBA) of every entry of the image's GPT, read as the daemon reads it."""
    header = read_at(path, 512, 512)
    if header[:8] != b"EFI PART":
        raise ValueError(f"{path}: no GPT header")
    lba, count, size = struct.unpack_from("<QII", header, 72)
    raw = read_at(path, lba * 512, count * size)
    return [struct.unpack_from("<QQ", raw, i * size + 32) for i in range(count)]
