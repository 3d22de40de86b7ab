"""The virtual appliance's harness: boots the installer guest under QEMU (software emulation,
always under `timeout`) with SATA disks on chosen AHCI ports, in BIOS mode (SeaBIOS, machine
pc) or UEFI mode (OVMF, machine q35, a copy of the firmware variables per boot), forwards the
daemon's port 80 to a loopback port of this machine, and boots an installed disk alone to read
what its system prints on the serial console.

Every boot has a run folder: the guest's serial console (console.log), QEMU's own output
(qemu.log), the folder shared into the guest by 9p (share/, with out/syslog.log written by the
guest) and the disk images. Callers keep the folder when a scenario fails."""
from __future__ import annotations

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

QEMU = "qemu-system-x86_64"
BRIDGE = Path(__file__).resolve().parent / "bridge.py"
OVMF_CODE = Path("/usr/share/OVMF/OVMF_CODE_4M.fd")
OVMF_VARS = Path("/usr/share/OVMF/OVMF_VARS_4M.fd")
SEABIOS = Path("/usr/share/seabios/bios-256k.bin")
GUEST_ADDRESS_PORT = 80
KERNEL_CMDLINE = "console=ttyS0,115200 loglevel=4 panic=-1"
MEMORY_MB = 2048
CPUS = 2
KILL_GRACE = 10  # seconds between timeout's TERM and its KILL
DISK_SIZE = 12 * 10**9


class VMError(Exception):
    """A failure of the harness or the guest; the message names the run folder to look at."""


def check_host() -> None:
    """Fails with a clear message when QEMU or its firmware cannot be used at all, so that a
    scenario never passes by not running."""
    missing = [str(p) for p in (OVMF_CODE, OVMF_VARS, SEABIOS) if not p.exists()]
    if shutil.which(QEMU) is None:
        missing.insert(0, QEMU)
    if shutil.which("timeout") is None:
        missing.append("timeout")
    if missing:
        raise VMError("QEMU cannot run: missing " + ", ".join(missing)
                      + " (run tests/vm/install-deps as root)")
    r = subprocess.run(["timeout", "20", QEMU, "-version"], capture_output=True, text=True)
    if r.returncode != 0:
        raise VMError(f"QEMU cannot run: {QEMU} -version exited {r.returncode}: "
                      + (r.stderr or r.stdout).strip())


