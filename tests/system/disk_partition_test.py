"""GET /disk/checkDiskPartition and POST /disk/setForceCoreSize: which stored disks carry a
layout that can be kept (a mark, a GPT and a core partition of 8G or 32G), which core size each
has, and how a forced core size overrules a kept layout."""
import json
import threading

import pytest

import images
from machine import INSTALLED_MARKS, Disk, Machine, Rule, Sata, installer_layout, msdos
from observe import INFO, Since, checked_sandbox, envelope

USER_MARK = "UZANUSER-X86-S64"
LAYOUTS = Machine(disks=(
    Disk("sda", Sata(1)),  # blank
    Disk("sdb", Sata(2), image=installer_layout(32768), marks=INSTALLED_MARKS),
    Disk("sdc", Sata(3), size=10**12, image=msdos(("1MiB", 300), (300, "100%")),
         marks=("UZANDISK",)),
    Disk("sdd", Sata(4), image=installer_layout(32768), marks=(USER_MARK,)),
    Disk("sde", Sata(5), image=installer_layout(8192), marks=INSTALLED_MARKS),
    Disk("sdf", Sata(6), image=installer_layout(16384), marks=INSTALLED_MARKS),
    Disk("sdg", Sata(7), image=installer_layout(32768)),  # a layout without marks
))
OK = envelope(True, "")
INVALID_SIZE = "invalid core size: must be 8192 (8G) or 32768 (32G)"


def listed(box):
    return {d["path"]: d for d in box.request("GET", "/disk/diskList").json()["data"]}


def select(box, *paths):
    """Stores the listed disks of these paths, with values in the two checked fields that no
    check gives, so that an answer shows what the check wrote; returns what was sent."""
    disks = listed(box)
    sent = [dict(disks[p], needPartition=7, detectedCoreSize=4096) for p in paths]
    assert box.request("POST", "/disk/selectDisk", json.dumps({"diskList": sent})).body == OK
    return sent


def checked(box, *paths):
    """Selects the disks in this order and checks them: the stored entries, the check's
    answer, and what happened during the check."""
    stored = select(box, *paths)
    since = Since(box)
    r = box.request("GET", "/disk/checkDiskPartition")
    return stored, r, since


def answer(stored, results):
    return envelope(True, "", {"diskList": [
        dict(d, needPartition=need, detectedCoreSize=core) for d, (need, core) in
        zip(stored, results)]})


def examined(path, parted):
    """The calls of one disk's check: every mark, then the table's kind when a mark was found."""
    calls = [("blkid", [f"{path}1"])] + [("mdadm", ["-E", f"{path}{n}"]) for n in (2, 3, 4)]
    return calls + ([("parted", [path, "print"])] if parted else [])


def of_disk(call, path):
    return any(a == path or a.startswith(path) and a[len(path):].isdigit() for a in call[1])


def detected_line(box, disk, core):
    first, last = images.gpt_entries(box.image(disk))[1]
    return (INFO, f"[detectExistingCoreSize] detected partition2 disk=/dev/{disk} "
                  f"part2MB={core} startSector={first} endSector={last}")


@pytest.fixture(scope="module")
def box(daemon):
    with checked_sandbox(LAYOUTS, daemon) as b:
        yield b


def set_force(box, body):
    return box.request("POST", "/disk/setForceCoreSize", body,
                       {"Content-Type": "application/json"})


@pytest.mark.parametrize("disk,need,core,parted", [
    ("sda", 0, 0, False),
    ("sdb", 1, 32768, True),
    ("sdc", 0, 0, True),  # the disk mark on an MBR disk
    ("sdd", 1, 32768, True),  # the user mark alone is enough
    ("sde", 1, 8192, True),
    ("sdf", 0, 0, True),  # a core partition of neither size
    ("sdg", 0, 32768, False),
])
def test_layout_kept_only_with_a_mark_a_gpt_and_a_core_size(box, disk, need, core, parted):
    path = f"/dev/{disk}"
    stored, r, since = checked(box, path)
    assert r.body == answer(stored, [(need, core)])
    assert since.calls() == examined(path, parted)


