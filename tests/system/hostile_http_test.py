"""Hostile request shapes on the wire: framing that a proxy in front could read differently is
answered 400 and the connection closed, so nothing smuggled behind it is ever answered; clients
that send their requests a byte at a time hold only their own connection."""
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
# What an upload holds in memory at the least: the part kept in memory before it spills to a
# file, and the buffer it is written through then.
UPLOAD_MEMORY = 512 * KiB
# What a held connection costs beside its body: its thread, the library's pool, its request record.
CONNECTION_MEMORY = 160 * KiB

# Runs in the sandbox's network namespace: every client sends the head of a request with a large
# Content-Length and a part of the body, then goes silent. Prints how the daemon answered them
# (503 and closed, or still waiting for the rest), then holds the connections until its standard
# input ends.
FLOOD = r"""
import json, select, socket, sys
clients, head, sent = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
held = []
for i in range(clients):
    s = socket.socket()
    s.settimeout(30)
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
seen = {"refused": 0, "waiting": 0, "other": 0}
for s in held:
    try:
        answer = s.recv(64) if s in answered else None
    except OSError:
        answer = b"reset"
    seen["waiting" if answer is None else
         "refused" if answer.startswith(b"HTTP/1.1 503 ") else "other"] += 1
print(json.dumps(seen), flush=True)
sys.stdin.read()
"""

JSON_LENGTH = 1_000_000
FLOODS = {
    # Half of a JSON body each: without the budget, 600 of them hold 360 MB.
    "json": (b"POST /disk/selectDisk HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
             b"Content-Length: %d\r\n\r\n" % JSON_LENGTH, JSON_LENGTH // 2,
             BODY_BUDGET // JSON_LENGTH),
    # A package chunk, 300 KB of it in: without the budget, 600 of them hold 180 MB.
    "upload": (b"POST /ZAN/uploadPackage HTTP/1.1\r\nHost: nas\r\n"
               b"Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 100000000\r\n"
               b"\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p\"\r\n\r\n",
               300_000, BODY_BUDGET // UPLOAD_MEMORY),
}
FLOOD_CLIENTS = 600


@pytest.mark.parametrize("head,sent,most_held", FLOODS.values(), ids=FLOODS.keys())
def test_bodies_in_progress_share_one_memory_budget(daemon, head, sent, most_held):
    with checked_sandbox(machine.three_sata(), daemon, nofile=(4096, 4096)) as box:
        pid = box.daemon_pid()
        box.request("GET", "/ZAN/getProgress")
        rest = Usage.of(pid).anon
        flood = box.spawn_in_net([sys.executable, "-IS", "-c", FLOOD, str(FLOOD_CLIENTS),
                                  head.decode(), str(sent)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            seen = json.loads(flood.stdout.readline())
            # Those beyond the budget are answered at once and closed; the others wait.
            assert seen["other"] == 0, seen
            assert 0 < seen["waiting"] <= most_held, seen
            assert seen["refused"] == FLOOD_CLIENTS - seen["waiting"], seen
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
