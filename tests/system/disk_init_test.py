"""GET /disk/initDisk: the marks of unchosen disks cleared, old arrays stopped, the chosen
disks partitioned at once (or kept), /dev/md8 and /dev/md9 built from the disks in the order
they finished, /mnt/core mounted and emptied; the exact commands, the bytes on the images, the
phase file, the answer and the progress record, for every way the run can end."""
import hashlib
import re
import time

import pytest

import client
import images
import machine
from machine import INSTALLED_MARKS, GB, Disk, Machine, Rule, Sata, installer_layout
from observe import ERROR, INFO, Since, checked_sandbox, envelope
from road import (RUN_DONE, array_lines, boundaries_mb, check, in_background, init, layout_mb,
                  md_entries, of_disk, partition_lines, phase, progress, run_commands, select,
                  stops)

# Every test makes its own sandbox: they may run on any worker (see tests/conftest.py).
SPREAD = True

DISK_END_MB = 39999  # "100%" of a 40 GB image ends before the backup GPT, on a whole MiB


def done_record():
    return {"status": 1, "percent": 20, "message": "", "error": None}


def with_rules(m: Machine, **tools) -> Machine:
    """The machine with these rules first (by tool name)."""
    return Machine(disks=m.disks, board=m.board, journal_shell=True, resync=m.resync,
                   tools={t: tuple(r) for t, r in tools.items()})


# --- one, two and four disks --------------------------------------------------------------


@pytest.mark.parametrize("n,chosen", [
    (3, ["/dev/sda"]),
    (3, ["/dev/sdc", "/dev/sda"]),
    (4, ["/dev/sdd", "/dev/sdb", "/dev/sdc", "/dev/sda"]),
])
def test_chosen_disks_are_partitioned_and_join_both_arrays(daemon, n, chosen):
    # Every disk's last step is held until all disks have reached theirs, then let go one disk
    # after the other in selection order, each once the one before has ended: the disks finish
    # in selection order whatever the machine's load, and the arrays list them so.
    def last_step(p):
        return ["--zero-superblock", f"{p}4"]
    holds = [Rule(args=tuple(last_step(p)), hold=f"last{i}", action="mdadm")
             for i, p in enumerate(chosen)]
    m = with_rules(machine.bios(n), mdadm=holds)
    with checked_sandbox(m, daemon) as box:
        select(box, *chosen)
        check(box)
        md, since = md_entries(box), Since(box)
        run, answer = in_background(init, box)
        box.wait_for(lambda: all(last_step(p) in box.calls("mdadm") for p in chosen),
                     "every disk at its last step", timeout=60)
        for i, p in enumerate(chosen):
            box.release(f"last{i}")
            box.wait_for(lambda: not [a for a in box.processes() if a[-2:] == last_step(p)],
                         f"the end of {p}'s last step", timeout=30)
            time.sleep(0.2)  # the daemon's thread of the disk takes it as done
        run.join(60)
        r = answer["value"]
        assert r.body == RUN_DONE
        run_commands(box, since.journal(), {p: 32768 for p in chosen}, chosen, md)
        for p in chosen:
            assert boundaries_mb(box.image(p[5:])) == layout_mb(32768, DISK_END_MB)
        for d in m.disks:
            if f"/dev/{d.name}" not in chosen:
                assert images.read_at(box.image(d.name), 0, 1 << 20) == bytes(1 << 20)
        assert progress(box) == done_record()
        assert phase(box) == b"End"
        assert box.read_file("/tmp/mdadm.io") == b"y\n\n"
        assert box.mounts() == {"/mnt/core": "/dev/md9"}
        assert box.fs_state("/dev/md9")["type"] == "ext4"
        assert box.exec_inside(["ls", "-A", "/mnt/core"], check=True).stdout == b""
        assert box.read_file("/sys/block/md9/md/sync_action") == b"idle\n"


