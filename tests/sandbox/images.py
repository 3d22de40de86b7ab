"""Disk images: sparse files of the disk's size, optionally carrying a partition table that
the real parted writes (on the image file, on the host, before start) and chosen first bytes."""
from __future__ import annotations

import os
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
        subprocess.run(cmd, check=True, capture_output=True)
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
