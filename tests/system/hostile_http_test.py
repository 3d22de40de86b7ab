"""Hostile request shapes on the wire: framing that a proxy in front could read differently is
answered 400 and the connection closed, so nothing smuggled behind it is ever answered; what the
HTTP library cannot read gets one well-formed answer; a refusal known from a request's head comes
before any "100 Continue"; clients that send their requests a byte at a time hold only their own
connection; bodies share one memory budget, one client address a share of it, and a body that
comes too slowly is dropped."""
import json
import re
import socket
import subprocess
import sys
import threading

import pytest

import machine
from load import Usage, memory_tolerance
from observe import checked_sandbox

TIMEOUT = 30.0
STATUS_LINE = re.compile(rb"HTTP/1\.[01] (\d{3}) ")
# What a proxy in front would answer as a second request, were the first one framed its way.
SMUGGLED = b"GET /ZAN/getProgress HTTP/1.1\r\nHost: nas\r\n\r\n"


KiB, MiB = 1 << 10, 1 << 20
BODY_BUDGET = 64 * MiB  # what every request body in progress may hold together
ADDRESS_SHARE = BODY_BUDGET // 4  # what the bodies from one client address may hold of it
# A body must bring this many bytes a second over each window, or it is dropped.
MIN_RATE, RATE_WINDOW = 4 * KiB, 10
# The flooding clients' address; the sandbox's own client (box.request) comes from 127.0.0.1.
OTHER_ADDRESS = "127.0.0.2"
# What an upload holds in memory at the least: the part kept in memory before it spills to a
# file, and the buffer it is written through then.
UPLOAD_MEMORY = 512 * KiB
# What a held connection costs beside its body: its thread, the library's pool, its request record.
CONNECTION_MEMORY = 160 * KiB

# Runs in the sandbox's network namespace: every client, from one address, sends the head of a
# request with a large Content-Length and a part of the body, then goes silent. Prints how the
# daemon answered them (503 and closed, dropped without an answer, or still waiting for the
# rest), then holds the connections until its standard input ends.
FLOOD = r"""
import json, select, socket, sys
clients, head, sent, source = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4]
held = []
for i in range(clients):
    s = socket.socket()
    s.settimeout(30)
    s.bind((source, 0))
    s.connect(("127.0.0.1", 80))
    try:
        s.sendall(head + b"x" * sent)
    except OSError:  # answered and closed before the body was taken
        pass
    held.append(s)
# The refused ones were answered as their heads came in; wait until no more answers arrive.
answered = set()
while True:
    ready, _, _ = select.select([s for s in held if s not in answered], [], [], 0.5)
    if not ready:
        break
    answered.update(ready)
seen = {"refused": 0, "waiting": 0, "dropped": 0, "other": 0}
for s in held:
    try:
        answer = s.recv(64) if s in answered else None
    except OSError:
        answer = b""
    seen["waiting" if answer is None else "dropped" if answer == b"" else
         "refused" if answer.startswith(b"HTTP/1.1 503 ") else "other"] += 1
print(json.dumps(seen), flush=True)
sys.stdin.read()
"""