def test_arrays_list_the_disks_in_the_order_they_finished(daemon):
    slow = Rule(regex=r"^-s /dev/sda mktable", delay=1.5, action="real")
    with checked_sandbox(with_rules(machine.bios(2), parted=[slow]), daemon) as box:
        select(box, "/dev/sda", "/dev/sdb")
        check(box)
        since = Since(box)
        assert init(box).body == RUN_DONE
        assert [c for c in box.commands(since.journal()) if "-C" in c[1]] == array_lines(
            ["/dev/sdb", "/dev/sda"])[1:3]


def test_run_waits_for_the_core_arrays_resync(daemon):
    m = machine.bios(1)
    m = Machine(disks=m.disks, journal_shell=True, resync=5.0)
    with checked_sandbox(m, daemon) as box:
        select(box, "/dev/sda")
        check(box)
        run, answer = in_background(init, box)
        box.wait_for(lambda: ["-c", "mke2fs -t ext4 /dev/md9"] in box.calls("bash"),
                     "the core file system", timeout=60)
        time.sleep(1.0)
        assert box.read_file("/sys/block/md9/md/sync_action") == b"resync\n"
        assert phase(box) == b"Md8 and Md9" and run.is_alive()
        run.join(60)
        assert answer["value"].body == RUN_DONE


# --- a kept layout, a forced core size, the client's own claim -----------------------------


def kept_machine():
    return machine.bios(2, sdb=Disk("sdb", Sata(2), size=40 * GB, image=installer_layout(8192),
                                    marks=INSTALLED_MARKS))


def test_kept_layout_is_not_written_and_joins_the_arrays_first(daemon):
    with checked_sandbox(kept_machine(), daemon) as box:
        select(box, "/dev/sda", "/dev/sdb")
        assert [(d["needPartition"], d["detectedCoreSize"]) for d in check(box)] == [
            (0, 0), (1, 8192)]
        before = images.read_at(box.image("sdb"), 0, 1 << 20)
        md, since = md_entries(box), Since(box)
        assert init(box).body == RUN_DONE
        # the kept disk is ready at once, the other after its partitioning
        run_commands(box, since.journal(), {"/dev/sda": 32768}, ["/dev/sdb", "/dev/sda"], md)
        assert images.read_at(box.image("sdb"), 0, 1 << 20) == before


def test_forced_size_repartitions_a_kept_layout(daemon):
    with checked_sandbox(kept_machine(), daemon) as box:
        select(box, "/dev/sdb")
        assert [(d["needPartition"], d["detectedCoreSize"]) for d in check(box)] == [(1, 8192)]
        r = box.request("POST", "/disk/setForceCoreSize", '{"size":32768}',
                        {"Content-Type": "application/json"})
        assert r.body == envelope(True, "")
        md, since = md_entries(box), Since(box)
        assert init(box).body == RUN_DONE
        run_commands(box, since.journal(), {"/dev/sdb": 32768}, ["/dev/sdb"], md)
        assert boundaries_mb(box.image("sdb")) == layout_mb(32768, DISK_END_MB)
        assert [r for r in since.records() if "[ForceCoreSize]" in r[1]] == [
            (INFO, "[ForceCoreSize] disk NeedPartition=1 but ForceCoreSize != DetectedCoreSize, "
                   "force repartition disk=/dev/sdb ForceCoreSize=32768 DetectedCoreSize=8192"),
            (INFO, "[ForceCoreSize] effectiveCoreSize using ForceCoreSize ForceCoreSize=32768 "
                   "disk=/dev/sdb"),
            (INFO, "[ForceCoreSize] partitionDisk with coreSize disk=/dev/sdb coreSize=32768 "
                   "ForceCoreSize=32768 DetectedCoreSize=8192"),
            (INFO, "[ForceCoreSize] partitionDisk START disk=/dev/sdb coreSize=32768"),
        ]


