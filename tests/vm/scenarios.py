"""The scenarios of the virtual appliance. Each takes a Context, drives the daemon in the guest
through its HTTP API as the installer's web pages do, and raises VMError or AssertionError on
the first thing that is not as it must be."""
from __future__ import annotations

import base64
import hashlib
import http.client
import http.server
import io
import json
import os
import re
import secrets
import shutil
import subprocess
import tarfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import diskimage
from vm import Disk, Guest, VMError, boot_disk

HERE = Path(__file__).resolve().parent
WWW = HERE.parent.parent / "www"  # the installer's reference page and its language files
BROWSER = HERE.parent / "browser"  # its browser test
HEALTHY = 1  # the health status of a disk whose SMART data shows nothing wrong
CORE_MB = 8192  # forced: the 32 GB core would not fit the test disks' resync budget
MB = 10**6
INSTALLED = 6  # the progress status of a finished installation
BIG_CORE_MB = 32768
BIG_DISK = 40 * 10**9  # room for the 32 GB core
UPLOAD_CHUNK = 8 * 2**20  # bytes per upload request
USER_DATA = 8 * 2**20  # bytes of known data written to the unchosen disk's partition 4
DISK_LINE = re.compile(r"^zan-vm: disk (sd[a-z]+) serial=(\S*) ata=(\S*)$", re.M)
LANGUAGE = "de-de"  # a language with its own file in the guest, chosen before the reboot
LANGUAGE_TEXT = {"title": "Installation"}
# Run before the daemon starts: the language file the installer environment would carry.
LANGUAGE_SETUP = """#!/bin/sh
mkdir -p /www/lang/{lang}
printf 'title = Installation\\n' >/www/lang/{lang}/lang.lang
"""


@dataclass
class Context:
    run: Path
    image: Path
    daemon: Path | None
    mode: str | None
    port: int
    build: Callable[..., Path]
    # The package by chunked upload (True) or placed in /mnt/core by the guest for /disk/install
    # (False); None: the scenario's own choice.
    upload: bool | None = None
    # The guest holds a release key and the release information is signed (online).
    release_key: bool = False
    timings: dict[str, float] = field(default_factory=dict)

    def need_daemon(self) -> Path:
        if self.daemon is None:
            raise VMError("this scenario needs --daemon PATH")
        return self.daemon

    def uploads(self, default: bool = False) -> bool:
        return default if self.upload is None else self.upload

    def timed(self, what: str, seconds: float) -> None:
        self.timings[what] = seconds
        print(f"run: {what}: {seconds:.1f} s", flush=True)


def envelope(r) -> dict:
    """The daemon's answer envelope; any other HTTP status is a fault."""
    assert r.status == 200, f"HTTP {r.status}: {r.body[:200]!r}"
    body = r.json()
    assert set(body) == {"code", "msg", "data"}, f"not the answer envelope: {body}"
    return body


def ok_data(r):
    body = envelope(r)
    assert body["code"] is True and body["msg"] == "", f"failed answer: {body}"
    return body["data"]


def guest_disks(guest: Guest, count: int) -> dict[str, str]:
    """The kernel name of each disk by its serial, as the guest's init printed them from sysfs
    (the serial comes from the disk's identify data, not from its position)."""
    guest.wait_console(r"^zan-vm: ready$", 120)
    found = {serial: name for name, serial, _ in DISK_LINE.findall(guest.console())}
    assert len(found) == count, f"the guest shows {len(found)} disks, not {count}: {found}"
    return found


def sata_disks(run: Path, ports: list[int]) -> list[Disk]:
    return [Disk(port, run / f"port{port}.img", serial=f"ZANVM-P{port}") for port in ports]


def smoke(ctx: Context) -> None:
    """Three blank disks on AHCI ports 0, 2 and 3: the list names them HDD1, HDD3 and HDD4
    after their ports whatever their kernel names, and each passes the SMART check."""
    start = time.monotonic()
    ports = [0, 2, 3]
    disks = sata_disks(ctx.run, ports)
    with Guest(ctx.run, ctx.image, mode=ctx.mode or "bios", disks=disks,
               daemon=ctx.need_daemon(), port=ctx.port, timeout=600) as guest:
        ctx.timed("boot to the daemon's first answer", guest.wait_api())
        by_serial = guest_disks(guest, len(disks))

        listed = ok_data(guest.request("GET", "/disk/diskList"))
        want = {f"/dev/{by_serial[d.serial]}": f"HDD{d.port + 1}" for d in disks}
        got = {e["path"]: e["name"] for e in listed}
        assert got == want, f"bay names {got}, expected {want} (ports {ports})"
        for e in listed:
            assert e["capacity"] == str(disks[0].size), f"capacity of {e}"
            assert e["serial"] == "QEMU HARDDISK", f"model text of {e}"
            assert e["needPartition"] == 0 and e["detectedCoreSize"] == 0, f"blank disk {e}"

        for path in sorted(want):
            data = ok_data(guest.request("POST", "/disk/checkDiskHealthy", {"device": path}))
            assert data == {"device": path, "type": "sata", "status": HEALTHY}, \
                f"health of {path}: {data}"
        guest.poweroff()
    ctx.timed("whole smoke scenario", time.monotonic() - start)


def package(ctx: Context) -> tuple[Path, str]:
    """The test system package and the marker line its booted system prints."""
    pkg = ctx.build("build-package", str(ctx.image))
    return pkg / "system.ins", (pkg / "marker").read_text().strip()


def reboot_markers(auto_install: bool = False, language: str = "") -> list[str]:
    """The lines the booted system prints for the files /ZAN/reboot leaves in the installed
    tree: .autoInstall (empty) only with the auto-install flag set, .eraseAcl (empty) always,
    and .systemlang holding the code of the last language request, empty without one."""
    auto = "size=0 content=" if auto_install else "absent"
    return [f"zan-system: reboot marker .autoInstall {auto}",
            "zan-system: reboot marker .eraseAcl size=0 content=",
            f"zan-system: reboot marker etc/base/.systemlang size={len(language)} "
            f"content={language}"]


def check_boots_alone(ctx: Context, mode: str, disks: list[Disk], marker: str,
                      label: str = "boot", markers: list[str] | None = None) -> None:
    """Each installed disk boots alone through the firmware: its GRUB starts the test system,
    which assembles the core array without the other members and prints the marker read
    from the installed tree, and the lines of `markers` (those of the reboot's files)."""
    for d in disks:
        stem = f"{label}-port{d.port}"
        m, took = boot_disk(ctx.run, mode, d.image, stem, r"^zan-system: marker (.*)$")
        console = (ctx.run / f"{stem}.console.log").read_text(errors="replace")
        assert m.group(1).strip() == marker, f"{stem}: marker {m.group(1)!r}, not {marker!r}"
        want = [f"zan-system: md9 raid_disks={len(disks)} degraded={len(disks) - 1}",
                "zan-system: modes sudo=4755 0:0 busybox=4755 0:0",
                "zan-system: spclabel -tag / /mnt/core", *(markers or [])]
        for line in want:
            assert line in console.splitlines(), f"{stem}: no line {line!r} on its console"
        ctx.timed(f"port {d.port} boots alone ({mode})", took)