def test_disks_are_checked_at_once_and_answered_in_selection_order(box):
    paths = ["/dev/sde", "/dev/sda", "/dev/sdd", "/dev/sdb"]
    stored, r, since = checked(box, *paths)
    assert r.body == answer(stored, [(1, 8192), (0, 0), (1, 32768), (1, 32768)])
    calls = since.calls()
    for path, parted in zip(paths, [True, False, True, True]):
        assert [c for c in calls if of_disk(c, path)] == examined(path, parted)
    assert len(calls) == 4 * 4 + 3


def test_kept_layout_has_its_gpt_read_twice(box):
    _, _, since = checked(box, "/dev/sdb")
    assert since.records() == [detected_line(box, "sdb", 32768)] * 2


@pytest.mark.parametrize("body", ['{"size":16384}', '{"size":0}', "{}", '{"size":32769}'])
def test_other_core_sizes_are_refused_and_nothing_is_forced(box, body):
    assert set_force(box, body).body == envelope(False, INVALID_SIZE)
    stored, r, _ = checked(box, "/dev/sdb")
    assert r.body == answer(stored, [(1, 32768)])


def test_check_before_any_selection_answers_null(daemon):
    with checked_sandbox(LAYOUTS, daemon) as b:
        since = Since(b)
        r = b.request("GET", "/disk/checkDiskPartition")
        assert r.body == envelope(True, "", {"diskList": None})
        assert since.calls() == []


@pytest.fixture(scope="module")
def forced(daemon):
    """A daemon whose core size was forced to 8G first thing: the answer and the records."""
    with checked_sandbox(LAYOUTS, daemon) as b:
        since = Since(b)
        r = set_force(b, '{"size":8192}')
        yield b, r, since.records()


def test_forcing_8g_is_accepted_and_logged(forced):
    _, r, records = forced
    assert r.body == OK
    assert records == [(INFO, "[ForceCoreSize] SetForceCoreSize called ForceCoreSize=8192")]


def test_forced_8g_repartitions_a_32g_layout(forced):
    box, _, _ = forced
    stored, r, since = checked(box, "/dev/sdb")
    assert r.body == answer(stored, [(0, 32768)])
    assert since.records() == [
        detected_line(box, "sdb", 32768),
        (INFO, "[ForceCoreSize] needPartition force repartition disk=/dev/sdb "
               "detectedSize=32768 ForceCoreSize=8192"),
        detected_line(box, "sdb", 32768),
    ]


def test_forced_8g_keeps_an_8g_layout(forced):
    box, _, _ = forced
    stored, r, _ = checked(box, "/dev/sde")
    assert r.body == answer(stored, [(1, 8192)])


@pytest.mark.parametrize("body", ['{"size":0}', '{"size":16384}'])
def test_forced_size_cannot_be_taken_back(forced, body):
    box, _, _ = forced
    assert set_force(box, body).body == envelope(False, INVALID_SIZE)
    stored, r, _ = checked(box, "/dev/sdb")
    assert r.body == answer(stored, [(0, 32768)])


def test_selection_replaced_during_a_check_stays_replaced(daemon):
    """The check of sdb is held inside blkid while the user chooses sda alone; whether the
    daemon lets the new choice wait or checks a copy, the choice that came last stays."""
    held = Machine(disks=LAYOUTS.disks, tools={"blkid": (Rule(args=("/dev/sdb1",), hold="sdb"),)})
    with checked_sandbox(held, daemon) as b:
        first = select(b, "/dev/sdb", "/dev/sde")
        answers = {}
        check = threading.Thread(target=lambda: answers.update(
            check=b.request("GET", "/disk/checkDiskPartition").body))
        check.start()
        b.wait_for(lambda: ["/dev/sdb1"] in b.calls("blkid"), "the held check of sdb")
        chosen = threading.Thread(target=lambda: answers.update(chosen=select(b, "/dev/sda")))
        chosen.start()
        chosen.join(5)  # a daemon that checks a copy answers now; one that locks, after release
        b.release("sdb")
        check.join()
        chosen.join()
        assert answers["check"] in (envelope(True, "", {"diskList": answers["chosen"]}),
                                    answer(first, [(1, 32768), (1, 8192)]))
        assert b.request("GET", "/disk/checkDiskPartition").body == answer(
            answers["chosen"], [(0, 0)])
