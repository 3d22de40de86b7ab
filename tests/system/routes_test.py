"""The route table of the daemon: registration lines on /dev/log, the 404 envelope for anything
that is not a route, the handlers' validation messages and the answers a fresh daemon gives."""
import json

import pytest

from observe import SYSLOG_LINE, envelope

NOT_FOUND = b'{"code":false,"msg":"404 not found","data":null}\n'
OK_NULL = b'{"code":true,"msg":"","data":null}\n'

ROUTES = [
    ("GET", "/ZAN/getAutoInstall"), ("GET", "/ZAN/getLanguage"), ("GET", "/ZAN/getVersion"),
    ("GET", "/ZAN/defaultInstall"), ("POST", "/ZAN/uploadPackage"), ("GET", "/ZAN/reboot"),
    ("GET", "/ZAN/status"), ("GET", "/ZAN/refreshBootLoader"), ("GET", "/ZAN/getProgress"),
    ("GET", "/ZAN/status"), ("GET", "/disk/diskList"), ("POST", "/disk/selectDisk"),
    ("GET", "/disk/checkDiskPartition"), ("GET", "/disk/initDisk"), ("GET", "/disk/install"),
    ("POST", "/disk/checkDiskHealthy"), ("POST", "/disk/setForceCoreSize"),
    ("POST", "/bootImage/setAuto"),
]


def route_lines(box):
    return [d for d in box.syslog() if ": Route " in d]


def test_eighteen_route_lines_in_registration_order(box):
    box.wait_for(lambda: len(route_lines(box)) >= len(ROUTES), "route lines")
    lines = [SYSLOG_LINE.fullmatch(d) for d in box.syslog()]
    assert all(lines), box.syslog()
    routes = [m for m in lines if m.group(4).startswith("Route ")]
    assert [m.group(4) for m in routes] == [f"Route {m:>4} - {p}" for m, p in ROUTES]
    assert {(m.group(1), m.group(2)) for m in routes} == {("14", "nas")}
    assert len({m.group(3) for m in routes}) == 1  # one process logged them all


def test_routes_line_up_as_printed(box):
    box.wait_for(lambda: len(route_lines(box)) >= len(ROUTES), "route lines")
    routes = route_lines(box)
    assert routes[0].endswith(": Route  GET - /ZAN/getAutoInstall\n")
    assert routes[4].endswith(": Route POST - /ZAN/uploadPackage\n")


def test_sibling_boot_service_stopped_through_bash(box):
    assert {"tool": "S50earlyrun", "argv": ["stop"], "cwd": "/"} in box.journal()
    assert box.calls("S50earlyrun") == [["stop"]]


@pytest.mark.parametrize("method,target", [
    ("GET", "/nope"),
    ("HEAD", "/ZAN/getProgress"),
    ("GET", "/ZAN/getProgress/"),
    ("POST", "/ZAN/getProgress"),
    ("GET", "/zan/getprogress"),
    ("GET", "/static"),
    ("GET", "/index.html"),
    ("DELETE", "/disk/diskList"),
    ("GET", "/bootImage/setAuto"),
])
def test_anything_but_a_route_gets_the_404_envelope(box, method, target):
    r = box.request(method, target)
    assert r.status == 404
    assert r.headers["Content-Type"] == "application/json"
    assert r.body == (b"" if method == "HEAD" else NOT_FOUND)


def test_query_string_is_not_part_of_the_route(box):
    r = box.request("GET", "/ZAN/getProgress?x=1&y")
    assert (r.status, r.body) == (200, box.request("GET", "/ZAN/getProgress").body)


DISK = {"name": "HDD1", "serial": "WDC WD40EFRX-68N32N0", "capacity": "4000000000000",
        "path": "/dev/sda", "needPartition": 0, "detectedCoreSize": 0, "status": 0}


@pytest.mark.parametrize("route,body,msg", [
    ("/disk/selectDisk", "[]", "invalid disk list"),
    ("/disk/selectDisk", '{"diskList":[]}', "invalid disk list"),
    ("/disk/selectDisk", '{"diskList":null}', "invalid disk list"),
    ("/disk/selectDisk", json.dumps({"diskList": [DISK] * 5}), "invalid disk list"),
    ("/disk/selectDisk", "not json", "invalid disk list"),
    ("/disk/selectDisk", None, "invalid disk list"),
    ("/disk/checkDiskHealthy", "{}", "device parameter is required"),
    ("/disk/checkDiskHealthy", '{"device":""}', "device parameter is required"),
    ("/disk/checkDiskHealthy", "[1", "device parameter is required"),
    ("/disk/checkDiskHealthy", None, "device parameter is required"),
    ("/disk/setForceCoreSize", '{"size":"8192"}', "invalid request: size is required"),
    ("/disk/setForceCoreSize", "{", "invalid request: size is required"),
    ("/disk/setForceCoreSize", None, "invalid request: size is required"),
])
def test_validation_messages(box, route, body, msg):
    r = box.request("POST", route, body,
                    {"Content-Type": "application/json"} if body is not None else None)
    assert (r.status, r.headers["Content-Type"]) == (200, "application/json")
    assert r.body == envelope(False, msg)


def test_four_disks_are_a_valid_selection(box):
    r = box.request("POST", "/disk/selectDisk", json.dumps({"diskList": [DISK] * 4}))
    assert (r.status, r.body) == (200, OK_NULL)


def test_fresh_progress(fresh_box):
    r = fresh_box.request("GET", "/ZAN/getProgress")
    assert r.status == 200
    assert r.body == (b'{"code":true,"msg":"","data":{"status":0,"percent":0,'
                      b'"message":"","error":null}}\n')


def test_auto_install_marker(fresh_box):
    assert fresh_box.request("GET", "/ZAN/getAutoInstall").body == envelope(True, "", False)
    fresh_box.write_file("/www/autoInstall", "0000\n")  # a longer file is truncated
    assert fresh_box.request("POST", "/bootImage/setAuto").body == OK_NULL
    assert fresh_box.read_file("/www/autoInstall") == b"1"
    mode = fresh_box.exec_inside(["stat", "-c", "%a", "/www/autoInstall"], check=True).stdout
    assert mode == b"644\n"
    assert fresh_box.request("GET", "/ZAN/getAutoInstall").body == envelope(True, "", True)


def test_auto_install_marker_is_created(fresh_box):
    assert fresh_box.read_file("/www/autoInstall") is None
    assert fresh_box.request("POST", "/bootImage/setAuto").body == OK_NULL
    assert fresh_box.read_file("/www/autoInstall") == b"1"


def test_status_before_any_phase(fresh_box):
    r = fresh_box.request("GET", "/ZAN/status")
    assert r.body == envelope(False, "open /www/stateFile: no such file or directory", "")


@pytest.mark.parametrize("content,phase", [
    ("Md8 and Md9\n", "Md8 and Md9"),
    ("End", "End"),
    ("  InitDisk-Mount \t\n", "InitDisk-Mount"),
    ("", ""),
])
def test_status_reads_the_phase_trimmed(box, content, phase):
    box.write_file("/www/stateFile", content)
    assert box.request("GET", "/ZAN/status").body == envelope(True, "", phase)
