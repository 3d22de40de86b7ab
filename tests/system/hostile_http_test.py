"""Hostile request shapes on the wire: framing that a proxy in front could read differently is
answered 400 and the connection closed, so nothing smuggled behind it is ever answered; clients
that send their requests a byte at a time hold only their own connection."""
import re
import socket
import threading

import pytest

TIMEOUT = 30.0
STATUS_LINE = re.compile(rb"HTTP/1\.[01] (\d{3}) ")
# What a proxy in front would answer as a second request, were the first one framed its way.
SMUGGLED = b"GET /ZAN/getProgress HTTP/1.1\r\nHost: nas\r\n\r\n"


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
