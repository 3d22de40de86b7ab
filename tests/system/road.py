"""The road of an installation as the web pages walk it (select, check, initialise, install)
and the exact commands the daemon runs on it, for the disk initialisation and installation
tests. Commands are Sandbox.commands() entries: ("sh", line) or (program, argv)."""
from __future__ import annotations

import base64
import fnmatch
import json
import threading
import time

from observe import Since, envelope

MB = 10**6
CORE_DEFAULT = 32768
SWAP_NAME, CORE_NAME = "UZANSWAP-X86-S64", "UZANCORE-X86-S64"
PACKAGE = "/mnt/core/system.ins"
RUN_DONE = envelope(True, "", True)
INSTALL_STARTED = envelope(True, "", None)
INSTALL_TIMEOUT = 60.0


def listed(box) -> dict[str, dict]:
    return {d["path"]: d for d in box.request("GET", "/disk/diskList").json()["data"]}


def select(box, *paths, **fields) -> list[dict]:
    """Stores the listed disks of these paths (with fields replaced); returns what was sent."""
    disks = listed(box)
    sent = [dict(disks[p], **fields) for p in paths]
    r = box.request("POST", "/disk/selectDisk", json.dumps({"diskList": sent}))
    assert r.body == envelope(True, ""), r.body
    return sent


def check(box) -> list[dict]:
    return box.request("GET", "/disk/checkDiskPartition").json()["data"]["diskList"]


def init(box):
    return box.request("GET", "/disk/initDisk")


def progress(box) -> dict:
    return box.request("GET", "/ZAN/getProgress").json()["data"]


def phase(box) -> bytes | None:
    return box.read_file("/www/stateFile")


def md_entries(box) -> list[str]:
    """The md* entries of the appliance's /dev, as the directory lists them."""
    r = box.exec_inside(["/usr/bin/python3", "-c", "import os; print('\\n'.join(os.listdir('/dev')))"],
                        check=True)
    return [n for n in r.stdout.decode().split() if fnmatch.fnmatchcase(n, "md*")]


def stops(names: list[str]) -> list:
    """The commands that stop these arrays, in the one order the daemon uses: by name, byte by
    byte, whatever order the directory lists them in."""
    return [c for n in sorted(names, key=str.encode)
            for c in (("umount", [f"/dev/{n}"]), ("sh", f"mdadm -S /dev/{n}"))]


# Zeroed on either side of each place where partitions meet and at both ends of a disk or a new
# array, before the table or the file system is written.
SIGNATURE_REACH = 8 << 20
DISK_BYTES = 40 * 10**9  # the disks of machine.bios()
NEW_ARRAY_SECTORS = 4 * 1024 * 1024  # what the fake mdadm's arrays measure


def zero_line(path: str, start: int, end: int) -> tuple[str, str]:
    return ("sh", f"dd if=/dev/zero of={path} bs=512 seek={start // 512} "
                  f"count={(end - start) // 512} conv=fsync")


