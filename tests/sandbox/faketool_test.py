"""The generic fake tool: journals every call, answers by the first matching rule, exits 0
silently without one, and its dd really reads and writes (without truncating) images."""
import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from machine import (INSTALLED_MARKS, Board, Disk, Machine, Raw, Rule, Sata, Smart,
                     installer_layout, msdos, smart_rule)

HERE = Path(__file__).resolve().parent


@pytest.fixture
def io(tmp_path):
    """An io directory laid out as in the sandbox: bin/faketool.py with tools linked to it."""
    (tmp_path / "bin").mkdir()
    shutil.copy2(HERE / "faketool.py", tmp_path / "bin/faketool.py")
    for tool in ("smartctl", "dd", "parted", "blkid", "mdadm"):
        os.symlink("faketool.py", tmp_path / "bin" / tool)
    (tmp_path / "journal.jsonl").touch()
    return tmp_path


def scenario(io, rules):
    """rules: a tool's Rule list by tool name, or a whole Machine."""
    data = rules.scenario() if isinstance(rules, Machine) else {
        tool: [r.to_json() for r in rs] for tool, rs in rules.items()}
    (io / "scenario.json").write_text(json.dumps(data))


def run(io, tool, *args, cwd="/"):
    return subprocess.run([str(io / "bin" / tool), *args], capture_output=True, cwd=cwd)


RULES = [
    Rule(args=("print",), stdout="exact\n"),
    Rule(prefix=("-s", "/dev/sda"), stdout="prefix\n", stderr="warn\n", exit=3),
    Rule(regex=r"mkpart .* 100%$", stdout="regex\n"),
    Rule(prefix=("-s",), regex="mktable", stdout="both\n"),
    Rule(prefix=("-s",), stdout="later\n"),
]


@pytest.mark.parametrize("args,stdout,stderr,status", [
    (["print"], b"exact\n", b"", 0),
    (["print", "x"], b"", b"", 0),  # exact means exact: no rule, so silent success
    (["-s", "/dev/sda", "mktable", "gpt"], b"prefix\n", b"warn\n", 3),  # first match wins
    (["/dev/sdb", "mkpart", "primary", "300", "100%"], b"regex\n", b"", 0),
    (["-s", "/dev/sdb", "mktable", "gpt"], b"both\n", b"", 0),
    (["-s", "/dev/sdb", "print"], b"later\n", b"", 0),
    ([], b"", b"", 0),
])
def test_first_matching_rule_answers(io, args, stdout, stderr, status):
    scenario(io, {"parted": RULES})
    r = run(io, "parted", *args)
    assert (r.stdout, r.stderr, r.returncode) == (stdout, stderr, status)


def test_every_call_is_journaled_in_order_with_its_cwd(io, tmp_path):
    scenario(io, {})
    run(io, "parted", "-s", "/dev/sda", "print")
    run(io, "smartctl", "-j", "-a", "/dev/sda", cwd=tmp_path)
    lines = [json.loads(x) for x in (io / "journal.jsonl").read_text().splitlines()]
    assert lines == [
        {"tool": "parted", "argv": ["-s", "/dev/sda", "print"], "cwd": "/"},
        {"tool": "smartctl", "argv": ["-j", "-a", "/dev/sda"], "cwd": str(tmp_path)},
    ]


def test_scenario_is_read_on_every_call(io):
    scenario(io, {"parted": [Rule(stdout="one\n")]})
    assert run(io, "parted").stdout == b"one\n"
    scenario(io, {"parted": [Rule(stdout="two\n")]})
    assert run(io, "parted").stdout == b"two\n"


def test_dd_zeroes_without_truncating(io, tmp_path):
    scenario(io, Machine(disks=()))
    img = tmp_path / "sda"
    img.write_bytes(b"\xff" * 4096)
    r = run(io, "dd", "if=/dev/zero", f"of={img}", "bs=1", "count=446")
    assert r.returncode == 0
    data = img.read_bytes()
    assert data == bytes(446) + b"\xff" * (4096 - 446)


def test_dd_reads_the_first_sector_to_stdout(io, tmp_path):
    scenario(io, Machine(disks=()))
    img = tmp_path / "sda"
    img.write_bytes(bytes(range(256)) * 8)
    r = run(io, "dd", f"if={img}", "bs=512", "count=1")
    assert (r.returncode, r.stdout) == (0, (bytes(range(256)) * 2))
    assert r.stderr == b"1+0 records in\n1+0 records out\n"


