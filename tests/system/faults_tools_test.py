"""Faults around the daemon: smartctl, parted, mdadm and grub-install that hang or die by a
signal, and the syslog receiver on /dev/log restarted while the daemon runs.

A failed tool is reported where its route reports a failed command (the answer of
/disk/checkDiskHealthy or /disk/initDisk, the progress record of an installation, the phase
file, the log); no process of it is left in the appliance; the daemon keeps serving meanwhile;
and the next call with a sound tool succeeds. Only smartctl has a time limit short enough to
wait for here (2 s). The partitioning's 120 s limit is waited out once, by disk_init_test; mdadm
and grub-install have none, so their hang is shown lasting while the daemon serves on, and then
ended as an operator would end it, by SIGKILL.
"""
from __future__ import annotations

import json
import signal
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import machine
import package
from machine import Machine, Rule
from observe import ERROR, SYSLOG_LINE, Since, checked_sandbox, envelope, records
from road import (INSTALL_STARTED, PACKAGE, RUN_DONE, check, in_background, init,
                  install_ended, phase, prepared, progress, select, start_install,
                  wait_progress)

# Every test makes its own sandbox: they may run on any worker (see tests/conftest.py).
SPREAD = True

DAEMON = "/usr/sbin/installDaemon"  # where init.py puts the binary
SMARTCTL_LIMIT = 2.0  # seconds
STILL = 1.5  # seconds a hang is watched lasting
HOLD = "hung"
BOOT = "/mnt/bootparts"
# How the daemon names a death by signal (the error text of its runner).
SIGNAL_TEXT = {"KILL": "signal: killed", "SEGV": "signal: segmentation fault"}

# --- what runs in the appliance ---------------------------------------------------------------


def _procs(box) -> list[tuple[int, int, str, list[str]]]:
    """(pid, parent pid, state, argv) of every process of the sandbox, pids as it numbers them;
    a zombie has an empty argv."""
    found = []
    for p in Path(f"/proc/{box.init_pid}/root/proc").glob("[0-9]*"):
        try:
            stat = (p / "stat").read_text()
            argv = (p / "cmdline").read_bytes().split(b"\0")[:-1]
        except OSError:  # ended meanwhile
            continue
        fields = stat.rsplit(")", 1)[1].split()
        found.append((int(p.name), int(fields[1]), fields[0],
                      [a.decode(errors="replace") for a in argv]))
    return found


def strays(box) -> list[tuple[int, int, str, list[str]]]:
    """Every process of the sandbox besides its init and the daemon: a tool still running, a
    shell around it, an orphan, or a child of the daemon that nobody reaped."""
    return [p for p in _procs(box) if p[0] != 1 and p[3][:1] != [DAEMON]]