@dataclass
class Disk:
    """One SATA disk: a sparse raw image on AHCI port `port` (0-based), whose serial number
    the guest reads from the disk's identify data."""
    port: int
    image: Path
    serial: str = ""
    size: int = DISK_SIZE

    def create(self) -> None:
        if not self.image.exists():
            with open(self.image, "wb") as f:
                f.truncate(self.size)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def firmware_args(mode: str, run: Path, stem: str) -> list[str]:
    """Machine and firmware: SeaBIOS on `pc`, or OVMF on `q35` with fresh variables."""
    if mode == "bios":
        return ["-machine", "pc", "-bios", str(SEABIOS)]
    if mode == "uefi":
        vars_copy = run / f"{stem}-OVMF_VARS.fd"
        shutil.copyfile(OVMF_VARS, vars_copy)
        return ["-machine", "q35",
                "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
                "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
    raise ValueError(f"mode {mode!r}: bios or uefi")


def disk_args(mode: str, disks: list[Disk]) -> list[str]:
    """SATA disks on the AHCI ports asked for. On pc an AHCI controller is added; q35 has one
    built in (its ports are ide.0 to ide.5), so port N is ataN+1 in both machines."""
    args = [] if mode == "uefi" else ["-device", "ahci,id=ahci"]
    bus = "ide" if mode == "uefi" else "ahci"
    for i, d in enumerate(disks):
        if not 0 <= d.port <= 5:
            raise ValueError(f"AHCI port {d.port}: 0 to 5")
        d.create()
        args += ["-drive", f"if=none,id=disk{i},file={d.image},format=raw,cache=unsafe,"
                 "discard=unmap,detect-zeroes=unmap",
                 "-device", f"ide-hd,bus={bus}.{d.port},drive=disk{i}"
                 + (f",serial={d.serial}" if d.serial else "")]
    return args


@dataclass
class Response:
    status: int
    body: bytes

    def json(self):
        return json.loads(self.body)


@dataclass
class Guest:
    """One boot of the installer guest: the daemon at http://127.0.0.1:<port>/."""
    run: Path
    image: Path  # the folder that build-image printed
    mode: str = "bios"
    disks: list[Disk] = field(default_factory=list)
    daemon: Path | None = None
    timeout: int = 900  # seconds QEMU may live at most
    port: int = 0
    setup: str | None = None  # a shell script the guest runs before starting the daemon
    files: dict[str, Path] = field(default_factory=dict)  # copied into the shared folder
    pages: Path | None = None  # the installer's web pages, served from the static folder
    # Guest connections to an address ("10.0.2.100:80") go to a loopback port of this machine.
    forwards: dict[str, int] = field(default_factory=dict)
    hosts: dict[str, str] = field(default_factory=dict)  # host name -> address, /etc/hosts
    proc: subprocess.Popen | None = None
    started: float = 0.0
    jobs: int = 0

    @property
    def share(self) -> Path:
        return self.run / "share"

    @property
    def console_path(self) -> Path:
        return self.run / "console.log"

    def start(self) -> None:
        self.run.mkdir(parents=True, exist_ok=True)
        if self.share.exists():
            shutil.rmtree(self.share)
        (self.share / "out").mkdir(parents=True)
        (self.share / "ctl").mkdir()
        if self.daemon is not None:
            shutil.copyfile(self.daemon, self.share / "installDaemon")
        if self.pages is not None:
            shutil.copytree(self.pages, self.share / "pages")
        for name, src in self.files.items():
            shutil.copy2(src, self.share / name)
        if self.hosts:
            (self.share / "hosts").write_text(
                "".join(f"{ip} {name}\n" for name, ip in self.hosts.items()))
        (self.share / "guest.env").write_text(f"ZAN_VM_DISKS={len(self.disks)}\n")
        if self.setup is not None:
            (self.share / "setup").write_text(self.setup)
            os.chmod(self.share / "setup", 0o755)
        self.port = self.port or free_port()
        args = ["timeout", f"--kill-after={KILL_GRACE}", str(self.timeout), QEMU,
                "-accel", "tcg", "-cpu", "max", "-smp", str(CPUS), "-m", str(MEMORY_MB),
                "-nodefaults", "-display", "none", "-monitor", "none", "-no-reboot",
                "-serial", f"file:{self.console_path}",
                *firmware_args(self.mode, self.run, "installer"),
                "-kernel", str(self.image / "bzImage"),
                "-initrd", str(self.image / "installer.cpio"),
                "-append", KERNEL_CMDLINE,
                "-netdev", f"user,id=n0,restrict=on,"
                f"hostfwd=tcp:127.0.0.1:{self.port}-:{GUEST_ADDRESS_PORT}"
                + "".join(f",guestfwd=tcp:{addr}-cmd:{sys.executable} {BRIDGE} {port}"
                          for addr, port in self.forwards.items()),
                "-device", "virtio-net-pci,netdev=n0",
                "-virtfs", f"local,path={self.share},mount_tag=host,security_model=none,"
                "id=host",
                *disk_args(self.mode, self.disks)]
        (self.run / "qemu.cmd").write_text(" ".join(args) + "\n")
        self.started = time.monotonic()
        with open(self.run / "qemu.log", "wb") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)

    def console(self) -> str:
        try:
            return self.console_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def fail(self, what: str) -> VMError:
        tail = "\n".join(self.console().splitlines()[-30:])
        qlog = ""
        if (self.run / "qemu.log").exists():
            qlog = (self.run / "qemu.log").read_text(errors="replace").strip()
        return VMError(f"{what}\n-- last console lines ({self.console_path}):\n{tail}"
                       + (f"\n-- qemu: {qlog}" if qlog else ""))

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait_console(self, pattern: str, timeout: float) -> re.Match:
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern, re.M)
        while True:
            m = rx.search(self.console())
            if m:
                return m
            if not self.alive():
                raise self.fail(f"QEMU ended (status {self.proc.returncode}) before the "
                                f"console showed {pattern!r}")
            if time.monotonic() > deadline:
                raise self.fail(f"no {pattern!r} on the console within {timeout:.0f} s")
            time.sleep(0.2)

    def request(self, method: str, target: str, body: bytes | str | dict | list | None = None,
                headers: dict[str, str] | None = None, timeout: float = 60) -> Response:
        hdrs = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            hdrs.setdefault("Content-Type", "application/json")
        if isinstance(body, str):
            body = body.encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, target, body=body, headers=hdrs)
            r = conn.getresponse()
            return Response(r.status, r.read())
        finally:
            conn.close()

    def wait_api(self, timeout: float = 180) -> float:
        """Waits until the daemon answers over the forwarded port; returns the seconds since
        QEMU started."""
        deadline = time.monotonic() + timeout
        while True:
            if not self.alive():
                raise self.fail(f"QEMU ended (status {self.proc.returncode}) before the "
                                "daemon answered")
            try:
                r = self.request("GET", "/ZAN/getProgress", timeout=5)
                if r.status == 200:
                    return time.monotonic() - self.started
            except (OSError, http.client.HTTPException):
                pass
            if time.monotonic() > deadline:
                raise self.fail(f"the daemon did not answer within {timeout:.0f} s")
            time.sleep(0.5)

    def exec(self, script: str, timeout: float = 120) -> str:
        """Runs a shell script in the guest through its init; returns its output, fails on a
        non-zero status."""
        self.jobs += 1
        name = f"job{self.jobs}"
        tmp = self.share / "ctl" / f"{name}.tmp"
        tmp.write_text(script)
        tmp.rename(self.share / "ctl" / f"{name}.sh")
        status = self.share / "out" / f"{name}.status"
        deadline = time.monotonic() + timeout
        while not status.exists() or not status.read_text().endswith("\n"):
            if not self.alive():
                raise self.fail(f"QEMU ended while the guest ran: {script!r}")
            if time.monotonic() > deadline:
                raise self.fail(f"the guest did not run {script!r} within {timeout:.0f} s")
            time.sleep(0.2)
        out = (self.share / "out" / f"{name}.out").read_text(errors="replace")
        if status.read_text().strip() != "0":
            raise self.fail(f"in the guest, {script!r} exited {status.read_text().strip()}:"
                            f"\n{out}")
        return out

    def wait_exit(self, timeout: float) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise self.fail(f"the guest did not end within {timeout:.0f} s") from None

    def poweroff(self, timeout: float = 60) -> None:
        """Asks the guest's init to power off (it syncs and unmounts first)."""
        if not self.alive():
            return
        (self.share / "ctl" / "poweroff").touch()
        self.wait_exit(timeout)

    def cut(self) -> None:
        """Ends the guest as a power cut would: QEMU gets no chance to run anything more, so
        what the guest had not yet written to its disks is lost."""
        if self.alive():
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
            # QEMU dies beside timeout, not before it: its disks stay locked until it is gone.
            deadline = time.monotonic() + 30
            while True:
                try:
                    os.killpg(self.proc.pid, 0)
                except ProcessLookupError:
                    break
                if time.monotonic() > deadline:
                    raise self.fail("QEMU outlived the power cut by 30 s")
                time.sleep(0.1)

    def kill(self) -> None:
        if self.alive():
            os.killpg(self.proc.pid, 15)
            try:
                self.proc.wait(KILL_GRACE + 5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait()

    def __enter__(self) -> Guest:
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.kill()


def boot_disk(run: Path, mode: str, image: Path, stem: str, pattern: str,
              timeout: int = 240) -> tuple[re.Match, float]:
    """Boots one installed disk alone on AHCI port 0 through the firmware (no kernel given)
    and waits for QEMU to end (the installed system powers off after printing). Returns the
    match of `pattern` on its console and the seconds the boot took."""
    console = run / f"{stem}.console.log"
    args = ["timeout", f"--kill-after={KILL_GRACE}", str(timeout), QEMU,
            "-accel", "tcg", "-cpu", "max", "-smp", str(CPUS), "-m", "512",
            "-nodefaults", "-display", "none", "-monitor", "none", "-no-reboot",
            "-serial", f"file:{console}",
            *firmware_args(mode, run, stem), *disk_args(mode, [Disk(0, image)])]
    (run / f"{stem}.qemu.cmd").write_text(" ".join(args) + "\n")
    start = time.monotonic()
    with open(run / f"{stem}.qemu.log", "wb") as log:
        status = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT).returncode
    took = time.monotonic() - start
    text = console.read_text(errors="replace") if console.exists() else ""
    m = re.search(pattern, text, re.M)
    if m is None:
        tail = "\n".join(text.splitlines()[-30:])
        raise VMError(f"{image.name} booted alone in {mode} mode (QEMU status {status}, "
                      f"{took:.0f} s) without {pattern!r} on its console ({console}):\n{tail}")
    return m, took