JSON_LENGTH = 1_000_000
# A kept body holds what has arrived of it, in a buffer that grows by doubling.
JSON_HELD = 512 * KiB
FLOODS = {
    # Half of a JSON body each: without the budget, 600 of them hold 360 MB. A body begins only
    # while its address holds less than its share; one that no longer fits as it grows is
    # dropped, since an answer cannot be sent in the middle of a body.
    "json": (b"POST /disk/selectDisk HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
             b"Content-Length: %d\r\n\r\n" % JSON_LENGTH, JSON_LENGTH // 2,
             ADDRESS_SHARE // JSON_HELD, True),
    # A package chunk, 300 KB of it in: without the budget, 600 of them hold 180 MB. A form takes
    # the most it may hold at its head, where a refusal can still be answered.
    "upload": (b"POST /ZAN/uploadPackage HTTP/1.1\r\nHost: nas\r\n"
               b"Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 100000000\r\n"
               b"\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p\"\r\n\r\n",
               300_000, ADDRESS_SHARE // UPLOAD_MEMORY, False),
}
FLOOD_CLIENTS = 600


@pytest.mark.parametrize("head,sent,most_held,dropped", FLOODS.values(), ids=FLOODS.keys())
def test_bodies_in_progress_share_one_memory_budget(daemon, head, sent, most_held, dropped):
    with checked_sandbox(machine.three_sata(), daemon, nofile=(4096, 4096)) as box:
        pid = box.daemon_pid()
        box.request("GET", "/ZAN/getProgress")
        rest = Usage.of(pid).anon
        flood = box.spawn_in_net([sys.executable, "-IS", "-c", FLOOD, str(FLOOD_CLIENTS),
                                  head.decode(), str(sent), OTHER_ADDRESS],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            seen = json.loads(flood.stdout.readline())
            # One address holds at most its share: those beyond it are answered at once and
            # closed (or dropped, for a kept body); the others wait.
            assert seen["other"] == 0, seen
            assert dropped or seen["dropped"] == 0, seen
            assert 0 < seen["waiting"] <= most_held, seen
            assert seen["refused"] + seen["dropped"] == FLOOD_CLIENTS - seen["waiting"], seen
            if memory_tolerance(pid) is not None:  # a sanitizer's runtime keeps memory of its own
                held = Usage.of(pid)
                assert held.anon - rest <= BODY_BUDGET + seen["waiting"] * CONNECTION_MEMORY, held
            # New clients are served while the others hold the budget: a request without a
            # body, and a small body in what is left.
            assert box.request("GET", "/ZAN/getProgress").status == 200
            r = box.request("POST", "/disk/setForceCoreSize", body=b'{"size": 8192}',
                            headers={"Content-Type": "application/json"})
            assert (r.status, r.json()["code"]) == (200, True)
        finally:
            flood.stdin.close()
            flood.wait(30)
        # Once they have gone, their share is free again for a large body.
        r = box.request("POST", "/disk/selectDisk", body=b"x" * JSON_LENGTH,
                        headers={"Content-Type": "application/json"})
        assert (r.status, r.json()["code"]) == (200, False)


def exchange(box, data: bytes) -> bytes:
    """Sends `data`, closes the writing half and returns all the daemon sent until it closed."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(TIMEOUT)
        s.connect(box.http_socket)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := s.recv(65536):
            received += chunk
        return received


def statuses(answer: bytes) -> list[int]:
    return [int(m.group(1)) for m in STATUS_LINE.finditer(answer)]


FRAMING = {
    "length and chunked":
        b"POST /disk/setForceCoreSize HTTP/1.1\r\nHost: nas\r\nContent-Length: 5\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED,
    "two different lengths":
        b"POST /disk/setForceCoreSize HTTP/1.1\r\nHost: nas\r\nContent-Length: 0\r\n"
        b"Content-Length: 45\r\n\r\n" + SMUGGLED,
    "bare CR in a header value":
        b"GET /ZAN/getProgress HTTP/1.1\r\nHost: nas\r\nX-Note: 1\rContent-Length: 45\r\n\r\n"
        + SMUGGLED,
    "method not a token": b"GE(T /ZAN/getProgress HTTP/1.1\r\nHost: nas\r\n\r\n" + SMUGGLED,
    "control byte in the target": b"GET /ZAN/get\x01Progress HTTP/1.1\r\nHost: nas\r\n\r\n"
                                  + SMUGGLED,
}


@pytest.mark.parametrize("request_bytes", FRAMING.values(), ids=FRAMING.keys())
def test_ambiguous_framing_gets_400_and_nothing_behind_it_is_answered(box, request_bytes):
    answer = exchange(box, request_bytes)
    assert statuses(answer) == [400], answer
    assert box.request("GET", "/ZAN/getProgress").status == 200


def test_sound_framing_on_the_same_connection_is_answered_in_turn(box):
    # The control case: without the ambiguity both requests are answered.
    body = b'{"size": 8192}'
    answer = exchange(box, b"POST /disk/setForceCoreSize HTTP/1.1\r\nHost: nas\r\n"
                           b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s%s"
                      % (len(body), body, SMUGGLED))
    assert statuses(answer) == [200, 200], answer


SLOW_CLIENTS = 40
SLOW_REQUEST = (b"POST /disk/setForceCoreSize HTTP/1.1\r\nHost: nas\r\n"
                b"Content-Type: application/json\r\nContent-Length: 14\r\n\r\n"
                b'{"size": 8192}')


def test_clients_sending_a_byte_at_a_time_hold_only_their_own_connection(box):
    """Every slow client sends all but the last byte of its request, a byte per send, and waits;
    while all of them wait, other clients are answered; then each one's last byte gets it its
    own complete answer."""
    all_but_last = threading.Barrier(SLOW_CLIENTS + 1, timeout=TIMEOUT)
    go_on = threading.Event()
    answers: list[bytes | BaseException] = [b""] * SLOW_CLIENTS

    def slow(i: int) -> None:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(TIMEOUT)
                s.connect(box.http_socket)
                for byte in SLOW_REQUEST[:-1]:
                    s.sendall(bytes([byte]))
                all_but_last.wait()
                go_on.wait(TIMEOUT)
                s.sendall(SLOW_REQUEST[-1:])
                s.shutdown(socket.SHUT_WR)
                received = b""
                while chunk := s.recv(65536):
                    received += chunk
                answers[i] = received
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            answers[i] = e
            all_but_last.abort()

    threads = [threading.Thread(target=slow, args=(i,), daemon=True) for i in range(SLOW_CLIENTS)]
    for t in threads:
        t.start()
    try:
        all_but_last.wait()
        for _ in range(5):
            r = box.request("GET", "/ZAN/getProgress")
            assert r.status == 200 and r.json()["code"] is True
    finally:
        go_on.set()
        for t in threads:
            t.join(TIMEOUT)
    for answer in answers:
        assert not isinstance(answer, BaseException), answer
        assert statuses(answer) == [200], answer
        assert answer.endswith(b'{"code":true,"msg":"","data":null}\n'), answer


def json_head(length: int) -> bytes:
    return (b"POST /disk/setForceCoreSize HTTP/1.1\r\nHost: nas\r\n"
            b"Content-Type: application/json\r\nContent-Length: %s\r\n\r\n" % str(length).encode())


SIZE_BODY = b'{"size": 8192}'
CHUNKED_HEAD = (b"POST /disk/setForceCoreSize HTTP/1.1\r\nHost: nas\r\n"
                b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
UNREADABLE = {
    "signed length": (json_head("+14") + SIZE_BODY, 400),
    "list of lengths": (json_head("14, 14") + SIZE_BODY, 400),
    "hex length": (json_head("0xe") + SIZE_BODY, 400),
    "negative length": (json_head("-1") + SIZE_BODY, 400),
    "chunk-size line of 100 KiB":
        (CHUNKED_HEAD + b"0" * (100 * KiB) + b"e\r\n" + SIZE_BODY + b"\r\n0\r\n\r\n", 413),
    "chunk extension of 100 KiB":
        (CHUNKED_HEAD + b"e;x=" + b"x" * (100 * KiB) + b"\r\n" + SIZE_BODY + b"\r\n0\r\n\r\n",
         413),
    "HTTP/1.1 without Host": (b"GET /ZAN/getProgress HTTP/1.1\r\n\r\n", 400),
}


@pytest.mark.parametrize("request_bytes,status", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_a_request_that_cannot_be_read_gets_one_well_formed_answer(box, request_bytes, status):
    answer = exchange(box, request_bytes)
    assert statuses(answer) == [status], answer
    head, _, body = answer.partition(b"\r\n\r\n")
    length = re.search(rb"\r\nContent-Length: (\d+)\r\n", head + b"\r\n")
    assert length is not None and int(length.group(1)) == len(body), answer
    assert b"\r\nConnection: close\r\n" in head + b"\r\n", answer
    assert box.request("GET", "/ZAN/getProgress").status == 200


def test_http_1_0_without_host_and_a_sound_chunked_body_are_served(box):
    # The control cases: Host is required of HTTP/1.1 only, and chunks within bounds are read.
    assert statuses(exchange(box, b"GET /ZAN/getProgress HTTP/1.0\r\n\r\n")) == [200]
    answer = exchange(box, CHUNKED_HEAD + b"e;x=y\r\n" + SIZE_BODY + b"\r\n0\r\n\r\n")
    assert statuses(answer) == [200], answer
    assert answer.endswith(b'{"code":true,"msg":"","data":null}\n'), answer


def first_answer(box, head: bytes) -> bytes:
    """Sends a request head that asks before its body and returns the daemon's first answer
    ("100 Continue" when the body is wanted) as soon as it is whole."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(TIMEOUT)
        s.connect(box.http_socket)
        s.sendall(head)
        received = b""
        while True:
            answer_head, blank, body = received.partition(b"\r\n\r\n")
            if blank and answer_head.startswith(b"HTTP/1.1 100 "):
                return received
            length = re.search(rb"\r\nContent-Length: (\d+)", answer_head)
            if blank and length and len(body) >= int(length.group(1)):
                return received
            chunk = s.recv(65536)
            if not chunk:
                return received
            received += chunk


def upload_head(length: int) -> bytes:
    return (b"POST /ZAN/uploadPackage HTTP/1.1\r\nHost: nas\r\nExpect: 100-continue\r\n"
            b"Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: %d\r\n\r\n"
            % length)


def test_a_refusal_known_from_the_head_comes_before_any_continue(daemon):
    import install_lock_test as lock
    import package
    from road import INSTALL_STARTED, PACKAGE, install_ended, prepared, progress, wait_progress
    with checked_sandbox(lock.held_extraction(), daemon) as box:
        # A JSON body past its cap is refused as it would be once in.
        too_large = first_answer(box, b"POST /disk/selectDisk HTTP/1.1\r\nHost: nas\r\n"
                                      b"Expect: 100-continue\r\nContent-Type: application/json\r\n"
                                      b"Content-Length: 2000000\r\n\r\n")
        assert statuses(too_large) == [200], too_large
        assert too_large.endswith(b'{"code":false,"msg":"invalid disk list","data":null}\n')
        # With no run holding the disks, an upload's body is asked for.
        assert first_answer(box, upload_head(300 * MiB)).startswith(b"HTTP/1.1 100 Continue\r\n")
        prepared(box, "/dev/sda")
        box.write_file(PACKAGE, package.system_package())
        assert box.request("GET", "/disk/install").body == INSTALL_STARTED
        box.wait_for(lambda: lock.tar_runs(box) == 1, "the held extraction")
        before = (progress(box), lock.listing(box, lock.CORE))
        refused = first_answer(box, upload_head(300 * MiB))
        assert statuses(refused) == [200], refused
        assert refused.endswith(lock.REFUSED), refused
        assert (progress(box), lock.listing(box, lock.CORE)) == before
        box.release("tar")
        wait_progress(box, install_ended)


def test_slow_bodies_from_one_address_leave_uploads_to_others_and_are_dropped(daemon):
    """Clients that announce large JSON bodies and drip a byte every few seconds (never silent
    for a window) hold only what they sent, within their address's share, and are dropped once a
    window has brought less than the minimum rate; meanwhile another client uploads."""
    from upload_test import FORM_TYPE, ROUTE, form, mount_core
    clients = 64
    with checked_sandbox(machine.three_sata(), daemon) as box:
        mount_core(box)
        drip = box.spawn_in_net([sys.executable, "-IS", "-c", DRIP, str(clients), OTHER_ADDRESS],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert drip.stdout.readline().strip() == str(clients)
            for i in range(3):
                r = box.request("POST", ROUTE, form(b"package %d" % i), FORM_TYPE)
                assert (r.status, r.json()["code"]) == (200, True), r.body
                assert box.read_file("/mnt/core/system.ins") == b"package %d" % i
            # Each drips 2 bytes a window: the daemon ends them within two windows or so.
            ended = json.loads(drip.stdout.readline())
            assert ended == {"ended": clients, "answered": 0}, ended
        finally:
            drip.stdin.close()
            drip.wait(30)


# Runs in the sandbox's network namespace: each client, from one address, announces a JSON body
# of 1 MiB and sends a byte of it every few seconds. Says how many are open, then once every one
# has ended (or after three windows) how many the daemon ended, and whether any got an answer.
DRIP = r"""
import json, select, socket, sys, time
clients, source = int(sys.argv[1]), sys.argv[2]
held = []
for _ in range(clients):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", 80))
    s.sendall(b"POST /disk/selectDisk HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
              b"Content-Length: 1048576\r\n\r\n{")
    held.append(s)
print(len(held), flush=True)
open_ = set(held)
answered = 0
deadline = time.monotonic() + 3 * %d
while open_ and time.monotonic() < deadline:
    ready, _, _ = select.select(list(open_), [], [], 4)
    for s in ready:
        try:
            data = s.recv(64)
        except OSError:
            data = b""
        answered += bool(data)
        open_.discard(s)
    for s in open_:
        try:
            s.send(b" ")
        except OSError:
            pass
print(json.dumps({"ended": clients - len(open_), "answered": answered}), flush=True)
sys.stdin.read()
""" % RATE_WINDOW


# Runs in the sandbox's network namespace: workers, from one address, loop on chunk 1 of a fresh
# upload name (whose chunk 0 never comes). Says once the daemon has refused one of them 503 (the
# share of their address is full), then loops on until its standard input ends.
LOOP = r"""
import socket, sys, threading
workers, source = int(sys.argv[1]), sys.argv[2]
busy = threading.Event()
stop = threading.Event()
def body(n):
    return (b"--XyZ\r\nContent-Disposition: form-data; name=\"chunks\"\r\n\r\n4\r\n"
            b"--XyZ\r\nContent-Disposition: form-data; name=\"chunk\"\r\n\r\n1\r\n"
            b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f%d.ins\"\r\n\r\n"
            b"x\r\n--XyZ--\r\n" % n)
def work(w):
    n = 0
    while not stop.is_set():
        n += 1
        b = body(w * 1000000 + n)
        try:
            with socket.socket() as s:
                s.settimeout(60)
                s.bind((source, 0))
                s.connect(("127.0.0.1", 80))
                s.sendall(b"POST /ZAN/uploadPackage HTTP/1.1\r\nHost: nas\r\nConnection: close\r\n"
                          b"Content-Type: multipart/form-data; boundary=XyZ\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(b) + b)
                if s.recv(64).startswith(b"HTTP/1.1 503 "):
                    busy.set()
        except OSError:
            pass
threads = [threading.Thread(target=work, args=(w,), daemon=True) for w in range(workers)]
for t in threads:
    t.start()
busy.wait(60)
print("busy" if busy.is_set() else "never busy", flush=True)
sys.stdin.read()
stop.set()
"""


def test_looping_chunk_requests_from_one_address_leave_uploads_to_others(daemon):
    from upload_test import FORM_TYPE, ROUTE, form, mount_core
    with checked_sandbox(machine.three_sata(), daemon) as box:
        mount_core(box)
        loop = box.spawn_in_net([sys.executable, "-IS", "-c", LOOP, "130", OTHER_ADDRESS],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert loop.stdout.readline().strip() == "busy"
            for i in range(10):
                r = box.request("POST", ROUTE, form(b"package %d" % i), FORM_TYPE)
                assert (r.status, r.json()["code"]) == (200, True), (i, r.status, r.body)
        finally:
            loop.stdin.close()
            loop.wait(90)
