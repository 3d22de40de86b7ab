"""The scenarios of the virtual appliance. Each takes a Context, drives the daemon in the guest
through its HTTP API as the installer's web pages do, and raises VMError or AssertionError on
the first thing that is not as it must be."""
from __future__ import annotations

import re
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from vm import Disk, Guest, VMError

HEALTHY = 1  # the health status of a disk whose SMART data shows nothing wrong
DISK_LINE = re.compile(r"^zan-vm: disk (sd[a-z]+) serial=(\S*) ata=(\S*)$", re.M)


@dataclass
class Context:
    run: Path
    image: Path
    daemon: Path | None
    mode: str | None
    port: int
    build: Callable[..., Path]
    timings: dict[str, float] = field(default_factory=dict)

    def need_daemon(self) -> Path:
        if self.daemon is None:
            raise VMError("this scenario needs --daemon PATH")
        return self.daemon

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


def shell(ctx: Context) -> None:
    """The guest with two blank disks and the daemon (if given) for a person to try: the
    console goes to the terminal; the guest ends when QEMU's time limit passes or on Ctrl-C."""
    disks = sata_disks(ctx.run, [0, 1])
    with Guest(ctx.run, ctx.image, mode=ctx.mode or "bios", disks=disks, daemon=ctx.daemon,
               port=ctx.port or 8080, timeout=3600) as guest:
        print(f"run: console log {guest.console_path}; daemon at http://127.0.0.1:{guest.port}/",
              flush=True)
        shown = 0
        while guest.alive():
            text = guest.console()
            print(text[shown:], end="", flush=True)
            shown = len(text)
            time.sleep(0.3)


SCENARIOS: dict[str, Callable[[Context], None]] = {"smoke": smoke, "shell": shell}
