"""Everything below /restore goes to the restore service on 127.0.0.1:8248, path and query
unchanged; without it the client gets 502 and the error goes to /dev/log."""
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

import machine
from observe import SANITIZER_REPORT
from sandbox import Sandbox

UPSTREAM = str(Path(__file__).resolve().parent / "upstream.py")
RESTORE_PORT = 8248
# Proxies named the ways libcurl reads them; nothing listens on port 9 in the sandbox.
PROXY_ENV = {"http_proxy": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9",
             "all_proxy": "http://127.0.0.1:9", "ALL_PROXY": "http://127.0.0.1:9"}


@pytest.fixture(scope="module")
def upstream(box):
    server = box.spawn_in_net([sys.executable, "-IS", UPSTREAM, str(RESTORE_PORT)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    box.wait_port(RESTORE_PORT)
    yield server


@pytest.mark.parametrize("method,target", [
    ("GET", "/restore"),
    ("GET", "/restore/list?a=1"),
    ("GET", "/restore/list?a=1&b=%20x"),
    ("GET", "/restorex"),
    ("GET", "/restore/a%2Fb"),
    ("DELETE", "/restore/item/7"),
])
def test_forwarded_unchanged(box, upstream, method, target):
    r = box.request(method, target)
    assert r.status == 200
    seen = r.json()
    assert (seen["method"], seen["target"]) == (method, target)


def test_body_and_headers_travel(box, upstream):
    r = box.request("POST", "/restore/upload?x=1", '{"k":"v"}',
                    {"Content-Type": "application/json", "X-Restore": "yes"})
    seen = r.json()
    assert (seen["method"], seen["target"], seen["body"]) == ("POST", "/restore/upload?x=1",
                                                              '{"k":"v"}')
    assert seen["headers"]["X-Restore"] == "yes"
    assert seen["headers"]["Content-Type"] == "application/json"
    assert seen["headers"]["X-Forwarded-For"] == "127.0.0.1"


def test_unreachable_upstream_is_502_and_logged(fresh_box):
    r = fresh_box.request("GET", "/restore/list")
    assert (r.status, r.body) == (502, b"")
    pattern = re.compile(r"<14>.* ZANInstallDaemon\[\d+\]: http: proxy error: \S.*\n", re.S)
    fresh_box.wait_for(lambda: any(pattern.fullmatch(d) for d in fresh_box.syslog()),
                       "proxy error line on /dev/log")


def test_proxy_named_in_the_environment_is_not_used(daemon):
    with Sandbox(machine.three_sata(), daemon, env=PROXY_ENV) as box:
        box.spawn_in_net([sys.executable, "-IS", UPSTREAM, str(RESTORE_PORT)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        box.wait_port(RESTORE_PORT)
        r = box.request("GET", "/restore/list?a=1")
        assert r.status == 200
        assert r.json()["target"] == "/restore/list?a=1"
        stderr = box.daemon_stderr()
    assert not SANITIZER_REPORT.search(stderr), stderr


ABANDONED = 50
# Inside the sandbox's network: opens the connections, sends one proxied request on each, and
# closes them all when told to.
CLIENTS = r"""
import socket, sys
held = []
for i in range(int(sys.argv[1])):
    s = socket.create_connection(("127.0.0.1", 80))
    s.sendall(b"GET /restore/slow?n=%d HTTP/1.1\r\nHost: t\r\n\r\n" % i)
    held.append(s)
print("sent", flush=True)
sys.stdin.readline()
for s in held:
    s.close()
print("closed", flush=True)
sys.stdin.readline()
"""


def threads_and_descriptors(box):
    for p in Path(f"/proc/{box.init_pid}/root/proc").glob("[0-9]*"):
        try:
            argv0 = (p / "cmdline").read_bytes().split(b"\0")[0]
            if argv0.endswith(b"/installDaemon"):
                return len(list((p / "task").iterdir())), len(list((p / "fd").iterdir()))
        except OSError:  # another process that ended meanwhile
            continue
    raise AssertionError("no installDaemon process in the sandbox")


def test_abandoned_requests_free_their_thread_and_upstream(fresh_box, tmp_path):
    box = fresh_box
    accepted = tmp_path / "accepted"
    box.spawn_in_net([sys.executable, "-IS", UPSTREAM, str(RESTORE_PORT), "silent", str(accepted)],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    box.wait_port(RESTORE_PORT)
    at_rest = threads_and_descriptors(box)
    clients = box.spawn_in_net([sys.executable, "-IS", "-c", CLIENTS, str(ABANDONED)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert clients.stdout.readline() == "sent\n"
    box.wait_for(lambda: accepted.exists() and accepted.read_text() == str(ABANDONED),
                 "every request at the silent upstream")
    threads, descriptors = threads_and_descriptors(box)
    assert threads >= at_rest[0] + ABANDONED and descriptors >= at_rest[1] + 2 * ABANDONED

    clients.stdin.write("\n")
    clients.stdin.flush()
    assert clients.stdout.readline() == "closed\n"
    gone = time.monotonic()
    box.wait_for(lambda: threads_and_descriptors(box) == at_rest,
                 f"threads and descriptors back to {at_rest} (now {threads_and_descriptors(box)})",
                 timeout=5.0)
    print(f"freed {ABANDONED} abandoned requests in {time.monotonic() - gone:.2f} s")
    clients.stdin.write("\n")
    clients.stdin.flush()
    clients.wait(10)
    assert box.daemon_exit() is None
