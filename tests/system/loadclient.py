"""The clients of the load test, run in the sandbox's network namespace (a program of its own, so
that neither its thousand connections nor its CPU are the test process's).

    loadclient.py hold IDLE POLLERS     IDLE keep-alive connections that made one request each and
                                        then stay silent, and POLLERS connections that ask for the
                                        progress record one request after the other; prints one
                                        JSON line when all are open; given a progress record
                                        (JSON) on standard input, lets each poller go on until it
                                        has seen that record, asks once more on every idle
                                        connection, prints its report as one JSON line and leaves
    loadclient.py upload FILE CHUNK     FILE as the installer pages send it: one multipart POST of
                                        CHUNK bytes after the other on one kept connection, each
                                        after the previous answer; prints its report

Every answer is checked to the byte here: a complete HTTP/1.1 response of status 200 kept alive,
"Content-Length" framing, "application/json", the envelope with its keys in order and a progress
record of the right types. What the records say, and in which order they came, is the test's to
judge: each poller reports the records it saw, one entry for each change.
"""
from __future__ import annotations

import asyncio
import http.client
import json
import os
import re
import resource
import sys
import time

HOST, PORT = "127.0.0.1", 80
PROGRESS = "/ZAN/getProgress"
UPLOAD = "/ZAN/uploadPackage"
REQUEST = f"GET {PROGRESS} HTTP/1.1\r\nHost: nas\r\n\r\n".encode()
STATUS_LINE = re.compile(rb"HTTP/1\.1 200 [^\r\n]*")
ENVELOPE_KEYS = ["code", "msg", "data"]
RECORD_KEYS = ["status", "percent", "message", "error"]
UPLOAD_ANSWER = b'{"code":true,"msg":"","data":null}\n'
BOUNDARY = "loadBoundary5f1c"
ANSWER_TIMEOUT = 120.0  # seconds; an answer later than this is a fault, not a slow machine
CONNECT_AT_ONCE = 200
SAMPLES = 5  # faults kept in full for the report
EXTRA_DESCRIPTORS = 64


class Malformed(Exception):
    pass


def raise_descriptor_limit(needed: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        if hard != resource.RLIM_INFINITY:
            hard = max(hard, needed)  # the test runs as root, which may raise it
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
        except (OSError, ValueError) as e:
            sys.exit(f"loadclient: {needed} descriptors needed, soft limit {soft}: {e}")


def check_head(head: bytes) -> int:
    """The body's length from a response head; raises Malformed for anything else."""
    lines = head[:-4].split(b"\r\n")
    if not STATUS_LINE.fullmatch(lines[0]):
        raise Malformed(f"status line {lines[0][:80]!r}")
    fields: dict[bytes, list[bytes]] = {}
    for line in lines[1:]:
        name, colon, value = line.partition(b":")
        if not colon or not name or name != name.strip():
            raise Malformed(f"header line {line[:80]!r}")
        fields.setdefault(name.lower(), []).append(value.strip())
    if fields.get(b"content-type") != [b"application/json"]:
        raise Malformed(f"Content-Type {fields.get(b'content-type')}")
    if b"transfer-encoding" in fields or len(fields.get(b"content-length", [])) != 1:
        raise Malformed("not framed by one Content-Length")
    if any(v.lower() == b"close" for v in fields.get(b"connection", [])):
        raise Malformed("the connection is not kept")
    length = fields[b"content-length"][0]
    if not length.isdigit():
        raise Malformed(f"Content-Length {length!r}")
    return int(length)


def check_body(body: bytes) -> list:
    """The progress record of an answer as [status, percent, message, error]."""
    if not body.endswith(b"\n") or body.count(b"\n") != 1:
        raise Malformed(f"body not one line: {body[:120]!r}")
    try:
        envelope = json.loads(body, object_pairs_hook=lambda pairs: pairs)
    except ValueError as e:
        raise Malformed(f"not JSON ({e}): {body[:120]!r}") from None
    if not isinstance(envelope, list) or [k for k, _ in envelope] != ENVELOPE_KEYS:
        raise Malformed(f"envelope {body[:120]!r}")
    env = dict(envelope)
    data = env["data"]
    if env["code"] is not True or env["msg"] != "" or not isinstance(data, list) \
            or [k for k, _ in data] != RECORD_KEYS:
        raise Malformed(f"envelope {body[:120]!r}")
    status, percent, message, error = (v for _, v in data)
    if not (type(status) is int and -128 <= status <= 127 and type(percent) is int
            and type(message) is str and (error is None or isinstance(error, list))):
        raise Malformed(f"record {body[:120]!r}")
    return [status, percent, message, None if error is None else dict(error)]


async def ask(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> list:
    writer.write(REQUEST)
    await writer.drain()
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), ANSWER_TIMEOUT)
        body = await asyncio.wait_for(reader.readexactly(check_head(head)), ANSWER_TIMEOUT)
    except asyncio.IncompleteReadError as e:
        raise Malformed(f"the connection ended after {len(e.partial)} bytes of an answer") \
            from None
    except asyncio.LimitOverrunError:
        raise Malformed("a response head without its end") from None
    except asyncio.TimeoutError:
        raise Malformed(f"no complete answer in {ANSWER_TIMEOUT:.0f} s") from None
    return check_body(body)