def test_forced_8g_core_on_a_blank_disk(daemon):
    with checked_sandbox(machine.bios(1), daemon) as box:
        assert box.request("POST", "/disk/setForceCoreSize", '{"size":8192}').body == envelope(
            True, "")
        select(box, "/dev/sda")
        check(box)
        md, since = md_entries(box), Since(box)
        assert init(box).body == RUN_DONE
        run_commands(box, since.journal(), {"/dev/sda": 8192}, ["/dev/sda"], md)
        assert boundaries_mb(box.image("sda")) == [(1, 300), (300, 8492), (8492, 10540),
                                                   (10540, DISK_END_MB)]


def test_a_layout_claimed_by_the_client_alone_is_not_kept(daemon):
    # Without the daemon's own check, a blank disk sent as "keep my layout" is partitioned
    # and a disk that really carries the layout is kept.
    with checked_sandbox(kept_machine(), daemon) as box:
        select(box, "/dev/sda", "/dev/sdb", needPartition=1, detectedCoreSize=32768)
        before = images.read_at(box.image("sdb"), 0, 1 << 20)
        since = Since(box)
        assert init(box).body == RUN_DONE
        cmds = box.commands(since.journal())
        assert [c for c in cmds if c[0] == "sh" and of_disk(c, "/dev/sda")
                and "mdadm -C" not in c[1]] == partition_lines("/dev/sda", 32768)
        assert not [c for c in cmds if c[0] == "sh" and "parted" in c[1] and "sdb" in c[1]]
        assert images.read_at(box.image("sdb"), 0, 1 << 20) == before
        assert boundaries_mb(box.image("sda")) == layout_mb(32768, DISK_END_MB)


# --- unchosen disks: marks cleared, partition 4 untouched -----------------------------------


def unchosen_machine(board):
    user = Disk("sdb", Sata(2), size=12 * GB, image=installer_layout(8192),
                marks=INSTALLED_MARKS + ("UZANUSER-X86-S64",))
    m = machine.bios(2, sdb=user)
    return Machine(disks=m.disks, board=board, journal_shell=True)


def partition4_digest(box, disk):
    first, last = images.gpt_entries(box.image(disk))[3]
    h = hashlib.sha256()
    with open(box.image(disk), "rb") as f:
        f.seek(first * 512)
        left = (last + 1 - first) * 512
        while left:
            block = f.read(min(left, 1 << 20))
            h.update(block)
            left -= len(block)
    return h.hexdigest()


@pytest.mark.parametrize("board,label_line", [
    (machine.Board(), 'tune2fs -L "" /dev/sdb1'),
    (machine.Board(uefi=True), 'dosfslabel /dev/sdb1 "_"'),
])
def test_unchosen_disk_loses_its_marks_and_keeps_its_user_data(daemon, board, label_line):
    m = unchosen_machine(board)
    with checked_sandbox(m, daemon) as box:
        first, _ = images.gpt_entries(box.image("sdb"))[3]
        images.write_at(box.image("sdb"), first * 512, b"user data " * 1000)
        digest, head = partition4_digest(box, "sdb"), images.read_at(box.image("sdb"), 0, 1 << 20)
        select(box, "/dev/sda")
        check(box)
        md, since = md_entries(box), Since(box)
        assert init(box).body == RUN_DONE
        run_commands(box, since.journal(), {"/dev/sda": 32768}, ["/dev/sda"], md, before=[
            ("blkid", ["/dev/sdb1"]), ("sh", label_line),
            ("mdadm", ["-E", "/dev/sdb2"]), ("sh", "mdadm --zero-superblock /dev/sdb2"),
            ("mdadm", ["-E", "/dev/sdb3"]), ("sh", "mdadm --zero-superblock /dev/sdb3"),
        ])
        assert partition4_digest(box, "sdb") == digest
        assert images.read_at(box.image("sdb"), 0, 1 << 20) == head


