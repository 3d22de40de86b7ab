"""A system package as the installer expects it: a tar archive whose content is the root of the
installed system (kernel, GRUB archive and modules, the package's own check and label programs,
the files the installer changes or copies). Built by the tests, never downloaded.

    data = system_package(check_exit=1)      # a package whose CheckSystem fails
    box.write_file("/mnt/core/system.ins", data)
    digests = write_system_package(path, 2 << 30)   # the same with 2 GiB more, into a file
"""
from __future__ import annotations

import hashlib
import io
import os
import tarfile

KERNEL_FORMS = {
    "bzImage": ("bzImage",),
    "vmlinuz+initrd": ("vmlinuz", "initrd.img"),
    "vmlinuz": ("vmlinuz",),  # no initrd: no kernel the installer accepts
    "none": (),
}
GRUB_CFG = b"set timeout=3\nmenuentry 'ZAN' { linux /boot/bzImage root=/dev/md9 }\n"
EFI_LIBS = ("libefivar.so.1", "libefivar.so.1.37", "libefiboot.so.1", "libefiboot.so.1.37")
# What spclabel leaves, so a test sees that it ran and with which arguments.
SPCLABEL_TRACE = "/tmp/spclabel.args"
# The large file of a package of a real system's size: random bytes, so that no copy of a
# block elsewhere, no block left out and no block sent twice goes unnoticed in its digest.
PAYLOAD_PATH = "usr/share/zan/rootfs.img"
PAYLOAD_BLOCK = 1 << 20


def kernel_bytes(name: str) -> bytes:
    return f"{name} of the test system\n".encode() * 64


def grub_archive(extra: dict[str, bytes] | None = None) -> bytes:
    """boot/grub.bz2: a bzip2 tar archive of the GRUB tree unpacked onto each boot partition."""
    files = {"grub/grub.cfg": (GRUB_CFG, 0o644), "grub/fonts/unicode.pf2": (b"font", 0o644)}
    files.update({p: (d, 0o644) for p, d in (extra or {}).items()})
    return _tar(files, "w:bz2")


def script(status: int, body: str = "") -> bytes:
    return f"#!/bin/sh\n{body}exit {status}\n".encode()


