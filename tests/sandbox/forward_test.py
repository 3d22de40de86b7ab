"""The stream forwarder's answer hook, which the demo uses to put its sample package in place
before the answer of /disk/initDisk reaches the client: called once per request, with its
target, before any byte of its answer is passed on. Needs no root."""
import socket
import threading

import forward

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def upstream_server() -> tuple[socket.socket, list[bytes]]:
    """Answers every request head it reads with ANSWER, on one connection at a time."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    heads: list[bytes] = []

    def run() -> None:
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                data = b""
                while chunk := conn.recv(65536):
                    data += chunk
                    while b"\r\n\r\n" in data:
                        head, data = data.split(b"\r\n\r\n", 1)
                        heads.append(head)
                        conn.sendall(ANSWER)
    threading.Thread(target=run, daemon=True).start()
    return server, heads


def test_each_request_target_is_handed_to_the_hook_before_its_answer_is_passed_on():
    server, _ = upstream_server()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    hooked: list[str] = []
    received_when_hooked: list[int] = []
    got = bytearray()
    forward.serve_in_background(
        listener, forward.tcp_connector(*server.getsockname()),
        lambda target: (hooked.append(target), received_when_hooked.append(len(got))))
    try:
        with socket.create_connection(listener.getsockname(), timeout=10) as c:
            # Two requests on one connection, the second request line cut in two by the sends.
            c.sendall(b"GET /disk/initDisk HTTP/1.1\r\nHost: x\r\n\r\nGET /ZAN/sta")
            while len(got) < len(ANSWER):
                got += c.recv(65536)
            c.sendall(b"tus?x=1 HTTP/1.1\r\nHost: x\r\n\r\n")
            while len(got) < 2 * len(ANSWER):
                got += c.recv(65536)
        assert hooked == ["/disk/initDisk", "/ZAN/status?x=1"]
        assert received_when_hooked == [0, len(ANSWER)]
    finally:
        listener.close()
        server.close()


def test_without_a_hook_bytes_pass_unchanged():
    server, heads = upstream_server()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    forward.serve_in_background(listener, forward.tcp_connector(*server.getsockname()))
    try:
        with socket.create_connection(listener.getsockname(), timeout=10) as c:
            c.sendall(b"POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
            got = b""
            while len(got) < len(ANSWER):
                got += c.recv(65536)
        assert got == ANSWER
        assert heads == [b"POST /a HTTP/1.1\r\nContent-Length: 0"]
    finally:
        listener.close()
        server.close()


class _RecordingListener(socket.socket):
    """A listener that keeps the connections it hands to the forwarder."""

    def __init__(self):
        super().__init__()
        self.accepted: list[socket.socket] = []

    def accept(self):
        conn, addr = super().accept()
        self.accepted.append(conn)
        return conn, addr


def test_both_tcp_legs_send_each_piece_at_once():
    # Without TCP_NODELAY the last small piece of a request waits for the peer's delayed
    # acknowledgement: each upload chunk would be answered about 40 ms late.
    server, _ = upstream_server()
    with forward.tcp_connector(*server.getsockname())() as upstream:
        connected = upstream.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0
    listener = _RecordingListener()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    forward.serve_in_background(listener, forward.tcp_connector(*server.getsockname()))
    try:
        with socket.create_connection(listener.getsockname(), timeout=10) as c:
            c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while len(got) < len(ANSWER):
                got += c.recv(65536)
            # Read while the client's leg is open: the forwarder closes its side after the client.
            accepted = [s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0
                        for s in listener.accepted]
        assert (connected, accepted) == (True, [True])
    finally:
        listener.close()