def test_failed_label_clearing_is_printed_and_the_other_checks_run(daemon):
    m = unchosen_machine(machine.Board())
    m = with_rules(m, tune2fs=[Rule(exit=1)], mdadm=[Rule(prefix=("--zero-superblock",
                                                                  "/dev/sdb2"), exit=2)])
    with checked_sandbox(m, daemon) as box:
        select(box, "/dev/sda")
        check(box)
        since = Since(box)
        assert init(box).body == RUN_DONE
        assert [c for c in box.commands(since.journal()) if of_disk(c, "/dev/sdb")] == [
            ("blkid", ["/dev/sdb1"]), ("sh", 'tune2fs -L "" /dev/sdb1'),
            ("mdadm", ["-E", "/dev/sdb2"]), ("sh", "mdadm --zero-superblock /dev/sdb2"),
            ("mdadm", ["-E", "/dev/sdb3"]), ("sh", "mdadm --zero-superblock /dev/sdb3"),
        ]
        out = box.daemon_stdout().splitlines()
        assert "clear disk sdx1 label error exit status 1" in out
        assert "clear disk sdx2 label error exit status 2" in out


# --- failures -------------------------------------------------------------------------------


def test_empty_selection(fresh_box):
    since = Since(fresh_box)
    assert init(fresh_box).body == envelope(False, "disk List is empty", False)
    assert phase(fresh_box) == b"InitDisk"
    assert since.calls() == []
    assert progress(fresh_box)["status"] == 0
    # nothing is left under way: a selection afterwards runs
    select(fresh_box, "/dev/sda")
    check(fresh_box)
    assert init(fresh_box).body == RUN_DONE


FAILURES = [
    # (rules, message, phase)
    ({"mdadm": [Rule(prefix=("-C", "/dev/md8"), exit=1, stderr="mdadm: no\n")]},
     "create swap raid failed,err is exit status 1", "InitDisk-MD8AndMD9"),
    ({"mdadm": [Rule(prefix=("-C", "/dev/md9"), exit=1)]},
     "create core raid failed,err is exit status 1", "InitDisk-MD8AndMD9"),
    ({"mke2fs": [Rule(args=("-t", "ext4", "/dev/md8"), exit=1)]},
     "create swap file system failed,err is exit status 1", "InitDisk-MD8AndMD9"),
    ({"mke2fs": [Rule(args=("-t", "ext4", "/dev/md9"), exit=1)]},
     "create core file system failed", "InitDisk-MD8AndMD9"),
    ({"mount": [Rule(args=("/dev/md9", "/mnt/core"), exit=32)]},
     "exit status 32", "InitDisk-Mount"),
    ({"parted": [Rule(regex="mktable", exit=1)]},
     "no disk is heath,please check your disk", "InitDisk-PleaseCheckYourDisk"),
]


@pytest.mark.parametrize("rules,message,state", FAILURES)
def test_failed_run_answers_its_error_and_names_the_step(daemon, rules, message, state):
    with checked_sandbox(with_rules(machine.bios(2), **rules), daemon) as box:
        select(box, "/dev/sda", "/dev/sdb")
        check(box)
        r = init(box)
        assert r.body == envelope(False, message, False)
        assert phase(box) == state.encode()
        p = progress(box)
        assert (p["status"], p["message"], p["error"]) == (1, "", None)
        # the failure is collected once, then a run starts again; after every disk failed,
        # the prepared list it left is empty, so that run ends at once
        since = Since(box)
        assert init(box).body == envelope(False, message, True)
        assert since.calls() == []
        if state == "InitDisk-PleaseCheckYourDisk":
            assert init(box).body == envelope(False, "disk List is empty", False)
            assert phase(box) == b"InitDisk"
        else:
            assert init(box).body == envelope(False, message, False)
            assert since.calls() != []


