"""HTTP to the sandbox's port 80 through the Unix socket its init forwards; the request target
goes out exactly as given (no normalisation), so raw paths such as /static/../x reach the
daemon unchanged."""
from __future__ import annotations

import http.client
import json
import socket
from dataclasses import dataclass
from email.message import Message

TIMEOUT = 60.0  # seconds; a hung daemon fails the test instead of hanging it


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path: str, timeout: float = TIMEOUT):
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self) -> None:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        s.connect(self._path)
        self.sock = s


@dataclass
class Response:
    status: int
    headers: Message
    body: bytes

    def json(self):
        return json.loads(self.body)

    @property
    def text(self) -> str:
        return self.body.decode()


def request(sock_path: str, method: str, target: str, body: bytes | str | None = None,
            headers: dict[str, str] | None = None) -> Response:
    conn = UnixHTTPConnection(sock_path)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        hdrs = dict(headers or {})
        if isinstance(body, str):
            body = body.encode()
        if body is not None:
            hdrs.setdefault("Content-Length", str(len(body)))
        for k, v in hdrs.items():
            conn.putheader(k, v)
        conn.endheaders(body)
        r = conn.getresponse()
        return Response(r.status, r.headers, r.read())
    finally:
        conn.close()