def test_dd_fails_like_dd_on_a_missing_input(io, tmp_path):
    scenario(io, Machine(disks=()))
    r = run(io, "dd", f"if={tmp_path}/nope", "bs=512", "count=1")
    assert r.returncode == 1
    assert r.stderr == f"dd: failed to open '{tmp_path}/nope': No such file or directory\n".encode()


def test_machine_rules_come_before_the_implied_ones(io, tmp_path):
    m = Machine(disks=(), tools={"dd": (Rule(prefix=("if=/dev/sda",), exit=1),)})
    scenario(io, m)
    img = tmp_path / "img"
    img.write_bytes(b"x" * 512)
    assert run(io, "dd", "if=/dev/sda", "bs=512").returncode == 1
    assert run(io, "dd", f"if={img}", "bs=512").stdout == b"x" * 512


@pytest.mark.parametrize("args,answers", [
    (["-j", "-a", "/dev/sda"], True),
    (["-d", "nvme", "-a", "-j", "/dev/sda"], True),
    (["-j", "-a", "/dev/sdab"], False),
    (["-j", "-a", "/dev/sda1"], False),
])
def test_smart_rule_is_per_device(args, answers):
    from faketool import matches
    rule = smart_rule(Disk("sda", Sata(1), smart=Smart({"x": 1}, exit=4))).to_json()
    assert matches(rule, args) is answers
    assert (rule["stdout"], rule["exit"]) == ('{"x": 1}', 4)


LAYOUTS = Machine(disks=(
    Disk("sda", Sata(1)),
    Disk("sdb", Sata(2), image=installer_layout(8192), marks=INSTALLED_MARKS),
    Disk("sdc", Sata(3), image=installer_layout(8192), marks=("UZANUSER-X86-S64",)),
    Disk("sdd", Sata(4), image=msdos(("1MiB", "100%")), marks=("UZANDISK",)),
))


@pytest.mark.parametrize("tool,args,stdout,stderr,status", [
    ("blkid", ["/dev/sdb1"], 'LABEL="UZANDISK" UUID=', "", 0),
    ("mdadm", ["-E", "/dev/sdb2"], "Name : nas:UZANCORE-X86-S64  (local to host nas)\n", "", 0),
    ("mdadm", ["-E", "/dev/sdb3"], "Name : nas:UZANSWAP-X86-S64  (local to host nas)\n", "", 0),
    ("mdadm", ["-E", "/dev/sdb4"], None, "mdadm: No md superblock detected on /dev/sdb4.\n", 1),
    ("blkid", ["/dev/sdc1"], None, "", 2),
    ("mdadm", ["-E", "/dev/sdc4"], "Name : nas:UZANUSER-X86-S64  (local to host nas)\n", "", 0),
    ("blkid", ["/dev/sdd1"], 'LABEL="UZANDISK" UUID=', "", 0),
    ("mdadm", ["-E", "/dev/sdd2"], None, "mdadm: cannot open /dev/sdd2: No such file or "
                                         "directory\n", 1),
    ("blkid", ["/dev/sda1"], None, "", 2),
    ("parted", ["/dev/sdb", "print"], "\nPartition Table: gpt\n", "", 0),
    ("parted", ["/dev/sdd", "print"], "\nPartition Table: msdos\n", "", 0),
    ("parted", ["/dev/sda", "print"], "\nPartition Table: unknown\n",
     "Error: /dev/sda: unrecognised disk label\n", 1),
])
def test_marks_and_table_kind_answer_per_partition(io, tool, args, stdout, stderr, status):
    scenario(io, LAYOUTS)
    r = run(io, tool, *args)
    if stdout is None:
        assert r.stdout == b""
    else:
        assert stdout.encode() in r.stdout
    assert (r.stderr.decode(), r.returncode) == (stderr, status)


def test_boot_partition_of_a_uefi_machine_is_fat(io):
    scenario(io, Machine(board=Board(uefi=True), disks=LAYOUTS.disks))
    assert b'TYPE="vfat"' in run(io, "blkid", "/dev/sdb1").stdout
    scenario(io, LAYOUTS)
    assert b'TYPE="ext4"' in run(io, "blkid", "/dev/sdb1").stdout