def reference_setup(mode: str, core: int, disks: list[Disk]) -> str:
    serials = " ".join(d.serial for d in disks)
    return (f"#!/bin/sh\n/run/host/reference-install {mode} {core} /run/host/system.ins "
            f"{serials}\n")


def reference(ctx: Context) -> None:
    """The installation's commands run by a script in the guest (no daemon) on two of three
    disks, then each installed disk boots alone: proves the package and the harness, and gives
    the reference time of the installation's commands."""
    start = time.monotonic()
    mode = ctx.mode or "bios"
    system_ins, marker = package(ctx)
    disks = sata_disks(ctx.run, [0, 2, 3])
    chosen = disks[:2]
    files = {"system.ins": system_ins, "reference-install": HERE / "reference-install"}
    with Guest(ctx.run, ctx.image, mode=mode, disks=disks, port=ctx.port, timeout=900,
               setup=reference_setup(mode, CORE_MB, chosen), files=files) as guest:
        begun = time.monotonic()
        m = guest.wait_console(r"^zan-vm: reference-install status (\d+)$", 900)
        assert m.group(1) == "0", "the reference installation failed"
        ctx.timed("reference installation in the guest", time.monotonic() - begun)
        for line in re.findall(r"^zan-vm: phase .*$", guest.console(), re.M):
            print(f"run:   {line}")
        guest.poweroff()
    check_boots_alone(ctx, mode, chosen, marker)
    ctx.timed("whole reference scenario", time.monotonic() - start)


def earlier_installation(ctx: Context, disk: Disk, system_ins: Path, mode: str) -> str:
    """Gives `disk` an earlier installation by the reference script in `mode` (GPT, arrays'
    marks, a labelled boot partition, for BIOS GRUB in its first sector) and known user data
    on partition 4; returns the digest of partition 4."""
    run = ctx.run / "earlier"
    files = {"system.ins": system_ins, "reference-install": HERE / "reference-install"}
    with Guest(run, ctx.image, mode=mode, disks=[disk], timeout=600, files=files,
               setup=reference_setup(mode, CORE_MB, [disk])) as guest:
        m = guest.wait_console(r"^zan-vm: reference-install status (\d+)$", 500)
        assert m.group(1) == "0", "the earlier installation failed"
        guest.poweroff()
    p4 = diskimage.partition(disk.image, 4)
    seed = hashlib.sha256(b"user data").digest()
    data = b"".join(hashlib.sha256(seed + i.to_bytes(4, "little")).digest()
                    for i in range(USER_DATA // 32))
    with open(disk.image, "r+b") as f:  # the test's own image file, never a device
        f.seek(p4.offset)
        f.write(data)
        f.seek(p4.offset + p4.size - len(data))
        f.write(data)
    # The marks the installation must clear are there to begin with, so their absence later
    # shows the clearing and not a reader that finds nothing.
    has_grub = b"GRUB" in diskimage.read_at(disk.image, 0, 512)
    assert has_grub == (mode == "bios"), f"GRUB in the earlier {mode} MBR: {has_grub}"
    check_layout(disk.image, "the earlier installation", mode)
    return diskimage.digest(disk.image, p4)


def check_unchosen(image: Path, mode: str, user_digest: str, boot_code: bytes) -> None:
    """The unchosen disk after the installation: partition 4 byte for byte the same, GRUB's
    boot code zeroed (other boot code left alone), the arrays' marks zeroed and the boot
    partition's label cleared ("_" on FAT, empty on ext4)."""
    p = {n.number: n for n in diskimage.partitions(image)}
    assert diskimage.digest(image, p[4]) == user_digest, "the unchosen disk's partition 4 changed"
    want = bytes(diskimage.BOOT_CODE) if b"GRUB" in boot_code else boot_code
    assert diskimage.boot_code(image) == want, "the unchosen disk's boot code"
    assert diskimage.md_name(image, p[2]) is None, "unchosen core mark kept"
    assert diskimage.md_name(image, p[3]) is None, "unchosen swap mark kept"
    if mode == "uefi":
        assert diskimage.fat_label(image, p[1]) == "_", \
            f"unchosen FAT label {diskimage.fat_label(image, p[1])!r}"
    else:
        assert diskimage.ext_label(image, p[1]) == "", \
            f"unchosen ext4 label {diskimage.ext_label(image, p[1])!r}"


def multipart(fields: dict[str, str], name: str, data: bytes) -> tuple[bytes, str]:
    boundary = "zanvm" + secrets.token_hex(16)
    assert boundary.encode() not in data
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
             .encode() for k, v in fields.items()]
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
                 f'filename="{name}"\r\nContent-Type: application/octet-stream\r\n\r\n'
                 .encode() + data + b"\r\n")
    return b"".join(parts) + f"--{boundary}--\r\n".encode(), \
        f"multipart/form-data; boundary={boundary}"


