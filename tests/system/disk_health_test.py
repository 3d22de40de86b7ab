"""POST /disk/checkDiskHealthy: smartctl's JSON judged per disk kind, its failures (exit
statuses, a hang) reported as status 3 with the error line on /dev/log, and device texts that
are not a disk never reaching smartctl."""
import json
import time

import pytest

from machine import (Disk, Machine, Nvme, Sas, Sata, Smart, healthy_nvme_smart,
                     healthy_sata_smart)
from observe import ERROR, Since, checked_sandbox, envelope

SMARTCTL_LIMIT = 2.0  # seconds
SLOW = 6.0  # an answer after the limit comes well before this


def sata_smart(changes: dict[int, tuple[int, int, int]]) -> dict:
    """The healthy table with some attributes replaced: id -> (value, thresh, raw)."""
    data = healthy_sata_smart()
    for attr in data["ata_smart_attributes"]["table"]:
        if attr["id"] in changes:
            attr["value"], attr["thresh"], attr["raw"]["value"] = changes[attr["id"]]
    return data


def nvme_smart(critical_warning, percentage_used) -> dict:
    data = healthy_nvme_smart()
    data["nvme_smart_health_information_log"].update(
        critical_warning=critical_warning, percentage_used=percentage_used)
    return data


SAS_SMART = {"scsi_grown_defect_list": 0, "smart_status": {"passed": True}}
MACHINE = Machine(disks=(
    Disk("sda", Sata(1)),
    Disk("sdb", Sata(2), smart=Smart(sata_smart({5: (100, 10, 8)}))),
    Disk("sdc", Sata(3), smart=Smart(sata_smart({5: (100, 10, 8), 197: (10, 10, 0)}))),
    Disk("sdd", Sas(host=0, phy=1), smart=Smart(SAS_SMART)),
    Disk("sde", Sata(4), smart=Smart(sata_smart({187: (100, 0, 3)}), exit=4)),
    Disk("sdf", Sata(5), smart=Smart(None, exit=2)),
    Disk("sdg", Sata(6), smart=Smart(None, exit=1)),
    Disk("sdh", Sata(7), smart=Smart("smartctl 7.3: not JSON\n")),
    Disk("sdi", Sata(8), smart=Smart(hang=True)),
    Disk("sdza", Nvme(pci="0000:03:00.0")),
    Disk("sdzb", Nvme(pci="0000:04:00.0"), smart=Smart(nvme_smart(0, 95))),
    Disk("sdzc", Nvme(pci="0000:05:00.0"), smart=Smart(nvme_smart(8, 101))),
    Disk("sdzd", Nvme(pci="0000:06:00.0"), smart=Smart(nvme_smart(24, 120))),
))
SATA_ARGS = ["-j", "-a"]
NVME_ARGS = ["-d", "nvme", "-a", "-j"]


@pytest.fixture(scope="module")
def box(daemon):
    with checked_sandbox(MACHINE, daemon) as b:
        yield b


def check(box, device):
    return box.request("POST", "/disk/checkDiskHealthy", json.dumps({"device": device}),
                       {"Content-Type": "application/json"})


def result(device, kind, status):
    return envelope(True, "", {"device": device, "type": kind, "status": status})


@pytest.mark.parametrize("disk,kind,args,status", [
    ("sda", "sata", SATA_ARGS, 1),
    ("sdb", "sata", SATA_ARGS, 2),  # reallocated sectors: raw 8
    ("sdc", "sata", SATA_ARGS, 4),  # pending sectors at the threshold outweigh the warning
    ("sdd", "sata", SATA_ARGS, 1),  # SAS: no ATA attributes at all
    ("sde", "sata", SATA_ARGS, 2),  # exit 4 with output: the output is judged
    ("sdza", "nvme", NVME_ARGS, 1),
    ("sdzb", "nvme", NVME_ARGS, 2),  # 95 percent used
    ("sdzc", "nvme", NVME_ARGS, 4),  # critical warning 8 and over 100 percent used
    ("sdzd", "nvme", NVME_ARGS, 2),  # 24 is not 8 or 16
])
def test_judged_by_disk_kind(box, disk, kind, args, status):
    since = Since(box)
    device = f"/dev/{disk}"
    assert check(box, device).body == result(device, kind, status)
    assert since.calls() == [("smartctl", args + [device])]
    assert [r for r in since.records() if r[0] == ERROR] == []


def test_sata_judgement_is_traced_on_stdout(box):
    check(box, "/dev/sdb")
    assert ("ATTR ID=5, Value=100, Raw.Value=8\n"
            "ATTR ID=187, Value=100, Raw.Value=0\n"
            "ATTR ID=197, Value=100, Raw.Value=0\n"
            "ATTR ID=198, Value=100, Raw.Value=0\n"
            "=> RETURN 2 (warning) by ID=5, because Raw.Value(8) > 0\n") in box.daemon_stdout()


@pytest.mark.parametrize("disk,line", [
    ("sdf", "smartctl cannot access /dev/sdf, code=2, stderr="),
    ("sdg", "smartctl error for /dev/sdg: exit status 1"),
])
def test_exit_without_output_cannot_be_checked(box, disk, line):
    since = Since(box)
    device = f"/dev/{disk}"
    assert check(box, device).body == result(device, "sata", 3)
    assert since.calls() == [("smartctl", SATA_ARGS + [device])]
    assert since.records() == [(ERROR, line)]


def test_output_that_is_not_json_cannot_be_checked(box):
    since = Since(box)
    assert check(box, "/dev/sdh").body == result("/dev/sdh", "sata", 3)
    [(priority, line)] = since.records()
    assert priority == ERROR
    assert line.startswith("parse SATA smart data failed for /dev/sdh: ")


def test_hanging_smartctl_is_killed_at_the_limit(box):
    since = Since(box)
    began = time.monotonic()
    r = check(box, "/dev/sdi")
    took = time.monotonic() - began
    assert r.body == result("/dev/sdi", "sata", 3)
    assert SMARTCTL_LIMIT <= took < SLOW
    assert since.records() == [(ERROR, "smartctl timeout for /dev/sdi")]
    # Killed at the limit, it is gone a moment after the answer, once the signal has landed.
    box.wait_for(lambda: not [p for p in box.processes() if "smartctl" in " ".join(p)],
                 "the killed smartctl's end", timeout=5)


@pytest.mark.parametrize("device", ["-a", "/dev/../sda", "sda", "/dev/sda/x", "/dev/", "/dev/sdq",
                                    "/dev/-j"])
def test_what_is_not_a_listed_disk_never_reaches_smartctl(box, device):
    since = Since(box)
    assert check(box, device).body == result(device, "", 3)
    assert since.calls() == []
    [(priority, line)] = since.records()
    assert priority == ERROR
    assert line.startswith(f"GetDiskType failed for {device}: ")


def test_device_with_a_nul_byte_is_a_failed_type_lookup(box):
    # Cut at the NUL on its way to the system, the text would name sda, a listed disk.
    device = "/dev/sda\x00x"
    since = Since(box)
    assert check(box, device).body == result(device, "", 3)
    assert since.calls() == []
    shown = "/dev/sda\\x00x"
    assert since.records() == [
        (ERROR, f'GetDiskType failed for {shown}: not a disk device path: "{shown}" holds a NUL byte')]
