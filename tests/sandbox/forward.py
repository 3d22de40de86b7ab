"""A byte-for-byte stream forwarder: every connection accepted on a listener is joined to a
new connection made by `connect`. Inside the sandbox it joins a Unix socket (which crosses the
network namespace) to 127.0.0.1:80; the demo joins 127.0.0.1:8080 on the host to that socket.

A hook may be given that is called with the target of each request a client sent, after the
answer has begun to arrive and before the first of it reaches the client, so that the demo can
act on the machine once a route has done its work and before the client can send its next
request. Requests are told apart by their request lines only (a body that holds a request line
counts too): good enough for the demo, which is all that uses it.

Every TCP socket of the forwarder sends at once (TCP_NODELAY): it passes on whatever pieces
its peer sent, and a request whose head and body come in two writes otherwise waits for the
daemon's delayed acknowledgement (about 40 ms) before its body is passed on."""
from __future__ import annotations

import collections
import re
import socket
import threading
from typing import Callable

CHUNK = 65536
REQUEST_LINE = re.compile(rb"(?:^|\r\n)[A-Z]+ (\S+) HTTP/1\.[01]\r\n")
# A request line that a read cut in two is found again with the tail of the read before.
LINE_TAIL = 8192
Hook = Callable[[str], None]


def serve(listener: socket.socket, connect: Callable[[], socket.socket],
          on_answer: Hook | None = None) -> None:
    """Accepts until the listener is closed; each connection runs on threads of its own."""
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        _send_at_once(client)
        threading.Thread(target=_join, args=(client, connect, on_answer), daemon=True).start()


def serve_in_background(listener: socket.socket, connect: Callable[[], socket.socket],
                        on_answer: Hook | None = None) -> threading.Thread:
    t = threading.Thread(target=serve, args=(listener, connect, on_answer), daemon=True)
    t.start()
    return t


def _join(client: socket.socket, connect: Callable[[], socket.socket],
          on_answer: Hook | None) -> None:
    try:
        upstream = connect()
    except OSError:
        client.close()  # nothing listens yet: the client sees the connection end
        return
    sent: collections.deque[str] | None = collections.deque() if on_answer else None
    back = threading.Thread(target=_pump, args=(upstream, client, None, sent, on_answer),
                            daemon=True)
    back.start()
    _pump(client, upstream, sent)
    back.join()
    client.close()
    upstream.close()


def _pump(src: socket.socket, dst: socket.socket, requests: collections.deque | None = None,
          answered: collections.deque | None = None, on_answer: Hook | None = None) -> None:
    """Copies until src ends, then passes the end on, so half-closed requests still work.
    Towards the server it notes the targets of the request lines in requests; towards the
    client it calls on_answer for each target noted before passing the answer on."""
    tail = b""
    try:
        while data := src.recv(CHUNK):
            if requests is not None:
                seen = tail + data
                requests.extend(m.group(1).decode("latin-1") for m in REQUEST_LINE.finditer(seen)
                                if m.end() > len(tail))
                tail = seen[-LINE_TAIL:]
            while answered:
                on_answer(answered.popleft())
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def _send_at_once(s: socket.socket) -> socket.socket:
    if s.family in (socket.AF_INET, socket.AF_INET6):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def tcp_connector(host: str, port: int) -> Callable[[], socket.socket]:
    return lambda: _send_at_once(socket.create_connection((host, port)))


def unix_connector(path: str) -> Callable[[], socket.socket]:
    def connect() -> socket.socket:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
        except OSError:
            s.close()
            raise
        return s
    return connect
