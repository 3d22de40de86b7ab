"""An installation by the daemon in the virtual appliance (QEMU, tests/vm), from /disk/initDisk
to status 6, against tests/vm/reference-install running the same commands, both on the same two
blank SATA disks in one guest boot, interleaved."""
from __future__ import annotations

import re
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import scenarios
import vm
from benchmarks import VM_DIR
from benchmarks.common import DAEMON, BenchError, verdict

VM_PAIRS = 5
VM_TARGET = 1.10  # the daemon may add at most 10 % to the installation's own commands
VM_POLL = 0.25  # seconds between progress polls: the resolution of the daemon's end
VM_PORTS = (0, 2)  # the AHCI ports of the two disks, both chosen
VM_TIMEOUT = 3600  # seconds the one guest may live
GUEST_DAEMON = "/usr/sbin/installDaemon"
GUEST_DAEMON_PID = "/run/bench-daemon.pid"
NS = 10**9

# Between installations: everything of the last one unmounted and stopped, the disks discarded
# whole (their sparse images get their holes back, so every installation starts on the same
# blank disks reading as zeros) and their tables read again.
VM_BLANK = r"""
dmesg -C
umount /mnt/bootparts /mnt/core 2>/dev/null
for m in /dev/md*; do [ -b "$m" ] && mdadm -S "$m" >/dev/null 2>&1; done
for d in /sys/block/sd*; do
  blkdiscard -f "/dev/${d##*/}" && blockdev --rereadpt "/dev/${d##*/}" || exit 1
done
sync
"""
# A fresh daemon for each installation, so that no run inherits the state of an earlier one.
VM_START_DAEMON = f"""
cp /run/host/bench-daemon {GUEST_DAEMON} && chmod 0755 {GUEST_DAEMON} || exit 1
(cd / && exec setsid {GUEST_DAEMON} </dev/null >/dev/console 2>&1) &
echo $! >{GUEST_DAEMON_PID}
"""
VM_STOP_DAEMON = f"""
pid=$(cat {GUEST_DAEMON_PID}) || exit 1
gone() {{ [ ! -d /proc/$pid ] || grep -q '^State:.*Z' /proc/$pid/status; }}
kill "$pid"
for _ in $(seq 100); do gone && exit 0; sleep 0.1; done
kill -9 "$pid"
for _ in $(seq 50); do gone && exit 0; sleep 0.1; done
exit 1
"""
# Each command timed inside the guest: the nanoseconds it took on the last line of its output.
VM_TIMED = "t0=$(date +%s%N); {command} || exit 1; echo $(( $(date +%s%N) - t0 ))"
VM_PLACE = "cp /run/host/system.ins /mnt/core/system.ins && sync"
VM_REFERENCE = "/run/host/reference-install bios {core} /run/host/system.ins {serials}"
PHASE_LINE = re.compile(r"^zan-vm: phase (\w+) at ([\d.]+) s$", re.M)
# The kernel's own account of the core array's initial resync, the longest step of both.
VM_RESYNC = "dmesg | grep -E 'md: (resync of RAID array md9|md9: resync done)'"
RESYNC_LINE = re.compile(r"^\[\s*([\d.]+)\] md: (?:resync of RAID array md9|md9: resync done)",
                         re.M)
# The daemon's own CPU time (user and system, its children not counted), in the guest's ticks.
VM_DAEMON_CPU = f"cat /proc/$(cat {GUEST_DAEMON_PID})/stat"
GUEST_TICK = 100


