"""The generic fake tool: journals every call, answers by the first matching rule, exits 0
silently without one, and its dd really reads and writes (without truncating) images."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from machine import Disk, Machine, Rule, Sata, Smart, smart_rule

HERE = Path(__file__).resolve().parent


@pytest.fixture
def io(tmp_path):
    """An io directory laid out as in the sandbox: bin/faketool.py with tools linked to it."""
    (tmp_path / "bin").mkdir()
    shutil.copy2(HERE / "faketool.py", tmp_path / "bin/faketool.py")
    for tool in ("smartctl", "dd", "parted"):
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
