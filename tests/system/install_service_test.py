"""The install service over HTTP: module start, /ZAN/getAutoInstall, /ZAN/getLanguage,
/ZAN/getVersion and /ZAN/reboot, with the files and tool calls each leaves behind."""
import os
import time

import pytest

import machine
from machine import Board, Dmi, Rule
from observe import checked_sandbox, envelope
from remote_env import USER_AGENT, listing, remote, remote_sandbox, write_inside  # noqa: F401

OK_NULL = envelope(True, "")
EN = "ok=OK\ntitle = \"Installer\"\n# note=not a key\n"
ZH = "ok=好\n"


@pytest.fixture(scope="module")
def box(daemon):
    with checked_sandbox(machine.three_sata(), daemon) as b:
        write_inside(b, "/www/lang/en-us/lang.lang", EN.encode())
        write_inside(b, "/www/lang/zh-cn/lang.lang", ZH.encode())
        write_inside(b, "/www/lang/zh/lang.lang", b"ok=zh\n")
        yield b


# --- module start ----------------------------------------------------------------------------


def test_module_start_empties_work_dirs_and_prints_model_and_kernel(daemon, remote):
    def fill(box):
        for path in ("/mnt/core/system.ins", "/mnt/core/etc/base/x", "/mnt/target/boot/y"):
            write_inside(box, path, b"old")
    with remote_sandbox(daemon, remote, prepare=fill) as box:
        assert listing(box, "/mnt/core") == [] and listing(box, "/mnt/target") == []
        release = os.uname().release  # the sandbox shares the host's kernel
        assert box.daemon_stdout().startswith(
            f"========== Intel(R) Celeron(R) N5105 ==========\n========== {release} ==========\n")
        # The release-information request, once, with both values escaped.
        url = (f"http://release.zan.example/zan7.php?k={release}"
               "&c=Intel%28R%29%20Celeron%28R%29%20N5105&v=zan7")
        assert f"---------- {url} ----------\n" in box.daemon_stdout()
        reqs = remote.requests()
        assert [r["target"] for r in reqs] == [url.removeprefix("http://release.zan.example")]
        assert ["User-Agent", USER_AGENT] in reqs[0]["headers"]
        assert ["Host", "release.zan.example"] in reqs[0]["headers"]


# --- version ---------------------------------------------------------------------------------

N5105 = "Intel(R) Celeron(R) N5105 @ 2.00GHz"


@pytest.mark.parametrize("model,bios,system,version,expected", [
    (N5105, Rule(stdout="5.19\n"), None, b"ZAN_7.0.1", "N5105_5.19_7.0.1"),
    ("Intel(R) Xeon(R) E-2224G CPU @ 3.50GHz", Rule(stdout=" 5.26.1 \n"),
     Rule(stdout="  V1.2 \n"), b"ZAN_7.0.1\n", "E-2224G_V1.2_7.0.1\n"),
    ("Intel(R) Xeon(R) E-2236 CPU @ 3.40GHz", Rule(stdout="1.0b\n"), None, b"7.0.1",
     "E-2236_1.0b_7.0.1"),
    (N5105, Rule(stdout="5.19\n"), None, b"a_b_c", "N5105_5.19_a_b_c"),
    (N5105, Rule(stdout="5.19\n"), None, None, "N5105_5.19_"),
    # The system version's failure is not checked: what it printed is used.
    (N5105, Rule(stdout="5.26\n"), Rule(stdout="x\n", exit=1), b"ZAN_7", "N5105_x_7"),
    (N5105, Rule(stdout="5.19\n", exit=1), None, b"ZAN_7", ""),
    ("Intel(R) Pentium(R) Gold Processor", Rule(stdout="2.1\n"), None, b"ZAN_7",
     "Intel(R)_Pentium(R)_Gold_2.1_7"),
    # A word position the name does not reach: the last word, no crash.
    ("E-2276", Rule(stdout="2.1\n"), None, b"ZAN_7", "E-2276_2.1_7"),
    ("", Rule(stdout="2.1\n"), None, b"ZAN_7", "_2.1_7"),
])
def test_version(box, model, bios, system, version, expected):
    cpuinfo = Board(cpu_model=model).cpuinfo() if model else "processor\t: 0\n"
    (box.io / "stage" / "cpuinfo").write_text(cpuinfo)  # the file behind /proc/cpuinfo
    rules = [Rule(args=("-s", "bios-version"), stdout=bios.stdout, exit=bios.exit)]
    if system is not None:
        rules.append(Rule(args=("-s", "system-version"), stdout=system.stdout, exit=system.exit))
    box.set_tool_rules("dmidecode", rules)
    if version is None:
        box.exec_inside(["rm", "-f", "/www/version"], check=True)
    else:
        write_inside(box, "/www/version", version)
    assert box.request("GET", "/ZAN/getVersion").body == envelope(True, "", expected)


def test_version_without_dmidecode(daemon):
    m = machine.Machine(disks=machine.three_sata().disks, board=Board(dmi=None))
    with checked_sandbox(m, daemon) as box:
        write_inside(box, "/www/version", b"ZAN_7")
        assert box.request("GET", "/ZAN/getVersion").body == envelope(True, "", "")