def vm_build(script: str, *args: str) -> Path:
    """The folder that tests/vm/build-image or build-package prints (cached by their inputs)."""
    r = subprocess.run([str(VM_DIR / script), *args], stdout=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise BenchError(f"tests/vm/{script} failed with status {r.returncode}")
    return Path(r.stdout.strip().splitlines()[-1])


def guest_seconds(guest, command: str, timeout: float) -> float:
    out = guest.exec(VM_TIMED.format(command=command), timeout)
    return int(out.strip().splitlines()[-1]) / NS


def resync_seconds(guest) -> float:
    """How long the kernel took for the core array's initial resync in the last run."""
    times = [float(t) for t in RESYNC_LINE.findall(guest.exec(VM_RESYNC))]
    if len(times) != 2:
        raise BenchError(f"no start and end of the core array's resync in the kernel log: {times}")
    return times[1] - times[0]


def vm_daemon_run(ctx, guest, disks) -> dict[str, float]:
    """One installation by a fresh daemon through the web pages' road: the list, health,
    selection and forced core size untimed, then /disk/initDisk (its request), the package
    placed in /mnt/core (timed in the guest) and /disk/install to status 6 (from the request
    to the first poll that shows it)."""
    guest.exec(VM_START_DAEMON)
    scenarios.prepare(ctx, guest, disks, disks, scenarios.CORE_MB, 0, {})
    init = ctx.timings["disk initialisation (/disk/initDisk)"]
    place = guest_seconds(guest, VM_PLACE, 300)
    began = time.monotonic()
    scenarios.ok_data(guest.request("GET", "/disk/install"))
    scenarios.wait_installed(guest, 900, VM_POLL)
    install = time.monotonic() - began
    fields = guest.exec(VM_DAEMON_CPU).rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / GUEST_TICK
    guest.exec(VM_STOP_DAEMON)
    return {"total": init + place + install, "prepare": init, "install": place + install,
            "resync": resync_seconds(guest), "cpu": cpu}


def vm_reference_run(guest, disks) -> dict[str, float]:
    """One run of the reference script on the same disks; its phase lines split the time into
    the disks' preparation (partitions, arrays, resync) and the installation."""
    shown = len(guest.console())
    serials = " ".join(d.serial for d in disks)
    total = guest_seconds(guest, VM_REFERENCE.format(core=scenarios.CORE_MB, serials=serials),
                          900)
    phases = {name: float(at) for name, at in PHASE_LINE.findall(guest.console()[shown:])}
    if "install" not in phases or "end" not in phases:
        raise BenchError(f"the reference script printed no phase lines: {phases}")
    return {"total": total, "prepare": phases["install"] - phases.get("partition", 0.0),
            "install": phases["end"] - phases["install"], "resync": resync_seconds(guest)}


def run(parent: Path) -> None:
    image = vm_build("build-image")
    system_ins = vm_build("build-package", str(image)) / "system.ins"
    work = Path(tempfile.mkdtemp(prefix="zan-bench-vm-", dir=parent))
    ctx = scenarios.Context(run=work, image=image, daemon=DAEMON, mode="bios", port=0,
                            build=vm_build)
    disks = scenarios.sata_disks(work, list(VM_PORTS))
    files = {"system.ins": system_ins, "reference-install": VM_DIR / "reference-install",
             "bench-daemon": DAEMON}
    daemon_runs: list[dict[str, float]] = []
    reference_runs: list[dict[str, float]] = []
    kept = False
    try:
        with vm.Guest(work, image, mode="bios", disks=disks, timeout=VM_TIMEOUT,
                      files=files) as guest:
            guest.wait_console(r"^zan-vm: ready$", 120)
            for pair in range(VM_PAIRS):
                # Interleaved and in turns first, so that a drift of the machine or the
                # first writes into the sparse images hit both alike.
                order = ("daemon", "reference") if pair % 2 == 0 else ("reference", "daemon")
                for who in order:
                    guest.exec(VM_BLANK, 300)
                    if who == "daemon":
                        daemon_runs.append(vm_daemon_run(ctx, guest, disks))
                    else:
                        reference_runs.append(vm_reference_run(guest, disks))
                    r = (daemon_runs if who == "daemon" else reference_runs)[-1]
                    print(f"  pair {pair + 1} {who}: {r['total']:.1f} s", flush=True)
            guest.poweroff()
    except (vm.VMError, AssertionError) as e:
        kept = True
        raise BenchError(f"{e}\nthe guest's folder is kept: {work}") from None
    finally:
        if not kept:
            shutil.rmtree(work, ignore_errors=True)
    print_vm(daemon_runs, reference_runs)


def print_vm(daemon_runs: list[dict[str, float]], reference_runs: list[dict[str, float]]) -> None:
    print(f"\n(d) an installation of the test package in the virtual appliance (QEMU TCG, "
          f"{vm.CPUS} CPUs, BIOS, two blank 12 GB SATA disks, {scenarios.CORE_MB} MB core "
          f"forced), by the daemon from /disk/initDisk to status 6, against "
          f"tests/vm/reference-install; {VM_PAIRS} interleaved pairs in one guest boot, the disks "
          f"discarded and a fresh daemon before each run")
    print("  (disks: up to the prepared, mounted core array; install: the package to the end; "
          "resync: the kernel's time for the core array's resync within the disks' part; "
          "CPU: the daemon's own CPU seconds in the guest, its commands not counted)")
    print(f"  {'pair':<5} {'daemon s':>9} {'(disks':>7} {'+ install)':>10} {'resync':>7} "
          f"{'CPU':>5} {'reference s':>12} {'(disks':>7} {'+ install)':>10} {'resync':>7} "
          f"{'ratio':>6}")
    for i, (d, r) in enumerate(zip(daemon_runs, reference_runs)):
        print(f"  {i + 1:<5} {d['total']:>9.1f} {d['prepare']:>7.1f} {d['install']:>10.1f} "
              f"{d['resync']:>7.1f} {d['cpu']:>5.1f} {r['total']:>12.1f} {r['prepare']:>7.1f} "
              f"{r['install']:>10.1f} {r['resync']:>7.1f} {d['total'] / r['total']:>6.3f}")
    med, ref = ({k: statistics.median(x[k] for x in runs) for k in ("total", "prepare", "install")}
                for runs in (daemon_runs, reference_runs))
    ratio = med["total"] / ref["total"]
    pair_ratio = statistics.median(d["total"] / r["total"]
                                   for d, r in zip(daemon_runs, reference_runs))
    print(f"  median daemon {med['total']:.1f} s (disks {med['prepare']:.1f}, install "
          f"{med['install']:.1f}), reference {ref['total']:.1f} s (disks {ref['prepare']:.1f}, "
          f"install {ref['install']:.1f})")
    print(f"  ratio daemon / reference: {ratio:.3f} (median of the pairs' ratios "
          f"{pair_ratio:.3f}); the daemon adds {100 * (ratio - 1):+.1f} % (target <= "
          f"{100 * (VM_TARGET - 1):.0f} %: {verdict(ratio <= VM_TARGET)})")
