"""Reads what the host checks on a raw disk image after a guest has used it: the GPT's
partitions, a partition's digest, the digest of the whole content, the boot code of the first
sector, md superblock names and file-system labels. Only reads; a disk image is never written
here."""
from __future__ import annotations

import hashlib
import os
import struct
from dataclasses import dataclass
from pathlib import Path

SECTOR = 512
MD_MAGIC = 0xA92B4EFC
MD_SB_OFFSET = 4096  # metadata 1.2: 4 KiB from the start of the member
EXT_SB_OFFSET = 1024
EXT_MAGIC = 0xEF53
BOOT_CODE = 446


@dataclass(frozen=True)
class Partition:
    number: int
    first_lba: int
    last_lba: int

    @property
    def offset(self) -> int:
        return self.first_lba * SECTOR

    @property
    def size(self) -> int:
        return (self.last_lba - self.first_lba + 1) * SECTOR


def read_at(image: Path, offset: int, size: int) -> bytes:
    with open(image, "rb") as f:
        f.seek(offset)
        return f.read(size)


def partitions(image: Path) -> list[Partition]:
    """The used entries of the primary GPT, in entry order (numbered from 1)."""
    header = read_at(image, SECTOR, 92)
    if header[:8] != b"EFI PART":
        return []
    entries_lba, count, size = struct.unpack_from("<QII", header, 72)
    table = read_at(image, entries_lba * SECTOR, count * size)
    found = []
    for i in range(count):
        e = table[i * size:(i + 1) * size]
        if e[:16] == bytes(16):
            continue
        first, last = struct.unpack_from("<QQ", e, 32)
        found.append(Partition(i + 1, first, last))
    return found


def partition(image: Path, number: int) -> Partition:
    for p in partitions(image):
        if p.number == number:
            return p
    raise AssertionError(f"{image.name} has no partition {number}: {partitions(image)}")


def gpt_bytes(image: Path) -> bytes:
    """The primary GPT: its header sector and the 32 sectors of entries after it."""
    return read_at(image, SECTOR, 33 * SECTOR)


def digest(image: Path, p: Partition) -> str:
    h = hashlib.sha256()
    with open(image, "rb") as f:
        f.seek(p.offset)
        left = p.size
        while left:
            chunk = f.read(min(left, 1 << 20))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
    return h.hexdigest()


CONTENT_BLOCK = 1 << 20


def content_digest(image: Path) -> str:
    """The digest of the image's content read as the guest reads it: holes and zero blocks
    alike count as zeros, so only a changed byte changes it, never the way QEMU stored it. The
    data areas of a sparse image are found with SEEK_DATA, so a 12 GB image with a few written
    regions takes a moment."""
    h = hashlib.sha256()
    zero = bytes(CONTENT_BLOCK)
    with open(image, "rb") as f:
        end = os.fstat(f.fileno()).st_size
        pos = 0
        while pos < end:
            try:
                data = os.lseek(f.fileno(), pos, os.SEEK_DATA)
            except OSError:  # no data after pos
                break
            hole = os.lseek(f.fileno(), data, os.SEEK_HOLE)
            block = data - data % CONTENT_BLOCK
            f.seek(block)
            while block < hole:
                chunk = f.read(CONTENT_BLOCK)
                if chunk != zero[:len(chunk)]:
                    h.update(block.to_bytes(8, "little") + chunk)
                block += CONTENT_BLOCK
            pos = block
    return h.hexdigest()


def boot_code(image: Path) -> bytes:
    return read_at(image, 0, BOOT_CODE)


def md_name(image: Path, p: Partition) -> str | None:
    """The array name in the member's 1.2 superblock, None when there is none."""
    sb = read_at(image, p.offset + MD_SB_OFFSET, 64)
    if len(sb) < 64 or struct.unpack_from("<I", sb, 0)[0] != MD_MAGIC:
        return None
    return sb[32:64].rstrip(b"\0").decode(errors="replace")


def ext_label(image: Path, p: Partition) -> str | None:
    """The volume name of an ext2/3/4 file system, None when there is none."""
    sb = read_at(image, p.offset + EXT_SB_OFFSET, 136)
    if struct.unpack_from("<H", sb, 56)[0] != EXT_MAGIC:
        return None
    return sb[120:136].rstrip(b"\0").decode(errors="replace")


def fat_label(image: Path, p: Partition) -> str | None:
    """The volume label in a FAT32 boot sector, None when the partition holds no FAT32."""
    bs = read_at(image, p.offset, 512)
    if bs[510:512] != b"\x55\xaa" or bs[82:87] != b"FAT32":
        return None
    return bs[71:82].decode(errors="replace").rstrip()