def system_package(kernel: str = "bzImage", check_exit: int = 0, check_stderr: str = "",
                   spclabel_exit: int = 0,
                   grub_modules: tuple[str, ...] = ("x86_64-efi", "i386-pc"),
                   systemd: bool = True, extra: dict[str, bytes] | None = None,
                   without: tuple[str, ...] = (),
                   grub_extra: dict[str, bytes] | None = None) -> bytes:
    """kernel: a key of KERNEL_FORMS; check_exit, check_stderr: what CheckSystem does;
    without: paths left out; grub_extra: more files in boot/grub.bz2."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as t:
        _add(t, _files(kernel=kernel, check_exit=check_exit, check_stderr=check_stderr,
                       spclabel_exit=spclabel_exit, grub_modules=grub_modules, systemd=systemd,
                       extra=extra, without=without, grub_extra=grub_extra))
    return out.getvalue()


def write_system_package(path: str | os.PathLike, payload: int, **options) -> dict[str, str]:
    """system_package(**options) with one more file, PAYLOAD_PATH of `payload` random bytes,
    written to `path` without holding it in memory. Returns the MD5 of each regular file of the
    archive by its path, and of the archive itself under "".

    The package file of a real system is gigabytes; this is its stand-in for load tests."""
    files = _files(**options)
    payload_file = _RandomFile(payload)
    with open(path, "wb") as f, tarfile.open(fileobj=f, mode="w",
                                             copybufsize=PAYLOAD_BLOCK) as t:
        _add(t, files, {PAYLOAD_PATH: (payload, payload_file)})
    digests = {p: hashlib.md5(data).hexdigest() for p, (data, _) in files.items()}
    digests[PAYLOAD_PATH] = payload_file.md5.hexdigest()
    digests[""] = file_md5(path)
    return digests


def _files(kernel: str = "bzImage", check_exit: int = 0, check_stderr: str = "",
           spclabel_exit: int = 0, grub_modules: tuple[str, ...] = ("x86_64-efi", "i386-pc"),
           systemd: bool = True, extra: dict[str, bytes] | None = None,
           without: tuple[str, ...] = (),
           grub_extra: dict[str, bytes] | None = None) -> dict[str, tuple[bytes, int]]:
    files: dict[str, tuple[bytes, int]] = {
        f"boot/{name}": (kernel_bytes(name), 0o644) for name in KERNEL_FORMS[kernel]}
    files["boot/grub.bz2"] = (grub_archive(grub_extra), 0o644)
    for target in grub_modules:
        files[f"lib/grub/{target}/modinfo.sh"] = (f"grub_target_cpu={target}\n".encode(), 0o644)
        files[f"lib/grub/{target}/normal.mod"] = (b"\x7fELF module", 0o644)
    body = f"printf '%s' '{check_stderr}' >&2\n" if check_stderr else ""
    files["usr/sbin/CheckSystem"] = (script(check_exit, body), 0o755)
    files["usr/bin/spclabel"] = (script(spclabel_exit, f'echo "$@" > {SPCLABEL_TRACE}\n'), 0o755)
    files["usr/bin/sudo"] = (b"\x7fELF sudo", 0o755)
    files["bin/busybox"] = (b"\x7fELF busybox", 0o755)
    files["sbin/init"] = (b"\x7fELF init", 0o755)
    files["usr/bin/efibootmgr"] = (b"\x7fELF efibootmgr", 0o755)
    if systemd:
        files["lib/systemd/systemd"] = (b"\x7fELF systemd", 0o755)
    for lib in EFI_LIBS:
        files[f"usr/lib/x86_64-linux-gnu/{lib}"] = (f"{lib}\n".encode(), 0o644)
    files["etc/os-release"] = (b'NAME="ZAN"\nVERSION_ID="3.1"\n', 0o644)
    for path, data in (extra or {}).items():
        files[path] = (data, 0o644)
    for path in without:
        del files[path]
    return files


def _tar(files: dict[str, tuple[bytes, int]], mode: str) -> bytes:
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode=mode) as t:
        _add(t, files)
    return out.getvalue()


def _add(t: tarfile.TarFile, files: dict[str, tuple[bytes, int]],
         streamed: dict[str, tuple[int, object]] | None = None) -> None:
    """The directories of every path, then the files in path order; `streamed` files (size and
    a readable object) are read as they are written."""
    streamed = streamed or {}
    paths = [*files, *streamed]
    dirs = sorted({"/".join(p.split("/")[:i]) for p in paths for i in range(1, p.count("/") + 1)})
    for d in dirs:
        info = tarfile.TarInfo(d)
        info.type, info.mode, info.uid, info.gid = tarfile.DIRTYPE, 0o755, 1000, 1000
        t.addfile(info)
    for path in sorted(paths):
        info = tarfile.TarInfo(path)
        if path in files:
            data, info.mode = files[path]
            info.size, source = len(data), io.BytesIO(data)
        else:
            (info.size, source), info.mode = streamed[path], 0o644
        info.uid = info.gid = 1000
        t.addfile(info, source)


class _RandomFile:
    """`size` random bytes to read, and their digest so far."""

    def __init__(self, size: int):
        self.left = size
        self.md5 = hashlib.md5()

    def read(self, n: int = -1) -> bytes:
        n = self.left if n < 0 else min(n, self.left)
        data = os.urandom(n)
        self.left -= n
        self.md5.update(data)
        return data


def file_md5(path: str | os.PathLike) -> str | None:
    """The MD5 of a file read a block at a time; None when there is no such file."""
    h = hashlib.md5()
    try:
        with open(path, "rb") as f:
            while block := f.read(8 * PAYLOAD_BLOCK):
                h.update(block)
    except FileNotFoundError:
        return None
    return h.hexdigest()


if __name__ == "__main__":
    # python3 tests/sandbox/package.py FILE: a sample package to upload to the demo by hand.
    import sys
    if len(sys.argv) != 2:
        sys.exit("usage: package.py FILE")
    with open(sys.argv[1], "wb") as out:
        out.write(system_package())