def upload(guest: Guest, system_ins: Path, chunk_size: int = UPLOAD_CHUNK) -> None:
    """Sends the package in numbered chunks, one after the other, as the upload page does;
    after each chunk but the last the progress shows the share of chunks sent."""
    size = system_ins.stat().st_size
    chunks = -(-size // chunk_size)
    with open(system_ins, "rb") as f:
        for i in range(chunks):
            body, kind = multipart({"chunks": str(chunks), "chunk": str(i)},
                                   "system-package.ins", f.read(chunk_size))
            assert ok_data(guest.request("POST", "/ZAN/uploadPackage", body,
                                         {"Content-Type": kind}, timeout=300)) is None
            if i < chunks - 1:
                p = progress(guest)
                assert (p["status"], p["percent"]) == (2, 20 + (i * 100 // chunks) // 3), \
                    f"progress after chunk {i} of {chunks}: {p}"


def progress(guest: Guest) -> dict:
    return ok_data(guest.request("GET", "/ZAN/getProgress"))


def wait_installed(guest: Guest, timeout: float, interval: float = 1.0) -> None:
    """Polls the progress as the web pages do (every `interval` seconds) until the
    installation ends."""
    deadline = time.monotonic() + timeout
    seen = []
    while True:
        p = progress(guest)
        if not seen or seen[-1] != (p.get("status"), p.get("percent")):
            seen.append((p.get("status"), p.get("percent")))
        if p.get("status") == INSTALLED and p.get("percent") == 100:
            print(f"run: progress {seen}", flush=True)
            return
        if isinstance(p.get("status"), int) and p["status"] < 0:
            raise guest.fail(f"the installation failed: {p} (progress {seen})")
        if time.monotonic() > deadline:
            raise guest.fail(f"no status {INSTALLED} within {timeout:.0f} s: {p} "
                             f"(progress {seen})")
        time.sleep(interval)


def check_layout(image: Path, name: str, mode: str, core: int = CORE_MB) -> None:
    """A chosen disk's GPT: the four partitions at the megabyte positions the installer asks
    parted for, with the arrays' names and the boot label."""
    parts = {p.number: p for p in diskimage.partitions(image)}
    assert sorted(parts) == [1, 2, 3, 4], f"{name}: partitions {sorted(parts)}"
    for n, start_mb in ((2, 300), (3, core + 300), (4, core + 2348)):
        assert abs(parts[n].offset - start_mb * MB) < 2**20, \
            f"{name}: partition {n} at byte {parts[n].offset}, not {start_mb} MB"
    assert (diskimage.md_name(image, parts[2]) or "").endswith(":UZANCORE-X86-S64"), \
        f"{name}: core member name {diskimage.md_name(image, parts[2])!r}"
    assert (diskimage.md_name(image, parts[3]) or "").endswith(":UZANSWAP-X86-S64"), \
        f"{name}: swap member name {diskimage.md_name(image, parts[3])!r}"
    label = (diskimage.fat_label(image, parts[1]) if mode == "uefi"
             else diskimage.ext_label(image, parts[1]))
    assert label == "UZANDISK", f"{name}: boot label {label!r}"


def prepare(ctx: Context, guest: Guest, disks: list[Disk], chosen: list[Disk],
            force: int, need: int, detected: dict[str, int],
            refused: Callable[[str], bool] | None = None) -> dict[str, str]:
    """The web pages' road up to the prepared disks: the list (bay names after the AHCI ports,
    the core size `detected` by serial), health, the selection of `chosen`, the forced core
    size (0: none), the partition check (`need` for every chosen disk) and the disk
    initialisation, which must succeed, or with `refused` fail with a message it accepts.
    Returns the device path of each disk by serial."""
    ctx.timed("boot to the daemon's first answer", guest.wait_api())
    by_serial = guest_disks(guest, len(disks))
    if guest.mode == "uefi":
        guest.exec("test -d /sys/firmware/efi/efivars && grep -q efivarfs /proc/mounts")
    listed = {e["path"]: e for e in ok_data(guest.request("GET", "/disk/diskList"))}
    path = {d.serial: f"/dev/{by_serial[d.serial]}" for d in disks}
    for d in disks:
        e = listed[path[d.serial]]
        assert e["name"] == f"HDD{d.port + 1}", f"port {d.port} listed as {e}"
        want = detected.get(d.serial, 0)
        assert e["detectedCoreSize"] == want, f"port {d.port}: core size {want} expected: {e}"
    for d in disks:
        data = ok_data(guest.request("POST", "/disk/checkDiskHealthy",
                                     {"device": path[d.serial]}))
        assert data["status"] == HEALTHY, f"health of port {d.port}: {data}"

    selection = [listed[path[d.serial]] for d in chosen]
    assert ok_data(guest.request("POST", "/disk/selectDisk", {"diskList": selection})) is None
    if force:
        ok_data(guest.request("POST", "/disk/setForceCoreSize", {"size": force}))
    checked = ok_data(guest.request("GET", "/disk/checkDiskPartition"))["diskList"]
    assert [e["needPartition"] for e in checked] == [need] * len(chosen), \
        f"needPartition {need} expected: {checked}"

    begun = time.monotonic()
    body = envelope(guest.request("GET", "/disk/initDisk", timeout=900))
    if refused is not None:
        assert body["data"] is False and refused(body["msg"]), f"initDisk answered {body}"
        return path
    assert body["data"] is True and body["msg"] == "", f"initDisk answered {body}"
    ctx.timed("disk initialisation (/disk/initDisk)", time.monotonic() - begun)
    assert progress(guest)["percent"] == 20, f"after initDisk: {progress(guest)}"
    return path


def install_and_reboot(ctx: Context, guest: Guest, system_ins: Path,
                       download: bool = False, chunked: bool = False,
                       installed: Callable[[Guest], None] | None = None) -> None:
    """The package onto the prepared disks (downloaded by the daemon, uploaded by chunks when
    `chunked`, or placed in /mnt/core for /disk/install), the progress to status 6, then
    `installed` (checks of the installed guest, if any) and /ZAN/reboot."""
    begun = time.monotonic()
    if download:
        ok_data(guest.request("GET", "/ZAN/defaultInstall"))
    elif chunked:
        upload(guest, system_ins)
        ctx.timed("chunked upload", time.monotonic() - begun)
    else:
        guest.exec("cp /run/host/system.ins /mnt/core/system.ins && sync")
        ok_data(guest.request("GET", "/disk/install"))
    wait_installed(guest, 600)
    ctx.timed("package to status 6", time.monotonic() - begun)
    if installed is not None:
        installed(guest)
    if guest.mode == "uefi":
        entries = guest.exec("efibootmgr")
        print(f"run: firmware boot entries after the installation:\n{entries}", flush=True)
    ok_data(guest.request("GET", "/ZAN/reboot"))
    guest.wait_exit(120)
    assert "reboot: Restarting system" in guest.console(), "the guest did not reboot"


def installation(ctx: Context, mode: str, ports: list[int], chosen_ports: list[int],
                 earlier_port: int | None, chunked: bool = False, auto_install: bool = False,
                 language: str = "") -> None:
    """The road of the web pages from the list to the reboot, on SATA disks at `ports`, the
    disks at `chosen_ports` chosen (core size forced to 8 GB) and the one at `earlier_port`
    carrying an earlier installation with known data on partition 4; the package uploaded by
    chunks or placed for /disk/install (`chunked`: the scenario's default), auto-install
    switched on and a `language` chosen if asked. Then each chosen disk boots alone to the
    marker and the reboot's files, and the unchosen disk keeps its partition 4 byte for byte
    while its boot code and marks are cleared."""
    start = time.monotonic()
    daemon = ctx.need_daemon()
    system_ins, marker = package(ctx)
    disks = sata_disks(ctx.run, ports)
    chosen = [d for d in disks if d.port in chosen_ports]
    other = next((d for d in disks if d.port == earlier_port), None)
    user_digest, detected = None, {}
    if other is not None:
        begun = time.monotonic()
        user_digest = earlier_installation(ctx, other, system_ins, mode)
        boot_code = diskimage.boot_code(other.image)
        detected[other.serial] = CORE_MB
        ctx.timed("earlier installation on the unchosen disk", time.monotonic() - begun)

    with Guest(ctx.run, ctx.image, mode=mode, disks=disks, daemon=daemon, port=ctx.port,
               timeout=1200, files={"system.ins": system_ins},
               setup=LANGUAGE_SETUP.format(lang=language) if language else None) as guest:
        prepare(ctx, guest, disks, chosen, CORE_MB, 0, detected)
        if language:
            got = ok_data(guest.request("GET", f"/ZAN/getLanguage?lang={language}"))
            assert got == LANGUAGE_TEXT, f"the {language} texts: {got}"
        if auto_install:
            assert ok_data(guest.request("POST", "/bootImage/setAuto")) is None
            assert ok_data(guest.request("GET", "/ZAN/getAutoInstall")) is True, \
                "auto-install not switched on"
        install_and_reboot(ctx, guest, system_ins, chunked=ctx.uploads(chunked))

    for d in chosen:
        check_layout(d.image, f"port {d.port}", mode)
    if other is not None:
        check_unchosen(other.image, mode, user_digest, boot_code)
    check_boots_alone(ctx, mode, chosen, marker, markers=reboot_markers(auto_install, language))
    ctx.timed(f"whole {mode} installation scenario", time.monotonic() - start)


LEFT_ASSEMBLED = """#!/bin/sh
# What an earlier session may leave running: the installed core array, and a foreign array
# on another disk that the kernel names md127.
members=
for p in /dev/sd*2; do
  mdadm -E "$p" 2>/dev/null | grep -q UZANCORE-X86-S64 && members="$members $p"
done
mdadm -A /dev/md9 --run $members
for d in /sys/block/sd*; do
  [ "$(tail -c +5 "$d/device/vpd_pg80" | tr -d '\\000 ')" = "{serial}" ] && f=/dev/${{d##*/}}
done
mdadm -C /dev/md127 -l1 -n1 --force --run -Nforeign "$f" </dev/null
"""


def syslog(guest: Guest) -> str:
    return (guest.share / "out" / "syslog.log").read_text(errors="replace")


def reinstall(ctx: Context) -> None:
    """Installations over an installation (BIOS, two disks on ports 0 and 2): with the same
    core size the layout is kept (needPartition 1, no parted run, the GPT byte for byte the
    same) while the installed core array and a foreign /dev/md127 are left assembled and get
    stopped; with a forced different size the disks are repartitioned. Every installation
    boots alone on each disk."""
    start = time.monotonic()
    daemon = ctx.need_daemon()
    system_ins, marker = package(ctx)
    disks = [Disk(p, ctx.run / f"port{p}.img", f"ZANVM-P{p}", BIG_DISK) for p in (0, 2)]
    foreign = Disk(1, ctx.run / "port1.img", "ZANVM-P1")
    files = {"system.ins": system_ins}

    with Guest(ctx.run / "first", ctx.image, disks=disks, daemon=daemon, port=ctx.port,
               timeout=1200, files=files) as guest:
        prepare(ctx, guest, disks, disks, CORE_MB, 0, {})
        install_and_reboot(ctx, guest, system_ins, chunked=ctx.uploads())
    check_boots_alone(ctx, "bios", disks, marker, "first", reboot_markers())
    tables = {d.serial: diskimage.gpt_bytes(d.image) for d in disks}
    installed = {d.serial: CORE_MB for d in disks}

    with Guest(ctx.run / "kept", ctx.image, disks=[*disks, foreign], daemon=daemon,
               port=ctx.port, timeout=1200, files=files,
               setup=LEFT_ASSEMBLED.format(serial=foreign.serial)) as guest:
        guest.wait_console(r"^zan-vm: ready$", 120)
        guest.exec("grep -q '^md9 : active' /proc/mdstat && grep -q '^md127 : active' "
                   "/proc/mdstat")
        prepare(ctx, guest, [*disks, foreign], disks, 0, 1, installed)
        arrays = guest.exec("cat /proc/mdstat")
        assert "md127" not in arrays, f"the foreign array still runs:\n{arrays}"
        install_and_reboot(ctx, guest, system_ins, chunked=ctx.uploads())
        assert "partitionDisk START" not in syslog(guest), "a kept layout was partitioned"
    for d in disks:
        assert diskimage.gpt_bytes(d.image) == tables[d.serial], \
            f"port {d.port}: the kept GPT was rewritten"
        check_layout(d.image, f"port {d.port}", "bios")
    check_boots_alone(ctx, "bios", disks, marker, "kept", reboot_markers())

    with Guest(ctx.run / "forced", ctx.image, disks=disks, daemon=daemon, port=ctx.port,
               timeout=1800, files=files) as guest:
        prepare(ctx, guest, disks, disks, BIG_CORE_MB, 0, installed)
        install_and_reboot(ctx, guest, system_ins, chunked=ctx.uploads())
        assert syslog(guest).count("partitionDisk START") == len(disks), \
            "not every disk was partitioned for the forced size"
    for d in disks:
        assert diskimage.gpt_bytes(d.image) != tables[d.serial], f"port {d.port}: same GPT"
        check_layout(d.image, f"port {d.port}", "bios", BIG_CORE_MB)
    check_boots_alone(ctx, "bios", disks, marker, "forced", reboot_markers())
    ctx.timed("whole reinstall scenario", time.monotonic() - start)


# The start of every earlier life: the guest has no udev, so the device-mapper library makes
# its own device nodes, and each disk is found by its serial ($1, $2, ... in order).
LIFE_START = """#!/bin/sh
set -eu
export DM_DISABLE_UDEV=1
modprobe dm_mod
modprobe dm_crypt
disk() {
  for d in /sys/block/sd*; do
    [ "$(tail -c +5 "$d/device/vpd_pg80" | tr -d '\\000 ')" = "$1" ] && echo /dev/${d##*/}
  done
  true
}
"""
LIFE_READY = 'echo "zan-vm: earlier life ready" >/dev/console\n'
# A file system of the earlier life with a file in it, mounted on /mnt/old.
OLD_FS = """mkfs() { mke2fs -q -t ext4 -F "$1" </dev/null; }
mount_old() { mkdir -p /mnt/old; mount "$1" /mnt/old; echo old >/mnt/old/file; sync; }
"""
LVM_ON_MD = """# A volume group on a foreign RAID1 of whole disks ({metadata} superblocks), active,
# with a logical volume mounted.
set -- {serials}
members=
for s in "$@"; do members="$members $(disk "$s")"; done
mdadm -C /dev/md127 -l1 -n$# -e{metadata} --force --run --assume-clean $members </dev/null
pvcreate -ff -y /dev/md127
vgcreate vg0 /dev/md127
lvcreate -y -Zn -L 512M -n data vg0
mkfs /dev/vg0/data
mount_old /dev/vg0/data
"""
OLD_ARRAYS = """# Two foreign RAID1 arrays over old partitions of every disk, assembled: md126 with 0.90
# superblocks, its file system mounted, and md125 with 1.0 superblocks. Both start where the
# new partitions 3 and 4 will start, so their file systems lie where those partitions begin.
set -- {serials}
first= second=
for s in "$@"; do
  d=$(disk "$s")
  parted -s "$d" mktable gpt mkpart old1 {p3}MB {p4}MB mkpart old2 {p4}MB 100%
  first="$first ${{d}}1" second="$second ${{d}}2"
done
mdadm -C /dev/md126 -l1 -n$# -e0.90 --force --run --assume-clean $first </dev/null
mdadm -C /dev/md125 -l1 -n$# -e1.0 --force --run --assume-clean $second </dev/null
mkfs /dev/md126
mkfs /dev/md125
mount_old /dev/md126
"""
LUKS = """# An encrypted volume (LUKS2) on an old partition of the first disk, where the new
# partition 2 will start, open, its file system mounted.
d=$(disk {serial})
parted -s "$d" mktable gpt mkpart crypt 300MB {p3}MB
printf old-secret >/tmp/old.key
cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 \\
  --key-file /tmp/old.key "${{d}}1"
cryptsetup open --key-file /tmp/old.key "${{d}}1" old
mkfs /dev/mapper/old
mount_old /dev/mapper/old
"""
# What udev leaves of an earlier installation of this system: its arrays assembled from the
# members mdadm finds, whatever names the kernel gives them.
ASSEMBLED = """mdadm --assemble --scan --run || true
[ "$(mdadm --detail --scan | grep -c ':UZAN')" -eq 2 ]
"""
HELD = """# A volume group on a partition of the disk, its logical volume held open by a program
# that never lets go: nothing can release it.
d=$(disk {serial})
parted -s "$d" mktable gpt mkpart lvm 300MB {p3}MB
pvcreate -ff -y "${{d}}1"
vgcreate vg0 "${{d}}1"
lvcreate -y -Zn -L 512M -n data vg0
mkfs /dev/vg0/data
setsid sh -c 'exec 3</dev/mapper/vg0-data; exec sleep 100000' </dev/null >/dev/null 2>&1 &
sync
"""


def life_setup(life: str, assembled: bool, **fields) -> str:
    return (LIFE_START + OLD_FS + life.format(p3=CORE_MB + 300, p4=CORE_MB + 2348, **fields)
            + (ASSEMBLED if assembled else "") + LIFE_READY)


def wait_life(guest: Guest) -> None:
    """The earlier life is in place before the daemon's road starts: its script ran to its
    end, and something holds a disk (a mounted file system, a mapping or an array on it)."""
    m = guest.wait_console(r"^zan-vm: (earlier life ready|setup failed.*)$", 180)
    assert m.group(1) == "earlier life ready", f"the earlier life: {m.group(1)}"
    held = guest.exec("for h in /sys/block/sd*/holders/* /sys/block/sd*/sd*/holders/*; do "
                      "[ -e \"$h\" ] && echo \"$h\"; done; cat /proc/mdstat; cat /proc/mounts")
    print(f"run: the earlier life in the guest:\n{held}", flush=True)
    assert "/holders/" in held, "nothing holds a disk of the earlier life"


# The signatures an installed disk may carry, by partition number (0: the whole disk), as
# wipefs lists them: the GPT with its protective MBR, the boot file system, the two members of
# the arrays, and nothing on the user partition.
INSTALLED_SIGNATURES = {0: {"gpt", "PMBR"}, 2: {"linux_raid_member"}, 3: {"linux_raid_member"},
                        4: set()}
WIPEFS_LINE = re.compile(r"^(\S+): \d+ bytes? (?:was|were) erased at offset 0x[0-9a-f]+ "
                         r"\(([^)]+)\)", re.M)


def signatures(guest: Guest, device: str) -> set[str]:
    """What wipefs, told to act on nothing, would erase from `device`: every signature it finds
    (not only the first, which is all blkid shows)."""
    out = guest.exec(f"wipefs --no-act --all --force {device}")
    return {kind for dev, kind in WIPEFS_LINE.findall(out) if dev == device}


def nothing_old(mode: str, chosen: list[Disk]) -> Callable[[Guest], None]:
    """After status 6, in the guest: both arrays are built from every chosen disk, each chosen
    disk and its partitions carry the installed signatures only (by blkid -p, which reads the disk itself, and wipefs), the two arrays
    hold ext4 only, no array but md8 and md9 is assembled, no device-mapper mapping is left,
    and the only array marks on any disk are those of md8 and md9."""
    boot = "vfat" if mode == "uefi" else "ext4"

    def check(guest: Guest) -> None:
        by_serial = {serial: name for name, serial, _ in DISK_LINE.findall(guest.console())}
        for md, n in (("md8", 3), ("md9", 2)):
            members = sorted(guest.exec(f"ls /sys/block/{md}/slaves").split())
            want = sorted(f"{by_serial[d.serial]}{n}" for d in chosen)
            assert members == want, f"{md} is built from {members}, not {want}"
        for d in chosen:
            dev = f"/dev/{by_serial[d.serial]}"
            table = guest.exec(f"blkid -p -o export {dev} || true")
            assert "PTTYPE=gpt" in table and "TYPE=" not in table.replace("PTTYPE=", ""), \
                f"port {d.port}: blkid -p {dev} finds\n{table}"
            for n, want in {**INSTALLED_SIGNATURES, 1: {boot}}.items():
                node = f"{dev}{n}" if n else dev
                got = signatures(guest, node)
                assert got == want, f"port {d.port}: {node} carries {sorted(got)}, " \
                                    f"not {sorted(want)}"
        for md in ("/dev/md8", "/dev/md9"):
            got = signatures(guest, md)
            assert got == {"ext4"}, f"{md} carries {sorted(got)}"
        arrays = sorted(re.findall(r"^(md\d+) :", guest.exec("cat /proc/mdstat"), re.M))
        assert arrays == ["md8", "md9"], f"arrays assembled after the installation: {arrays}"
        mappings = guest.exec("ls /sys/block | grep '^dm-' || true").split()
        assert mappings == [], f"device-mapper mappings left: {mappings}"
        names = sorted(re.findall(r" name=(\S+)", guest.exec("mdadm --examine --scan")))
        assert [n.split(":")[-1] for n in names] == ["UZANCORE-X86-S64", "UZANSWAP-X86-S64"], \
            f"array marks on the disks: {names}"
    return check


def used_disks(ctx: Context, mode: str, ports: list[int], chosen_ports: list[int], life: str,
               earlier_port: int | None = None, held_port: int | None = None) -> None:
    """The road of the web pages on disks with an earlier life, which the guest builds and
    leaves running before the daemon starts (`life`, a script of the earlier life given the
    serials of the chosen disks); the unchosen disk at `earlier_port`, if any, carries an
    earlier installation of this system, its arrays assembled. The road reaches status 6,
    nothing old is left on the chosen disks, each boots alone, and the unchosen disk keeps its
    partition 4 byte for byte while its marks are cleared.

    With `held_port`, what the earlier life put on that chosen disk cannot be released: the
    disk initialisation fails naming the disk's bay and its holder, in its answer and in a
    syslog error record, and no chosen disk is written."""
    start = time.monotonic()
    daemon = ctx.need_daemon()
    system_ins, marker = package(ctx)
    disks = sata_disks(ctx.run, ports)
    chosen = [d for d in disks if d.port in chosen_ports]
    other = next((d for d in disks if d.port == earlier_port), None)
    user_digest, boot_code, detected = None, b"", {}
    setup = life_setup(life, other is not None, serials=" ".join(d.serial for d in chosen),
                       serial=chosen[-1 if held_port is not None else 0].serial)
    if other is not None:
        begun = time.monotonic()
        user_digest = earlier_installation(ctx, other, system_ins, mode)
        boot_code = diskimage.boot_code(other.image)
        detected[other.serial] = CORE_MB
        ctx.timed("earlier installation on the unchosen disk", time.monotonic() - begun)

    with Guest(ctx.run, ctx.image, mode=mode, disks=disks, daemon=daemon, port=ctx.port,
               timeout=1200, files={"system.ins": system_ins}, setup=setup) as guest:
        wait_life(guest)
        if held_port is None:
            prepare(ctx, guest, disks, chosen, CORE_MB, 0, detected)
            install_and_reboot(ctx, guest, system_ins, chunked=ctx.uploads(),
                               installed=nothing_old(mode, chosen))
        else:
            bay = f"HDD{held_port + 1}"
            guest.exec("sync")
            before = {d.serial: diskimage.content_digest(d.image) for d in chosen}
            prepare(ctx, guest, disks, chosen, CORE_MB, 0, detected,
                    refused=lambda msg: msg.startswith(f"{bay} ") and "vg0" in msg)
            errors = [line for line in syslog(guest).splitlines()
                      if ".err " in line and bay in line and "vg0" in line]
            assert errors, f"no syslog error record names {bay} and vg0:\n{syslog(guest)}"
            guest.exec("sync")
            for d in chosen:
                assert diskimage.content_digest(d.image) == before[d.serial], \
                    f"port {d.port} was written although the run stopped"
            guest.poweroff()
            ctx.timed("whole held-disk scenario", time.monotonic() - start)
            return

    for d in chosen:
        check_layout(d.image, f"port {d.port}", mode)
    if other is not None:
        check_unchosen(other.image, mode, user_digest, boot_code)
    check_boots_alone(ctx, mode, chosen, marker, markers=reboot_markers())
    ctx.timed(f"whole used-disk scenario ({mode})", time.monotonic() - start)


def lvm1(ctx: Context) -> None:
    """UEFI, one disk on AHCI port 0 that carries a volume group on a foreign RAID1 of the
    whole disk with 0.90 superblocks (at the disk's end), the group active and a volume
    mounted: it is released, nothing old is left, and the disk boots alone on fresh firmware
    variables (FAT32 boot partition, x86_64-efi GRUB)."""
    used_disks(ctx, "uefi", [0], [0], LVM_ON_MD.replace("{metadata}", "0.90"))


def lvm2(ctx: Context) -> None:
    """BIOS, ports 0 and 1 chosen: a volume group on a foreign RAID1 of both whole disks
    (1.2 superblocks), active, a volume mounted; port 2 unchosen with an earlier installation
    whose arrays are assembled."""
    used_disks(ctx, "bios", [0, 1, 2], [0, 1], LVM_ON_MD.replace("{metadata}", "1.2"),
               earlier_port=2)


def oldarrays(ctx: Context) -> None:
    """BIOS, ports 0 and 1 chosen: foreign 0.90 and 1.0 RAID1 arrays over old partitions of
    both, assembled, one file system mounted, lying where the new partitions 3 and 4 begin."""
    used_disks(ctx, "bios", [0, 1], [0, 1], OLD_ARRAYS)


def luks(ctx: Context) -> None:
    """BIOS, ports 0 and 1 chosen: an encrypted volume open on an old partition of port 0
    where the new partition 2 begins, its file system mounted."""
    used_disks(ctx, "bios", [0, 1], [0, 1], LUKS)


def earlier(ctx: Context) -> None:
    """BIOS, ports 0 and 1 chosen and blank; port 2 carries an earlier installation of this
    system whose arrays are assembled: they are stopped, so its marks are cleared, and only the
    new arrays carry the core's and the swap's names."""
    used_disks(ctx, "bios", [0, 1, 2], [0, 1], "", earlier_port=2)


def held(ctx: Context) -> None:
    """BIOS, ports 0 and 1 chosen; port 1 carries a volume group whose volume a program holds
    open: the run stops naming HDD2 and the group, and neither disk is written."""
    used_disks(ctx, "bios", [0, 1], [0, 1], HELD, held_port=1)


BULK = 256 * 2**20  # bytes of incompressible data added to the package to be cut


def bulky_package(ctx: Context, system_ins: Path) -> Path:
    """The test package with a large file added, so that its extraction lasts long enough to
    be cut in the middle (the package's check does not look at it)."""
    out = ctx.run / "bulky.ins"
    shutil.copyfile(system_ins, out)
    with tarfile.open(out, "a", format=tarfile.GNU_FORMAT) as t:
        names = set(t.getnames())
        for d in ("var", "var/lib"):
            if d not in names:
                ti = tarfile.TarInfo(d)
                ti.type, ti.mode = tarfile.DIRTYPE, 0o755
                t.addfile(ti)
        ti = tarfile.TarInfo("var/lib/zan-bulk")
        ti.size, ti.mode = BULK, 0o644
        t.addfile(ti, io.BytesIO(os.urandom(BULK)))
    return out


# The programs the installation makes set-user-ID whatever the package says.
SETUID = {"usr/bin/sudo", "bin/busybox"}
# What the installed tree holds besides the package: mke2fs's folder and spclabel's record.
TREE_EXTRA = {"lost+found", "spclabel.ran"}
TREE_LISTING = """set -e
members=
for p in /dev/sd*2; do
  mdadm -E "$p" 2>/dev/null | grep -q UZANCORE-X86-S64 && members="$members $p"
done
mdadm -A /dev/md9 --run $members >&2
mkdir -p /mnt/tree
mount -o ro /dev/md9 /mnt/tree
cd /mnt/tree
sha256sum -c --quiet etc/zan-test-manifest >&2
find . -mindepth 1 -printf 'entry %y %m %U:%G %s %P\\n'
"""


def check_tree(ctx: Context, mode: str, disks: list[Disk], pkg: Path, run: Path) -> None:
    """The installed tree as a system started after the cut finds it (its journal replayed):
    every file of the package with its content, type, size and mode, the set-user-ID programs
    4755, everything owned by root, nothing else but what the installation adds."""
    want = {}
    with tarfile.open(pkg) as t:
        for m in t.getmembers():
            kind = "d" if m.isdir() else "l" if m.issym() else "f"
            perm = 0o4755 if m.name in SETUID else m.mode & 0o7777
            want[m.name.rstrip("/")] = (kind, perm, m.size if kind == "f" else None)
    with Guest(run, ctx.image, mode=mode, disks=disks, timeout=300) as guest:
        guest.wait_console(r"^zan-vm: ready$", 120)
        listing = guest.exec(TREE_LISTING, timeout=180)
        guest.poweroff()
    got = {}
    for line in listing.splitlines():
        if not line.startswith("entry "):  # what the tools said on the way
            continue
        kind, perm, owner, size, name = line.split(" ", 5)[1:]
        got[name] = (kind, int(perm, 8), int(size) if kind == "f" else None)
        assert owner == "0:0", f"installed {name} owned by {owner}"
    for name, (kind, perm, size) in want.items():
        assert name in got, f"installed tree lacks {name}"
        g_kind, g_perm, g_size = got[name]
        assert (g_kind, g_size) == (kind, size), f"{name}: {got[name]}, package {want[name]}"
        if kind != "l":  # a link's own bits mean nothing
            assert g_perm == perm, f"{name}: mode {g_perm:o}, not {perm:o}"
    extra = set(got) - set(want) - TREE_EXTRA
    assert not {n for n in extra if n.split("/")[0] not in TREE_EXTRA}, \
        f"installed files not in the package: {sorted(extra)[:10]}"


CUT_MOMENTS = ("arrays", "extraction", "installed")


def cut_at(ctx: Context, guest: Guest, moment: str, disks: list[Disk], pkg: Path) -> None:
    """Walks the road and cuts the power at `moment`: while the arrays' initial resync runs,
    while the package is being extracted, or as soon as the progress shows status 6."""
    if moment == "arrays":
        answer: list = []

        def initialise() -> None:
            try:
                answer.append(prepare(ctx, guest, disks, disks, CORE_MB, 0, {}))
            except (OSError, http.client.HTTPException, VMError) as e:  # the cut ends it
                answer.append(e)
        threading.Thread(target=initialise, daemon=True).start()
        deadline = time.monotonic() + 600
        while "resync" not in guest.exec("cat /proc/mdstat") or \
                not re.search(r"^md9 :", guest.exec("cat /proc/mdstat"), re.M):
            assert not answer and time.monotonic() < deadline, "no array build was seen"
            time.sleep(0.5)
        guest.cut()
        return
    prepare(ctx, guest, disks, disks, CORE_MB, 0, {})
    guest.exec(f"cp /run/host/{pkg.name} /mnt/core/system.ins && sync", timeout=300)
    ok_data(guest.request("GET", "/disk/install"))
    deadline = time.monotonic() + 600
    while True:
        p = progress(guest)
        state = (p.get("status"), p.get("percent"))
        if moment == "extraction" and state == (3, 60):
            break
        assert moment != "extraction" or state[1] < 60, \
            f"the extraction was over before it could be cut: {p}"
        if moment == "installed" and state == (INSTALLED, 100):
            break
        assert isinstance(state[0], int) and state[0] >= 0, f"the installation failed: {p}"
        assert time.monotonic() < deadline, f"no moment to cut: {p}"
        time.sleep(0.05)
    guest.cut()


def cuts(ctx: Context) -> None:
    """BIOS, two disks: the power is cut at chosen moments of an installation (during the
    arrays' build, during the extraction, right after status 6), each time on fresh disks;
    then the road is walked again on the same disks, which keep their layout, and each disk
    boots alone. After the cut right after status 6 the installed tree is whole and each disk
    boots alone before any recovery."""
    start = time.monotonic()
    daemon = ctx.need_daemon()
    system_ins, marker = package(ctx)
    pkg = bulky_package(ctx, system_ins)
    files = {"system.ins": system_ins, pkg.name: pkg}
    for moment in CUT_MOMENTS:
        run = ctx.run / moment
        run.mkdir()
        disks = sata_disks(run, [0, 1])
        begun = time.monotonic()
        with Guest(run / "cut", ctx.image, disks=disks, daemon=daemon, port=ctx.port,
                   timeout=1200, files=files) as guest:
            cut_at(ctx, guest, moment, disks, pkg)
        ctx.timed(f"road to the cut ({moment})", time.monotonic() - begun)
        if moment == "installed":
            check_tree(ctx, "bios", disks, pkg, run / "tree")
            check_boots_alone(ctx, "bios", disks, marker, f"{moment}-cut")
        # Every cut leaves the core array's name on partition 2 of both disks, so the layout
        # counts as one to keep at the forced core size.
        with Guest(run / "again", ctx.image, disks=disks, daemon=daemon, port=ctx.port,
                   timeout=1200, files=files) as guest:
            prepare(ctx, guest, disks, disks, CORE_MB, 1, {d.serial: CORE_MB for d in disks})
            install_and_reboot(ctx, guest, system_ins, chunked=ctx.uploads())
        for d in disks:
            check_layout(d.image, f"port {d.port}", "bios")
        check_boots_alone(ctx, "bios", disks, marker, f"{moment}-again", reboot_markers())
    ctx.timed("whole power-cut scenario", time.monotonic() - start)


class Remote:
    """The release-information server and the package server, each on a loopback port of
    this machine, recording every request (server, target, headers)."""

    def __init__(self, package_path: Path, package_url: str, key: Path | None = None):
        """With `key` (a private key, PEM), the release information names the package's
        SHA-256, the request it answers and its validity (scripts/sign --bind), and its
        signature by scripts/sign answers the address with ".sig" appended."""
        self.requests: list[tuple[str, str, dict[str, str]]] = []
        self.lock = threading.Lock()
        data = package_path.read_bytes()
        info = {"coresize": CORE_MB, "swapsize": 2048, "fireware": package_url,
                "md5": hashlib.md5(data).hexdigest(), "version": "7.0-vm"}
        if key is None:
            reply = base64.b64encode(json.dumps(info).encode())
            self.release = self._serve("release", lambda target: reply)
        else:
            info["sha256"] = hashlib.sha256(data).hexdigest()
            signed_for: dict[str, tuple[bytes, bytes]] = {}

            def signed(target: str) -> tuple[bytes, bytes]:
                """The reply to `target` and its signature: signed information names the
                request it answers and its validity."""
                if target not in signed_for:
                    bound = subprocess.run([str(SIGN), "--bind", target, "+1 day"],
                                           input=json.dumps(info), capture_output=True,
                                           text=True, check=True).stdout
                    path = key.parent / "zan7.reply"
                    path.write_bytes(base64.b64encode(bound.encode()))
                    subprocess.run([str(SIGN), str(key), str(path)], check=True,
                                   capture_output=True)
                    signed_for[target] = (path.read_bytes(),
                                          path.with_name(path.name + ".sig").read_bytes())
                return signed_for[target]

            def answer(target: str) -> bytes:
                if target.endswith(".sig"):
                    return signed(target[:-len(".sig")])[1]
                return signed(target)[0]
            self.release = self._serve("release", answer)
        self.packages = self._serve("package", lambda target: data)

    def _serve(self, name: str, body: Callable[[str], bytes]) -> http.server.HTTPServer:
        remote = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 (the library's name)
                with remote.lock:
                    remote.requests.append((name, self.path, dict(self.headers)))
                data = body(self.path)
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    def seen(self, name: str) -> list[tuple[str, dict[str, str]]]:
        with self.lock:
            return [(t, h) for n, t, h in self.requests if n == name]

    def close(self) -> None:
        for s in (self.release, self.packages):
            s.shutdown()
            s.server_close()


SIGN = HERE.parent.parent / "scripts" / "sign"
# Run before the daemon starts: the release key the vendor put into the installer image.
RELEASE_KEY_SETUP = """#!/bin/sh
mkdir -p /etc/base && cp /run/host/release.pub /etc/base/release.pub
"""


def release_key(run: Path) -> tuple[Path, Path]:
    """A fresh Ed25519 key pair in the run folder: (private, public)."""
    private, public = run / "release.key", run / "release.pub"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", private], check=True,
                   capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", private, "-pubout", "-out", public], check=True,
                   capture_output=True)
    return private, public


RELEASE_HOST, RELEASE_ADDRESS = "release.zan.example", "10.0.2.100"
PACKAGE_HOST, PACKAGE_ADDRESS = "download.zan.example", "10.0.2.101"
BROWSER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"


def online(ctx: Context) -> None:
    """BIOS, one disk, the package downloaded: the release-information server and the package
    server run on this machine's loopback, reached from the guest through forwarded addresses
    under their host names in the guest's /etc/hosts. The daemon asks for the release
    information at start, downloads and checks the package on /ZAN/defaultInstall and
    installs it; the disk then boots alone."""
    start = time.monotonic()
    daemon = ctx.need_daemon()
    system_ins, marker = package(ctx)
    disks = sata_disks(ctx.run, [0])
    keyed = {}
    private = None
    if ctx.release_key:
        private, public = release_key(ctx.run)
        keyed = dict(setup=RELEASE_KEY_SETUP, files={"release.pub": public})
    remote = Remote(system_ins, f"http://{PACKAGE_HOST}/zan7/system.ins", private)
    try:
        with Guest(ctx.run, ctx.image, disks=disks, daemon=daemon, port=ctx.port,
                   timeout=1200, **keyed,
                   forwards={f"{RELEASE_ADDRESS}:80": remote.release.server_address[1],
                             f"{PACKAGE_ADDRESS}:80": remote.packages.server_address[1]},
                   hosts={RELEASE_HOST: RELEASE_ADDRESS, PACKAGE_HOST: PACKAGE_ADDRESS}) as guest:
            prepare(ctx, guest, disks, disks, CORE_MB, 0, {})
            release = remote.seen("release")
            assert len(release) == (2 if ctx.release_key else 1), f"release requests: {release}"
            target, headers = release[0]
            if ctx.release_key:
                assert release[1][0] == target + ".sig", f"signature request {release[1][0]}"
            kernel = (ctx.image / "kernel-release").read_text().strip()
            assert target.startswith(f"/zan7.php?k={kernel}&c=") and target.endswith("&v=zan7"), \
                f"release request {target}"
            assert headers.get("User-Agent", "").startswith(BROWSER_AGENT), headers
            assert remote.seen("package") == [], "the package was fetched before it was asked for"
            install_and_reboot(ctx, guest, system_ins, download=True)
            assert [t for t, _ in remote.seen("package")] == ["/zan7/system.ins"]
    finally:
        remote.close()
    check_layout(disks[0].image, "port 0", "bios")
    check_boots_alone(ctx, "bios", disks, marker, markers=reboot_markers())
    ctx.timed("whole online scenario", time.monotonic() - start)


def bios3(ctx: Context) -> None:
    """BIOS, three disks on AHCI ports 0, 2 and 3: ports 0 and 2 chosen, port 3 carries an
    earlier installation and user data; the package uploaded by chunks, auto-install switched
    on and a language chosen before the reboot."""
    installation(ctx, "bios", [0, 2, 3], [0, 2], 3, chunked=True, auto_install=True,
                 language=LANGUAGE)


def bios4(ctx: Context) -> None:
    """BIOS, four disks on AHCI ports 0 to 3, all chosen: four partitionings at once and
    four-member arrays."""
    installation(ctx, "bios", [0, 1, 2, 3], [0, 1, 2, 3], None)


def uefi1(ctx: Context) -> None:
    """UEFI, one disk on AHCI port 0: FAT32 boot partition, x86_64-efi GRUB, and the disk
    boots alone on fresh firmware variables."""
    installation(ctx, "uefi", [0], [0], None)


def uefi2(ctx: Context) -> None:
    """UEFI, two disks: port 0 chosen, port 1 carries an earlier UEFI installation (a FAT32
    boot partition labelled UZANDISK) and user data."""
    installation(ctx, "uefi", [0, 1], [0], 1)


def page_setup() -> str:
    """A guest setup script that installs the reference page's language files."""
    lines = ["#!/bin/sh", "set -e"]
    for lang in sorted((WWW / "lang").glob("*/lang.lang")):
        code = lang.parent.name
        lines += [f"mkdir -p /www/lang/{code}", f"cat >/www/lang/{code}/lang.lang <<'ZANLANG'",
                  lang.read_text().rstrip("\n"), "ZANLANG"]
    return "\n".join(lines) + "\n"


def shell(ctx: Context) -> None:
    """The guest with two blank disks, the daemon (if given) and the installer's reference
    page for a person to try: the console goes to the terminal; the guest ends when QEMU's time
    limit passes or on Ctrl-C."""
    system_ins, _ = package(ctx)
    disks = sata_disks(ctx.run, [0, 1])
    with Guest(ctx.run, ctx.image, mode=ctx.mode or "bios", disks=disks, daemon=ctx.daemon,
               port=ctx.port or 8080, timeout=3600, pages=WWW / "dist",
               setup=page_setup()) as guest:
        print(f"run: console log {guest.console_path}; the installer's page at "
              f"http://127.0.0.1:{guest.port}/; the system package to upload: {system_ins}",
              flush=True)
        shown = 0
        try:
            while guest.alive():
                text = guest.console()
                print(text[shown:], end="", flush=True)
                shown = len(text)
                time.sleep(0.3)
        except KeyboardInterrupt:  # the way a person ends the demo
            print("\nrun: stopping the guest", flush=True)


def page(ctx: Context) -> None:
    """The road of bios3 driven by the installer's reference page in Debian's chromium
    (tests/browser/walk.mjs) instead of by HTTP calls: BIOS, three disks on AHCI ports 0, 2 and
    3, ports 0 and 2 chosen by clicking, port 3 carrying an earlier installation and user data;
    the 8 GB core forced; the package uploaded by chunks with one attempt cut off; auto-install
    switched on and the page's second language chosen before the restart, which the page
    follows until the installer stops answering. Then each chosen disk boots alone to the marker
    and the reboot's files, and the unchosen disk keeps its partition 4 byte for byte while its
    boot code and marks are cleared."""
    start = time.monotonic()
    daemon = ctx.need_daemon()
    system_ins, marker = package(ctx)
    disks = sata_disks(ctx.run, [0, 2, 3])
    chosen = [d for d in disks if d.port in (0, 2)]
    other = next(d for d in disks if d.port == 3)
    begun = time.monotonic()
    user_digest = earlier_installation(ctx, other, system_ins, "bios")
    boot_code = diskimage.boot_code(other.image)
    ctx.timed("earlier installation on the unchosen disk", time.monotonic() - begun)
    with Guest(ctx.run, ctx.image, mode="bios", disks=disks, daemon=daemon, port=ctx.port,
               timeout=1200, pages=WWW / "dist", setup=page_setup()) as guest:
        ctx.timed("boot to the daemon's first answer", guest.wait_api())
        begun = time.monotonic()
        walked = subprocess.run(
            ["node", str(BROWSER / "walk.mjs"), "--url", f"http://127.0.0.1:{guest.port}/",
             "--road", "install", "--package", str(system_ins), "--core", str(CORE_MB),
             "--bays", ",".join(f"HDD{d.port + 1}" for d in chosen), "--auto-install",
             "--final-language", LANGUAGE, "--restart", "down",
             "--shots", str(ctx.run / "shots")],
            cwd=BROWSER, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=1200)
        print(walked.stdout + walked.stderr, end="", flush=True)
        assert walked.returncode == 0, "the browser walk failed"
        ctx.timed("the browser walk, list to reboot", time.monotonic() - begun)
        guest.wait_exit(120)
        assert "reboot: Restarting system" in guest.console(), "the guest did not reboot"
    for d in chosen:
        check_layout(d.image, f"port {d.port}", "bios")
    check_unchosen(other.image, "bios", user_digest, boot_code)
    check_boots_alone(ctx, "bios", chosen, marker, markers=reboot_markers(True, LANGUAGE))
    ctx.timed("whole page scenario", time.monotonic() - start)


SCENARIOS: dict[str, Callable[[Context], None]] = {
    "smoke": smoke, "shell": shell, "reference": reference, "bios3": bios3, "bios4": bios4,
    "uefi1": uefi1, "uefi2": uefi2, "reinstall": reinstall,
    "online": online, "page": page, "lvm1": lvm1, "lvm2": lvm2, "oldarrays": oldarrays,
    "luks": luks, "earlier": earlier, "held": held, "cuts": cuts}