class Faults:
    def __init__(self):
        self.count = 0
        self.samples: list[str] = []

    def add(self, where: str, what: object) -> None:
        self.count += 1
        if len(self.samples) < SAMPLES:
            self.samples.append(f"{where}: {what}")

    def report(self) -> dict:
        return {"count": self.count, "samples": self.samples}


class Poller:
    def __init__(self, n: int, faults: Faults):
        self.n, self.faults = n, faults
        self.requests = 0
        self.seen: list[list] = []  # each record that differs from the one before it
        self.first = asyncio.Event()

    async def run(self, stop: asyncio.Event, last: list) -> None:
        """Asks until `stop` is set and the record seen last is `last` (set with it), or for
        at most ANSWER_TIMEOUT after `stop`."""
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT)
        except OSError as e:
            self.faults.add(f"poller {self.n}", f"connect: {e}")
            self.first.set()
            return
        try:
            until = None
            while True:
                if stop.is_set():
                    until = until or time.monotonic() + ANSWER_TIMEOUT
                    if (self.seen and self.seen[-1] == last) or time.monotonic() > until:
                        return
                try:
                    record = await ask(reader, writer)
                except (Malformed, OSError) as e:
                    self.faults.add(f"poller {self.n} answer {self.requests + 1}", e)
                    return  # the stream is out of step: this connection's answers end here
                self.requests += 1
                if not self.seen or self.seen[-1] != record:
                    self.seen.append(record)
                self.first.set()
        finally:
            self.first.set()
            writer.close()


class Idle:
    """A connection that asks once, then stays silent until the end and asks once more."""

    def __init__(self, n: int, faults: Faults):
        self.n, self.faults = n, faults
        self.reader = self.writer = None
        self.watch: asyncio.Task | None = None
        self.ended_early = False

    async def open(self, gate: asyncio.Semaphore) -> bool:
        async with gate:
            try:
                self.reader, self.writer = await asyncio.open_connection(HOST, PORT)
                await ask(self.reader, self.writer)
            except (Malformed, OSError) as e:
                self.faults.add(f"idle {self.n} first answer", e)
                return False
        self.watch = asyncio.create_task(self._watch())
        return True

    async def _watch(self) -> None:
        # Nothing may arrive on a silent connection; the server's end of it arrives as b"".
        data = await self.reader.read(1)
        self.ended_early = True
        self.faults.add(f"idle {self.n}", f"unasked bytes {data!r}" if data else
                        "the server ended the connection while it was idle")

    async def last(self) -> list | None:
        if self.watch is None or self.ended_early:
            return None
        self.watch.cancel()
        try:
            await self.watch
        except asyncio.CancelledError:
            pass
        if self.ended_early:
            return None
        try:
            return await ask(self.reader, self.writer)
        except (Malformed, OSError) as e:
            self.faults.add(f"idle {self.n} last answer", e)
            return None

    def close(self) -> None:
        if self.writer is not None:
            self.writer.close()