def assert_no_strays(box, timeout: float = 5.0) -> None:
    # A program killed at its time limit is collected by the daemon's reaper a moment later.
    deadline = time.monotonic() + timeout
    while (left := strays(box)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert left == []


def tool_running(box, tool: str) -> bool:
    """Whether a fake of the tool runs (python3 -IS /path/of/the/tool ...)."""
    return any(p[3][1:2] == ["-IS"] and Path(p[3][2]).name == tool for p in _procs(box)
               if len(p[3]) > 2)


def assert_serving(box, expected_progress: dict | None = None) -> None:
    """The daemon answers other routes at once while the faulty tool runs."""
    r = box.request("GET", "/ZAN/getProgress")
    assert r.json()["code"] is True
    if expected_progress is not None:
        p = r.json()["data"]
        assert {k: p[k] for k in expected_progress} == expected_progress
    assert box.daemon_exit() is None


def rules_of(m: Machine, tool: str) -> list[Rule]:
    """The tool's rules as the machine implies them (to make a faulty tool sound again)."""
    return [Rule(**{k: tuple(v) if k in ("args", "prefix") else v for k, v in r.items()})
            for r in m.scenario().get(tool, [])]


# --- the faults ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class Fault:
    tool: str
    how: str  # "hang", or the signal the tool dies of: "KILL", "SEGV"
    matcher: dict  # which call of the tool is faulty (Rule matchers)
    in_shell_child: bool  # bash runs the faulty line's program in a child, not in its place

    def rule(self) -> Rule:
        if self.how != "hang":
            return Rule(**self.matcher, action="signal", signal=self.how)
        if self.tool == "smartctl":  # the daemon ends it at its limit
            return Rule(**self.matcher, delay=3600.0)
        # No limit: it lasts until it is killed, here once the test has watched it last.
        return Rule(**self.matcher, hold=HOLD, action="signal", signal="KILL")

    @property
    def signal_text(self) -> str:
        """The error text of the failed command: the runner's for a program that died, the
        shell's exit status for one that died below a shell that lives on."""
        sig = "KILL" if self.how == "hang" else self.how
        if self.in_shell_child:
            return f"exit status {128 + getattr(signal, 'SIG' + sig)}"
        return SIGNAL_TEXT[sig]

    def machine(self) -> Machine:
        return with_tools(machine.bios(1), {self.tool: [self.rule()]})


def with_tools(m: Machine, tools: dict[str, list[Rule]]) -> Machine:
    return Machine(disks=m.disks, board=m.board, journal_shell=True,
                   tools={t: tuple(r) for t, r in tools.items()})


SOUND = machine.bios(1)
FAULTY_CALL = {  # tool: (its faulty call, whether bash runs it in a child)
    "smartctl": ({"regex": r"(^| )/dev/sda$"}, False),  # no shell at all
    "parted": ({"regex": r"^-s /dev/sda mktable gpt$"}, False),  # bash execs a lone command
    # The line's redirection keeps bash around the program; bash then exits with 128 + N.
    "mdadm": ({"prefix": ("-C", "/dev/md8")}, True),
    "grub-install": ({"regex": r"(^| )/dev/sda( |$)"}, False),
}
FAULTS = [Fault(tool, how, matcher, child) for tool, (matcher, child) in FAULTY_CALL.items()
          for how in ("hang", "KILL", "SEGV")]


# What each tool's route does with the fault: `drive` runs the road up to the faulty call and
# returns a function that waits for the failure; `failed` asserts the failure as the route
# reports it; `sound` runs the same call again once the tool is sound and asserts success.


def drive_smartctl(box, fault: Fault):
    began = time.monotonic()
    run, answer = in_background(health, box)
    box.wait_for(lambda: box.calls("smartctl"), "the smartctl call")
    if fault.how == "hang":
        assert_serving(box)
        assert tool_running(box, "smartctl")

    def ended():
        run.join(30)
        return answer["value"], time.monotonic() - began
    return ended


def failed_smartctl(box, fault: Fault, since: Since, outcome) -> None:
    r, took = outcome
    assert r.body == envelope(True, "", {"device": "/dev/sda", "type": "sata", "status": 3})
    if fault.how == "hang":
        assert SMARTCTL_LIMIT <= took < SMARTCTL_LIMIT + 4
        line = "smartctl timeout for /dev/sda"
    else:
        line = f"smartctl error for /dev/sda: {fault.signal_text}"
    assert [r for r in since.records() if r[0] == ERROR] == [(ERROR, line)]


def sound_smartctl(box) -> None:
    box.set_tool_rules("smartctl", rules_of(SOUND, "smartctl"))
    assert health(box).body == envelope(True, "", {"device": "/dev/sda", "type": "sata",
                                                   "status": 1})


def health(box, device="/dev/sda"):
    return box.request("POST", "/disk/checkDiskHealthy", json.dumps({"device": device}),
                       {"Content-Type": "application/json"})


NO_DISK = "no disk is heath,please check your disk"
FAILED_PHASE = {"parted": b"InitDisk-PleaseCheckYourDisk", "mdadm": b"InitDisk-MD8AndMD9"}
HUNG_AT = {  # tool: (phase, progress) while the hung call runs
    "parted": (b"Disk Clear", {"status": 1, "percent": 5}),
    "mdadm": (b"Md8 and Md9", {"status": 1, "percent": 10}),
    "grub-install": (b"InstallZAN", {"status": 4, "percent": 98}),
}


def init_message(fault: Fault) -> str:
    if fault.tool == "parted":
        return NO_DISK
    return f"create swap raid failed,err is {fault.signal_text}"


def drive_init(box, fault: Fault):
    select(box, "/dev/sda")
    check(box)
    run, answer = in_background(init, box)
    second = None
    if fault.how == "hang":
        watch_hang(box, fault, run.is_alive)
        # A second request waits for the run, whatever holds it up.
        second, second_answer = in_background(init, box)
        box.release(HOLD)

    def ended():
        run.join(60)
        assert not run.is_alive()
        if second is not None:
            second.join(30)
            assert second_answer["value"].body == envelope(False, init_message(fault), True)
        return answer["value"], second is not None
    return ended


def watch_hang(box, fault: Fault, still_open) -> None:
    """The hung call lasts while the daemon serves on: the operation stays open, the progress
    and phase stay where the call began."""
    box.wait_for(lambda: tool_running(box, fault.tool), f"the hung {fault.tool}", timeout=60)
    state, record = HUNG_AT[fault.tool]
    time.sleep(STILL)
    assert still_open() and tool_running(box, fault.tool)
    assert phase(box) == state
    assert_serving(box, record)


def failed_init(box, fault: Fault, since: Since, outcome) -> None:
    r, collected = outcome
    message = init_message(fault)
    assert r.body == envelope(False, message, False)
    assert phase(box) == FAILED_PHASE[fault.tool]
    if fault.tool == "parted":
        assert (f"partition disk /dev/sda error: create gpt label failed:{fault.signal_text}"
                in box.daemon_stdout().splitlines())
    if not collected:  # the next call collects the failure
        assert init(box).body == envelope(False, message, True)


def sound_init(box, fault: Fault) -> None:
    box.set_tool_rules(fault.tool, rules_of(SOUND, fault.tool))
    if fault.tool == "parted":  # the failed run left no prepared disk behind
        select(box, "/dev/sda")
        check(box)
    assert init(box).body == RUN_DONE
    assert box.mounts() == {"/mnt/core": "/dev/md9"}


def drive_install(box, fault: Fault):
    prepared(box, "/dev/sda")
    box.write_file(PACKAGE, package.system_package())
    assert box.request("GET", "/disk/install").body == INSTALL_STARTED
    if fault.how == "hang":
        watch_hang(box, fault, lambda: not install_ended(progress(box)))
        box.release(HOLD)
    return lambda: wait_progress(box, install_ended)


def failed_install(box, fault: Fault, since: Since, outcome) -> None:
    assert (outcome["status"], outcome["percent"], outcome["message"]) == (
        -2, 98, f"init sdx1 fail, success disk list is empty ,error is {fault.signal_text}")
    assert BOOT not in box.mounts()  # the boot partition was let go
    errors = [m for level, m in since.records() if level == ERROR]
    assert [m for m in errors if "/dev/sda" in m and fault.signal_text in m], errors


def sound_install(box, fault: Fault) -> None:
    box.set_tool_rules("grub-install", rules_of(SOUND, "grub-install"))
    box.write_file(PACKAGE, package.system_package())
    start_install(box)
    p = wait_progress(box, install_ended)
    # The failure's message stays in the record until a failure replaces it.
    assert (p["status"], p["percent"], p["error"]) == (6, 100, None)
    assert (box.fs("/dev/sda1") / "boot/bzImage").exists()


ROUTES = {
    "smartctl": (drive_smartctl, failed_smartctl, lambda box, fault: sound_smartctl(box)),
    "parted": (drive_init, failed_init, sound_init),
    "mdadm": (drive_init, failed_init, sound_init),
    "grub-install": (drive_install, failed_install, sound_install),
}


@pytest.mark.parametrize("fault", FAULTS, ids=[f"{f.tool}-{f.how}" for f in FAULTS])
def test_faulty_tool_fails_its_route_and_leaves_nothing_behind(daemon, fault):
    drive, failed, sound = ROUTES[fault.tool]
    with checked_sandbox(fault.machine(), daemon) as box:
        since = Since(box)
        ended = drive(box, fault)
        outcome = ended()
        failed(box, fault, since, outcome)
        assert_no_strays(box)
        assert_serving(box)
        sound(box, fault)
        assert_no_strays(box)


def test_smartctl_dying_after_part_of_its_output_cannot_be_checked(daemon):
    # A crash halfway through the JSON is no healthy disk.
    partial = json.dumps(machine.healthy_sata_smart())[:60]
    rule = Rule(**FAULTY_CALL["smartctl"][0], action="signal", signal="SEGV", stdout=partial)
    with checked_sandbox(with_tools(machine.bios(1), {"smartctl": [rule]}), daemon) as box:
        since = Since(box)
        assert health(box).body == envelope(True, "", {"device": "/dev/sda", "type": "sata",
                                                       "status": 3})
        [(level, line)] = since.records()
        assert level == ERROR and line.startswith("parse SATA smart data failed for /dev/sda: ")
        assert_no_strays(box)


# --- the syslog receiver restarted --------------------------------------------------------------


def logged(box, token: str):
    """One error record of the daemon, sent before its answer: a health check of a device text
    that is not a disk."""
    r = health(box, f"-{token}")
    assert r.body == envelope(True, "", {"device": f"-{token}", "type": "", "status": 3})


def line_of(token: str) -> str:
    return f'GetDiskType failed for -{token}: not a disk device path: "-{token}"'


def tokens_in(lines: list[str], prefix: str) -> list[str]:
    return [m.split(":", 1)[0].rsplit("-", 1)[1] for _, m in records(lines)
            if m.startswith(f"GetDiskType failed for -{prefix}")]


@pytest.mark.parametrize("while_down", [0, 3])
def test_records_after_the_syslog_receiver_restarted_all_arrive(fresh_box, while_down):
    box = fresh_box
    logged(box, "before")
    assert (ERROR, line_of("before")) in records(box.syslog())
    heard = len(box.syslog())

    box.stop_syslog()
    # While nobody listens, the routes answer at once, and each record goes to standard error
    # instead (the daemon's stderr); none is queued for later.
    for i in range(while_down):
        began = time.monotonic()
        logged(box, f"down{i}")
        assert time.monotonic() - began < 2.0
    assert_serving(box)
    box.start_syslog()

    # Sequential records, the first one of them on the connection that went stale, and then
    # records of many request threads at once.
    for i in range(5):
        logged(box, f"after{i}")
    threads = [in_background(logged, box, f"burst{i}")[0] for i in range(16)]
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)

    lines = box.syslog()[heard:]
    assert tokens_in(lines, "after") == [f"after{i}" for i in range(5)]
    assert sorted(tokens_in(lines, "burst")) == sorted(f"burst{i}" for i in range(16))
    assert tokens_in(lines, "down") == []
    # Exactly the records sent while it was down went to standard error, in the syslog form.
    fallback = [line for line in box.daemon_stderr().splitlines(keepends=True)
                if SYSLOG_LINE.fullmatch(line)]
    assert [m for _, m in records(fallback)] == [line_of(f"down{i}") for i in range(while_down)]
    assert box.daemon_exit() is None
