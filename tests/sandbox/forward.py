"""A byte-for-byte stream forwarder: every connection accepted on a listener is joined to a
new connection made by `connect`. Inside the sandbox it joins a Unix socket (which crosses the
network namespace) to 127.0.0.1:80; the demo joins 127.0.0.1:8080 on the host to that socket."""
from __future__ import annotations

import socket
import threading
from typing import Callable

CHUNK = 65536


def serve(listener: socket.socket, connect: Callable[[], socket.socket]) -> None:
    """Accepts until the listener is closed; each connection runs on threads of its own."""
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=_join, args=(client, connect), daemon=True).start()


def serve_in_background(listener: socket.socket,
                        connect: Callable[[], socket.socket]) -> threading.Thread:
    t = threading.Thread(target=serve, args=(listener, connect), daemon=True)
    t.start()
    return t


def _join(client: socket.socket, connect: Callable[[], socket.socket]) -> None:
    try:
        upstream = connect()
    except OSError:
        client.close()  # nothing listens yet: the client sees the connection end
        return
    back = threading.Thread(target=_pump, args=(upstream, client), daemon=True)
    back.start()
    _pump(client, upstream)
    back.join()
    client.close()
    upstream.close()


def _pump(src: socket.socket, dst: socket.socket) -> None:
    """Copies until src ends, then passes the end on, so half-closed requests still work."""
    try:
        while data := src.recv(CHUNK):
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def tcp_connector(host: str, port: int) -> Callable[[], socket.socket]:
    return lambda: socket.create_connection((host, port))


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