def test_every_disk_failing_prints_each_disk(daemon):
    rules = {"parted": [Rule(regex="^-s /dev/sda mktable", exit=1),
                        Rule(regex="^-s /dev/sdb mkpart primary 300", exit=1)]}
    with checked_sandbox(with_rules(machine.bios(2), **rules), daemon) as box:
        select(box, "/dev/sda", "/dev/sdb")
        check(box)
        since = Since(box)
        assert init(box).body == envelope(False, "no disk is heath,please check your disk",
                                          False)
        out = box.daemon_stdout().splitlines()
        assert "partition disk /dev/sda error: create gpt label failed:exit status 1" in out
        assert "partition disk /dev/sdb error: create core partition failed" in out
        cmds = box.commands(since.journal())
        assert [c for c in cmds if of_disk(c, "/dev/sda")] == partition_lines("/dev/sda")[:7]
        assert [c for c in cmds if of_disk(c, "/dev/sdb")] == partition_lines("/dev/sdb")[:9]
        assert ("mdev", ["-s"]) in cmds and not [c for c in cmds if "mdadm -C" in c[1]]


@pytest.mark.parametrize("step,message", [
    (0, "clear disk data failed"),
    (5, "clear disk data failed"),  # the end of the disk cannot be cleared
    (6, "create gpt label failed:exit status 3"),
    (7, "create boot partition failed"),
    (8, "create core partition failed"),
    (9, "create swap partition failed"),
    (10, "create user partition failed"),
])
def test_one_failing_disk_is_dropped_and_the_others_go_on(daemon, step, message):
    line = partition_lines("/dev/sdb")[step][1]
    tool, args = line.split()[0], tuple(line.split()[1:])
    m = with_rules(machine.bios(2), **{tool: [Rule(args=args, exit=3)]})
    with checked_sandbox(m, daemon) as box:
        select(box, "/dev/sda", "/dev/sdb")
        check(box)
        md, since = md_entries(box), Since(box)
        # The arrays stand without HDD2, and the answer says so, now and to every later call.
        said = envelope(False, f"HDD2 left out: {message}", True)
        assert init(box).body == said
        cmds = box.commands(since.journal())
        assert [c for c in cmds if of_disk(c, "/dev/sdb")] == partition_lines("/dev/sdb")[:step + 1]
        assert f"partition disk /dev/sdb error: {message}" in box.daemon_stdout().splitlines()
        tail = [("mdev", ["-s"])] + array_lines(["/dev/sda"]) + [
            ("sh", "mount /dev/md9 /mnt/core"), ("sh", "rm -rf /mnt/core/*")]
        assert cmds[-len(tail):] == tail
        errors = [m for p, m in since.records() if p == ERROR]
        assert len(errors) == 1 and "/dev/sdb" in errors[0] and message in errors[0], errors
        again = Since(box)
        assert init(box).body == said
        assert again.calls() == []


def test_enumeration_failing_while_clearing_marks(daemon):
    with checked_sandbox(machine.bios(2), daemon) as box:
        select(box, "/dev/sda")
        check(box)
        box.sys_path("block").rename(box.sys_path("block.gone"))
        since = Since(box)
        assert init(box).body == envelope(False, "sysblock not exists", False)
        assert phase(box) == b"InitDisk-ClearDiskLabel"
        assert since.calls() == []


def test_emptying_the_core_array_fails(daemon):
    # Something mounted inside the new core file system keeps rm from emptying it.
    m = with_rules(machine.bios(1), mount=[Rule(args=("/dev/md9", "/mnt/core"), hold="core",
                                                action="mount")])
    with checked_sandbox(m, daemon) as box:
        select(box, "/dev/sda")
        check(box)
        run, answer = in_background(init, box)
        box.wait_for(lambda: ["/dev/md9", "/mnt/core"] in box.calls("mount"), "the core mount",
                     timeout=60)
        box.exec_inside(["sh", "-c", "mkdir /run/sandbox/fs/md9/busy && "
                         "mount -t tmpfs busy /run/sandbox/fs/md9/busy"], check=True)
        box.release("core")
        run.join(60)
        assert answer["value"].body == envelope(False, "exit status 1", False)
        assert phase(box) == b"InitDisk-RMFile"
        assert box.mounts() == {"/mnt/core": "/dev/md9"}