def partition_lines(path: str, core: int = CORE_DEFAULT, disk_bytes: int = DISK_BYTES) -> list:
    size, reach = disk_bytes // 512 * 512, SIGNATURE_REACH
    meets = [mb * MB for mb in (300, core + 300, core + 2348)]
    return [
        ("sh", f"dd if=/dev/zero of={path} bs=1024 count=1"),
        zero_line(path, 0, reach),
        *[zero_line(path, (at - reach) // 512 * 512, (at + reach) // 512 * 512) for at in meets],
        zero_line(path, size - reach, size),
        ("sh", f"parted -s {path} mktable gpt"),
        ("sh", f"parted -s {path} mkpart primary 0% 300"),
        ("sh", f"parted -s {path} mkpart primary 300 {core + 300}"),
        ("sh", f"parted -s {path} mkpart primary {core + 300} {core + 2348}"),
        ("sh", f"parted -s {path} mkpart primary {core + 2348} 100%"),
    ] + [("sh", f"mdadm --zero-superblock {path}{n}") for n in (1, 2, 3, 4)]


def array_lines(paths: list[str]) -> list:
    n = len(paths)
    swap = " ".join(f"{p}3" for p in paths)
    core = " ".join(f"{p}2" for p in paths)
    return [
        ("sh", 'echo -e "y\\n" >/tmp/mdadm.io'),
        ("sh", f"mdadm -C /dev/md8 -l1 -n{n} -N{SWAP_NAME} {swap} --force  </tmp/mdadm.io"),
        ("sh", f"mdadm -C /dev/md9 -l1 -n{n} -N{CORE_NAME} {core} --force  </tmp/mdadm.io"),
        *array_ends("/dev/md8"),
        ("sh", "mke2fs -t ext4 /dev/md8"),
        *array_ends("/dev/md9"),
        ("sh", "mke2fs -t ext4 /dev/md9"),
    ]


def array_ends(path: str) -> list:
    size = NEW_ARRAY_SECTORS * 512
    return [zero_line(path, 0, SIGNATURE_REACH), zero_line(path, size - SIGNATURE_REACH, size)]


RUN_TAIL = [("sh", "mount /dev/md9 /mnt/core"), ("sh", "rm -rf /mnt/core/*")]


def of_disk(command, path: str) -> bool:
    """Whether a command names this disk or one of its partitions."""
    words = command[1].split() if command[0] == "sh" else command[1]
    for w in words:
        w = w.strip('"').split("=", 1)[-1]
        if w == path or w.startswith(path) and w[len(path):].isdigit():
            return True
    return False


def run_commands(box, since_journal, paths_partitioned: dict[str, int], members: list[str],
                 md_before: list[str], before: list | None = None) -> None:
    """Asserts the commands of one run: the clearing of unchosen disks' marks (before), the
    stops, each partitioned disk's lines (threads interleave, so per disk), mdev, the arrays
    with these members in this order, the mount and the emptying."""
    got = box.commands(since_journal)
    before = before or []
    head = len(before) + 2 * len(md_before)
    assert got[:head] == before + stops(md_before)
    n_part = sum(len(partition_lines(p, core)) for p, core in paths_partitioned.items())
    middle, tail = got[head:head + n_part], got[head + n_part:]
    for path, core in paths_partitioned.items():
        assert [c for c in middle if of_disk(c, path)] == partition_lines(path, core), path
    assert sorted(map(repr, middle)) == sorted(
        repr(c) for p, core in paths_partitioned.items() for c in partition_lines(p, core))
    assert tail == [("mdev", ["-s"])] + array_lines(members) + RUN_TAIL


def boundaries_mb(image) -> list[tuple[int, int]]:
    """(start, end) of each GPT entry in MB, rounded as parted rounds the positions it was
    given."""
    import images
    return [(round(first * 512 / MB), round((last + 1) * 512 / MB))
            for first, last in images.gpt_entries(image) if last]


def layout_mb(core: int, disk_end_mb: int) -> list[tuple[int, int]]:
    return [(1, 300), (300, core + 300), (core + 300, core + 2348), (core + 2348, disk_end_mb)]


def in_background(fn, *args):
    """Runs fn on a thread; returns (thread, a dict that gets "value" when it returns, or
    "error", the exception it met: a request cut off by a killed daemon, say)."""
    out = {}

    def run():
        try:
            out["value"] = fn(*args)
        except Exception as e:  # noqa: BLE001 - handed to the caller
            out["error"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, out


def wait_progress(box, done, what: str = "the installation's end",
                  timeout: float = INSTALL_TIMEOUT) -> dict:
    """Polls /ZAN/getProgress until done(record) holds; returns that record."""
    def check():
        p = progress(box)
        return p if done(p) else None
    return box.wait_for(check, what, timeout)


def install_ended(p: dict) -> bool:
    return p["status"] in (6, -1, -2)


def b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


def prepared(box, *paths) -> None:
    """The road up to an installation: select, check, initialise; asserts success."""
    select(box, *paths)
    check(box)
    r = init(box)
    assert r.body == RUN_DONE, r.body


def start_install(box) -> None:
    """GET /disk/install, then waits for its run to extract the package. The run changes the
    record only once its thread holds the install lock; until then a poll still reads the
    previous run's end, which install_ended would take for this run's."""
    since = Since(box)
    assert box.request("GET", "/disk/install").body == INSTALL_STARTED
    box.wait_for(lambda: [c for c in since.calls() if c[0] == "tar"], "the run's extraction",
                 timeout=INSTALL_TIMEOUT)  # a run before may still hold the lock


def install(box, data: bytes) -> dict:
    """Places the package and installs; returns the final progress record."""
    box.write_file(PACKAGE, data)
    start_install(box)
    return wait_progress(box, install_ended)