@pytest.mark.parametrize("disk", [
    Disk("sda", Sata(1), image=Raw(b"GRUB"), marks=("UZANDISK",)),  # no partition at all
    Disk("sda", Sata(1), image=msdos(("1MiB", "100%")), marks=("UZANCORE-X86-S64",)),
    Disk("sda", Sata(1), image=installer_layout(8192), marks=("UZANCORE",)),  # not a mark
])
def test_a_mark_needs_its_partition(disk):
    with pytest.raises(ValueError, match="no partition for the mark"):
        Machine(disks=(disk,)).scenario()


def test_held_call_answers_once_released(io):
    scenario(io, {"parted": [Rule(hold="p", stdout="done\n")]})
    call = subprocess.Popen([str(io / "bin/parted")], stdout=subprocess.PIPE)
    with pytest.raises(subprocess.TimeoutExpired):  # held: no answer yet
        call.wait(0.3)
    (io / "released").mkdir()
    (io / "released/p").touch()
    assert call.communicate(timeout=10)[0] == b"done\n"


@pytest.mark.parametrize("sig,status", [("KILL", -9), ("SEGV", -11), ("TERM", -15)])
def test_signal_action_dies_of_it_after_its_output(io, sig, status):
    scenario(io, {"parted": [Rule(action="signal", signal=sig, stdout="half", stderr="oops\n")]})
    cwd = io / "cwd"
    cwd.mkdir()
    r = run(io, "parted", "-s", "/dev/sda", "mktable", "gpt", cwd=cwd)
    assert (r.returncode, r.stdout, r.stderr) == (status, b"half", b"oops\n")
    assert list(cwd.iterdir()) == []  # no core file


@pytest.mark.parametrize("tool,args", [
    ("mdadm", ["-C", "/dev/md9", "-l1", "-n1", "-NX", "/dev/sda2", "--force"]),
    ("parted", ["-s", "/dev/sda", "mktable", "gpt"]),
])
def test_outside_a_sandbox_actions_touch_nothing_of_the_host(io, tool, args):
    # io is not the sandbox's io directory and names no root: the md action and a real tool
    # on a device path must refuse rather than act on the host's /dev and /sys.
    scenario(io, Machine(disks=()))
    r = run(io, tool, *args)
    assert r.returncode == 125
    assert not os.path.exists("/dev/md9") or tool == "parted"


def test_rooted_actions_work_below_the_named_root(io, tmp_path):
    root = tmp_path / "appliance"
    (root / "dev").mkdir(parents=True)
    (root / "dev/sda2").touch()
    (io / "root").write_text(str(root))
    scenario(io, Machine(disks=(), resync=0.3))
    assert run(io, "mdadm", "-C", "/dev/md9", "-l1", "-n1", "-NX", "/dev/sda2",
               "--force").returncode == 0
    action = root / "sys/block/md9/md/sync_action"
    assert (root / "dev/md9").exists() and action.read_text() == "resync\n"
    deadline = time.monotonic() + 5
    while action.read_text() != "idle\n":
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_a_stacked_array_stops_only_when_nothing_holds_it(io, tmp_path):
    import sysfs
    from machine import Stacked
    root = tmp_path / "appliance"
    m = Machine(disks=(Disk("sda", Sata(1)),),
                stacked=(Stacked("md127", on=("sda2",)), Stacked("md126", on=("md127",))))
    sysfs.build(m, root / "sys")
    (root / "dev").mkdir()
    for node in ("md126", "md127"):
        (root / "dev" / node).touch()
    (io / "root").write_text(str(root))
    scenario(io, m)
    held = run(io, "mdadm", "-S", "/dev/md127")
    assert held.returncode == 1 and b"Cannot get exclusive access" in held.stderr
    assert os.listdir(root / "sys/block/sda/sda2/holders") == ["md127"]
    assert run(io, "mdadm", "-S", "/dev/md126").returncode == 0
    assert run(io, "mdadm", "-S", "/dev/md127").returncode == 0
    assert os.listdir(root / "sys/block/sda/sda2/holders") == []
    assert not os.path.lexists(root / "sys/block/md127")