# --- language --------------------------------------------------------------------------------

ENGLISH = {"ok": "OK", "title": "Installer"}


@pytest.mark.parametrize("query,texts", [
    ("?lang=zh-cn", {"ok": "好"}),
    ("?lang=en-us", ENGLISH),
    ("?lang=fr-fr", ENGLISH),
    ("", ENGLISH),
    ("?lang=", ENGLISH),
    ("?lang=..", ENGLISH),
    ("?lang=../zh-cn", ENGLISH),
    ("?lang=zh-cn%2F..%2Fzh", ENGLISH),
    ("?lang=zh%00cn", ENGLISH),  # a NUL byte: a code without a file, not "zh"
    ("?lang=zh%00", ENGLISH),
    ("?lang=zh", {"ok": "zh"}),
])
def test_language(box, query, texts):
    r = box.request("GET", "/ZAN/getLanguage" + query)
    assert r.json() == {"code": True, "msg": "", "data": texts}


def test_language_without_the_english_file(box):
    box.exec_inside(["mv", "/www/lang/en-us", "/www/lang/en-us.away"], check=True)
    try:
        r = box.request("GET", "/ZAN/getLanguage?lang=fr-fr")
        assert r.body == envelope(False, "open /www/lang/en-us/lang.lang: no such file or directory")
        assert box.request("GET", "/ZAN/getLanguage?lang=zh-cn").json()["data"] == {"ok": "好"}
    finally:
        box.exec_inside(["mv", "/www/lang/en-us.away", "/www/lang/en-us"], check=True)


# --- reboot ----------------------------------------------------------------------------------


def reboot_calls(box):
    return box.calls("reboot")


@pytest.mark.parametrize("auto,language,langfile", [
    (True, "?lang=fr-fr", b"fr-fr"),
    (False, "?lang=zh-cn", b"zh-cn"),
    (False, None, b""),        # before any language request
    (True, "", b""),           # the route without its query value
    (False, "?lang=zh%00cn", b"zh\0cn"),
])
def test_reboot_leaves_markers_and_reboots_after_three_seconds(daemon, auto, language, langfile):
    with checked_sandbox(machine.three_sata(), daemon) as box:
        write_inside(box, "/mnt/core/etc/base/keep", b"")
        if auto:
            assert box.request("POST", "/bootImage/setAuto").body == OK_NULL
        if language is not None:
            box.request("GET", "/ZAN/getLanguage" + language)
        began = time.monotonic()
        assert box.request("GET", "/ZAN/reboot").body == OK_NULL
        assert reboot_calls(box) == []
        assert box.read_file("/mnt/core/.eraseAcl") == b""
        assert box.read_file("/mnt/core/.autoInstall") == (b"" if auto else None)
        assert box.read_file("/mnt/core/etc/base/.systemlang") == langfile
        box.wait_for(lambda: reboot_calls(box), "reboot call")
        assert time.monotonic() - began >= 2.9
        assert reboot_calls(box) == [[]]


def test_reboot_goes_ahead_without_the_language_file_directory(fresh_box):
    assert fresh_box.request("GET", "/ZAN/reboot").body == OK_NULL
    assert fresh_box.read_file("/mnt/core/etc/base/.systemlang") is None
    assert fresh_box.read_file("/mnt/core/.eraseAcl") == b""
    fresh_box.wait_for(lambda: reboot_calls(fresh_box), "reboot call")


@pytest.mark.parametrize("auto,missing", [(True, ".autoInstall"), (False, ".eraseAcl")])
def test_reboot_refused_when_a_marker_cannot_be_made(daemon, auto, missing):
    with checked_sandbox(machine.three_sata(), daemon) as box:
        if auto:
            box.request("POST", "/bootImage/setAuto")
        box.exec_inside(["rm", "-rf", "/mnt/core"], check=True)
        r = box.request("GET", "/ZAN/reboot")
        assert r.body == envelope(False, f"open /mnt/core/{missing}: no such file or directory")
        time.sleep(3.5)
        assert reboot_calls(box) == []


def test_reboot_refused_when_sync_fails(daemon):
    with checked_sandbox(machine.three_sata(), daemon) as box:
        # A sync that fails, first on the daemon's PATH.
        write_inside(box, "/run/sandbox/bin/sync", b"#!/bin/sh\nexit 3\n")
        box.exec_inside(["chmod", "755", "/run/sandbox/bin/sync"], check=True)
        try:
            assert box.request("GET", "/ZAN/reboot").body == envelope(False, "exit status 3")
        finally:
            box.exec_inside(["rm", "-f", "/run/sandbox/bin/sync"], check=True)
        time.sleep(3.5)
        assert reboot_calls(box) == []


# --- mobile boot image: the key --------------------------------------------------------------


@pytest.mark.parametrize("content", [None, b"", b" \n\t\n"])
def test_refresh_without_os_release(box, content):
    if content is None:
        box.exec_inside(["rm", "-f", "/usr/lib/os-release"], check=True)
    else:
        write_inside(box, "/usr/lib/os-release", content)
    assert box.request("GET", "/ZAN/refreshBootLoader").body == envelope(False, "get os-release error")