def test_second_run_after_a_failure_stops_the_arrays_first(daemon):
    m = with_rules(machine.bios(1), mount=[Rule(args=("/dev/md9", "/mnt/core"), exit=32)])
    with checked_sandbox(m, daemon) as box:
        select(box, "/dev/sda")
        check(box)
        assert init(box).body == envelope(False, "exit status 32", False)
        assert init(box).body == envelope(False, "exit status 32", True)
        box.set_tool_rules("mount", [Rule(action="mount")])
        # Two more entries made after the arrays: "md1" and "md10" sort before "md8", so in
        # creation order and in its reverse alike the directory lists them unsorted, and only
        # the daemon's own sorting puts the stops in name order.
        box.exec_inside(["touch", "/dev/md10", "/dev/md1"], check=True)
        md = md_entries(box)
        assert {"md1", "md10", "md8", "md9"} <= set(md)
        assert md != sorted(md)
        since = Since(box)
        assert init(box).body == RUN_DONE
        cmds = box.commands(since.journal())
        assert cmds[:2 * len(md)] == stops(md)


# --- concurrent and repeated calls ----------------------------------------------------------


def requests_taken(box, n: int) -> bool:
    """Whether the daemon holds exactly n connections on port 80 and has read all that came on
    each: every one of their requests is in its hands, none still queued in the kernel."""
    r = box.exec_inside(["ss", "-HtinO", "state", "established", "( sport = :80 )"], check=True)
    lines = r.stdout.decode().splitlines()
    return len(lines) == n and all(
        line.split()[0] == "0" and re.search(r"\bbytes_received:[1-9]", line) for line in lines)


def test_second_call_during_a_run_waits_for_its_success(daemon):
    m = with_rules(machine.bios(1), parted=[Rule(regex="mktable", hold="table", action="real")])
    with checked_sandbox(m, daemon) as box:
        select(box, "/dev/sda")
        check(box)
        first, a = in_background(init, box)
        box.wait_for(lambda: box.calls("parted"), "the held partitioning", timeout=30)
        assert phase(box) == b"Disk Clear"
        assert progress(box)["percent"] == 5 and progress(box)["status"] == 1
        second, b = in_background(init, box)
        box.wait_for(lambda: requests_taken(box, 2), "the second call taken in", timeout=30)
        time.sleep(1.0)  # room for an answer that does not wait
        assert second.is_alive()
        box.release("table")
        first.join(60)
        second.join(60)
        assert a["value"].body == RUN_DONE and b["value"].body == RUN_DONE
        assert len([c for c in box.calls("parted") if "mktable" in c]) == 1
        since = Since(box)
        assert init(box).body == RUN_DONE
        assert since.calls() == []


def test_second_call_during_a_run_collects_its_failure(daemon):
    m = with_rules(machine.bios(1), mount=[Rule(args=("/dev/md9", "/mnt/core"), hold="mount",
                                                exit=32)])
    with checked_sandbox(m, daemon) as box:
        select(box, "/dev/sda")
        check(box)
        first, a = in_background(init, box)
        box.wait_for(lambda: box.calls("mount"), "the held mount", timeout=60)
        assert phase(box) == b"Mount" and progress(box)["percent"] == 16
        second, b = in_background(init, box)
        box.wait_for(lambda: requests_taken(box, 2), "the second call taken in", timeout=30)
        time.sleep(1.0)  # room for an answer that does not wait
        assert second.is_alive()
        box.release("mount")
        first.join(60)
        second.join(60)
        assert a["value"].body == envelope(False, "exit status 32", False)
        assert b["value"].body == envelope(False, "exit status 32", True)
        box.set_tool_rules("mount", [Rule(action="mount")])
        assert init(box).body == RUN_DONE