async def hold(idle_count: int, poller_count: int) -> None:
    faults = Faults()
    began = time.monotonic()
    gate = asyncio.Semaphore(CONNECT_AT_ONCE)
    idle = [Idle(i, faults) for i in range(idle_count)]
    opened = sum(await asyncio.gather(*(c.open(gate) for c in idle)))
    stop, last_record = asyncio.Event(), []
    pollers = [Poller(i, faults) for i in range(poller_count)]
    tasks = [asyncio.create_task(p.run(stop, last_record)) for p in pollers]
    await asyncio.gather(*(p.first.wait() for p in pollers))
    print(json.dumps({"ready": True, "idle": opened, "seconds": time.monotonic() - began}),
          flush=True)

    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    held = time.monotonic()
    last_record.extend(json.loads(line) if line.strip() else [])
    stop.set()
    await asyncio.gather(*tasks)
    last = await asyncio.gather(*(c.last() for c in idle))
    for c in idle:
        c.close()
    print(json.dumps({
        "idle": {"opened": opened, "ended_early": sum(c.ended_early for c in idle),
                 "answered_last": sum(r is not None for r in last),
                 "last": sorted({json.dumps(r) for r in last if r is not None})},
        "pollers": [{"requests": p.requests, "seen": p.seen} for p in pollers],
        "requests": sum(p.requests for p in pollers),
        "faults": faults.report(),
        "seconds": held - began,
    }), flush=True)


def form_parts(chunks: int, chunk: int, name: str) -> tuple[bytes, bytes]:
    """What goes before and after the chunk's bytes in its multipart body."""
    head = "".join(f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n"
                   for k, v in (("chunks", chunks), ("chunk", chunk)))
    head += (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
             f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n")
    return head.encode(), f"\r\n--{BOUNDARY}--\r\n".encode()


def upload(path: str, chunk_size: int) -> int:
    size = os.path.getsize(path)
    chunks = max(1, -(-size // chunk_size))
    name = os.path.basename(path)
    conn = http.client.HTTPConnection(HOST, PORT, timeout=ANSWER_TIMEOUT)
    seconds, began, fault = [], time.monotonic(), None
    with open(path, "rb") as f:
        for i in range(chunks):
            offset = i * chunk_size
            count = min(chunk_size, size - offset)
            head, tail = form_parts(chunks, i, name)
            at = time.monotonic()
            try:
                conn.putrequest("POST", UPLOAD, skip_accept_encoding=True)
                conn.putheader("Content-Type", f"multipart/form-data; boundary={BOUNDARY}")
                conn.putheader("Content-Length", str(len(head) + count + len(tail)))
                conn.endheaders(head)
                conn.sock.sendfile(f, offset, count)
                conn.sock.sendall(tail)
                r = conn.getresponse()
                body = r.read()
            except (OSError, http.client.HTTPException) as e:
                fault = f"chunk {i}: {e!r}"
                break
            seconds.append(time.monotonic() - at)
            if (r.status, r.getheader("Content-Type"), body) != \
                    (200, "application/json", UPLOAD_ANSWER) or r.will_close:
                fault = f"chunk {i}: {r.status} {r.getheader('Content-Type')} {body[:120]!r}"
                break
    conn.close()
    print(json.dumps({"bytes": size, "chunks": chunks, "sent": len(seconds), "fault": fault,
                      "seconds": time.monotonic() - began, "chunk_seconds": seconds}),
          flush=True)
    return 0 if fault is None else 1


def main(argv: list[str]) -> int:
    if argv[:1] == ["hold"] and len(argv) == 3:
        idle, pollers = int(argv[1]), int(argv[2])
        raise_descriptor_limit(idle + pollers + EXTRA_DESCRIPTORS)
        asyncio.run(hold(idle, pollers))
        return 0
    if argv[:1] == ["upload"] and len(argv) == 3:
        return upload(argv[1], int(argv[2]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