def test_phases_and_percent_in_order(daemon):
    holds = {"blkid": [Rule(args=("/dev/sdb1",), hold="erase", exit=2)],
             "parted": [Rule(regex="mktable", hold="clear", action="real")],
             "mdadm": [Rule(prefix=("-C", "/dev/md8"), hold="md", action="mdadm")],
             "mount": [Rule(args=("/dev/md9", "/mnt/core"), hold="mount", action="mount")]}
    m = unchosen_machine(machine.Board())
    with checked_sandbox(with_rules(m, **holds), daemon) as box:
        select(box, "/dev/sda")
        check(box)
        run, answer = in_background(init, box)
        seen = []
        for hold, tool in (("erase", "blkid"), ("clear", "parted"), ("md", "mdadm"),
                           ("mount", "mount")):
            n = {"blkid": 2, "parted": 1, "mdadm": 1, "mount": 1}[tool]  # blkid ran in check
            box.wait_for(lambda: len([c for c in box.calls(tool)
                                      if tool != "mdadm" or c[:1] == ["-C"]]) >= n,
                         f"the held {tool}", timeout=60)
            p = progress(box)
            seen.append((phase(box), p["status"], p["percent"]))
            box.release(hold)
        run.join(60)
        assert answer["value"].body == RUN_DONE
        assert seen == [(b"Erase Disk", 1, 0), (b"Disk Clear", 1, 5), (b"Md8 and Md9", 1, 10),
                        (b"Mount", 1, 16)]
        assert (phase(box), progress(box)["percent"]) == (b"End", 20)


# --- the one test that waits out the 120-second limit ----------------------------------------


def test_disk_partitioning_past_120_seconds_is_left_out(daemon):
    m = with_rules(machine.bios(2), parted=[Rule(regex="^-s /dev/sdb mktable", delay=125,
                                                 action="real")])
    with checked_sandbox(m, daemon) as box:
        select(box, "/dev/sda", "/dev/sdb")
        check(box)
        began = time.monotonic()
        assert _long_request(box, "/disk/initDisk", 200) == envelope(
            False, "HDD2 left out: partitioning did not end within 120 seconds", True)
        assert time.monotonic() - began >= 119
        assert "partition disk /dev/sdb timeout" in box.daemon_stdout().splitlines()
        assert [c for c in box.commands() if "mdadm -C" in c[1]] == array_lines(["/dev/sda"])[1:3]
        # the abandoned partitioning is stopped: its hung parted is killed at the limit and none
        # of its later steps runs, so it cannot write the disk behind a later run's back
        box.wait_for(lambda: not [p for p in box.processes() if "/dev/sdb" in " ".join(p)],
                     "the end of the hung parted of sdb")
        time.sleep(max(0.0, began + 127 - time.monotonic()))  # past the end of its delay
        assert [c for c in box.calls("parted") if "/dev/sdb" in c] == [
            ["-s", "/dev/sdb", "mktable", "gpt"]]


def _long_request(box, target, timeout):
    conn = client.UnixHTTPConnection(box.http_socket, timeout=timeout)
    try:
        conn.request("GET", target)
        return conn.getresponse().read()
    finally:
        conn.close()


def test_core_mount_point_that_cannot_be_made(daemon):
    # /mnt read-only and without core: the arrays are built, their mount point is not.
    with checked_sandbox(machine.bios(1), daemon) as box:
        select(box, "/dev/sda")
        check(box)
        box.exec_inside(["mount", "-t", "tmpfs", "-o", "ro", "readonly", "/mnt"], check=True)
        since = Since(box)
        r = init(box).json()
        assert (r["code"], r["data"]) == (False, False)
        assert r["msg"].startswith("clear /mnt/core failed,err is ")
        assert len(r["msg"]) > len("clear /mnt/core failed,err is ")
        assert phase(box) == b"InitDisk-MD8AndMD9"
        assert not [c for c in box.commands(since.journal()) if "mdadm -C" in c[1]]
