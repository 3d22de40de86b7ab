"""The remote servers of the simulated appliance: the release-information server, the package
server and the boot-image server, as one small HTTP and HTTPS server (this file, run as a
program) in a network namespace of its own, joined to a sandbox's namespace by a veth pair.

    remote = Remote(workdir)                 # makes the test CAs and certificates, starts it
    remote.route("/zan7.php", body=b"...")   # what a path answers (read on every request)
    with Sandbox(remote.machine(m), daemon, before_daemon=remote.attach) as box:
        ...                                  # the daemon reaches it by the host names below
    remote.requests()                        # every request received, in order
    remote.stop()

Inside the sandbox, /etc/hosts maps the daemon's server names to the remote address, and the
trust store (/etc/ssl/certs) holds only the test CA, so the daemon's HTTPS verification is real:
port 443 shows a certificate of the test CA for the names in SERVER_NAMES, port 8443 one of a
second CA that the sandbox does not trust, and OTHER_NAME reaches port 443 under a name that its
certificate does not carry.

Signed variants: Remote.key(name) makes an Ed25519 key pair (its public PEM is what an appliance
holds as /etc/base/release.pub) and Remote.signature(data, name) signs with scripts/sign. A
detached signature is fetched from the signed reply's whole address with ".sig" appended, query
included ("/zan7.php?k=...&v=zan7.sig"): such a request is answered by the route of its path
with ".sig" appended ("/zan7.php.sig").

Signed replies name the request they answer and the end of their validity: release_target() and
boot_target() are the request targets the daemon sends in the sandbox, and Remote.bind(record,
target, valid) sets the two members with scripts/sign --bind.

Answers (Remote.route): status, the body (bytes, or a file on the host), with or without a
Content-Length (without one the body ends when the connection closes), a pause after a number of
bytes until the test releases it (Remote.release), a delay per 64 KiB, a trickle of single bytes
after a number of bytes, or the connection cut after a number of bytes. A path without a route
answers 404.
"""
from __future__ import annotations

import base64
import ctypes
import dataclasses
import http.server
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

RELEASE_HOST = "release.zan.example"     # the daemon's release-information server
BOOT_HOST = "bootimage.zan.example"      # the boot-image server of the earlyrun module
PACKAGE_HOST = "pkg.zan.example"         # where the test release information points
OTHER_NAME = "other.zan.example"         # the same server under a name its certificate lacks
SERVER_NAMES = (RELEASE_HOST, BOOT_HOST, PACKAGE_HOST)
SANDBOX_ADDR, REMOTE_ADDR, PREFIX = "10.231.0.1", "10.231.0.2", 24
TRUST_STORE_DIR = "/etc/ssl/certs"
TRUST_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
HTTP_PORT, HTTPS_PORT, WRONG_CA_PORT = 80, 443, 8443
READY_TIMEOUT = 20.0
CHUNK = 64 * 1024
PR_SET_PDEATHSIG = 1
HERE = Path(__file__).resolve()
SIGN = HERE.parents[2] / "scripts" / "sign"
SIG_SUFFIX = ".sig"


@dataclasses.dataclass
class Route:
    status: int = 200
    body: bytes | None = None
    file: str | None = None            # a host file served as the body
    length: bool = True                # send Content-Length
    hold_at: int | None = None         # pause after this many bytes until `hold` is released
    hold: str | None = None
    delay: float = 0.0                 # seconds before each 64 KiB piece
    cut_at: int | None = None          # close the connection after this many bytes
    trickle_at: int | None = None      # after this many bytes, one byte at a time, `trickle` a
    trickle: float = 0.0               # second (a server that is slow, not silent)

    def to_json(self) -> dict:
        d = dataclasses.asdict(self)
        d["body"] = None if self.body is None else self.body.hex()
        return d


class Remote:
    def __init__(self, workdir: str | os.PathLike):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "released").mkdir(exist_ok=True)
        self._routes: dict[str, dict] = {}
        self._write_routes()
        (self.dir / "requests.jsonl").touch()
        make_certificates(self.dir)
        self.proc: subprocess.Popen | None = None
        self.start()

    # --- life cycle ------------------------------------------------------------------------

    def start(self) -> None:
        ready = self.dir / "ready"
        ready.unlink(missing_ok=True)
        self.proc = subprocess.Popen(
            ["unshare", "--net", "--", sys.executable, "-IS", str(HERE), str(self.dir)],
            stdin=subprocess.DEVNULL, stdout=open(self.dir / "server.log", "ab"),
            stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + READY_TIMEOUT
        while not ready.exists():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("remote server did not start:\n" +
                                   (self.dir / "server.log").read_text(errors="replace"))
            time.sleep(0.02)
        # The server runs in a namespace of its own, never the host's.
        if os.stat(f"/proc/{self.proc.pid}/ns/net").st_ino == os.stat("/proc/self/ns/net").st_ino:
            self.stop()
            raise RuntimeError("remote server is in the host's network namespace")

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None

    def __enter__(self) -> Remote:
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    # --- joining a sandbox -------------------------------------------------------------------

    def hosts(self) -> dict[str, str]:
        return {name: REMOTE_ADDR for name in SERVER_NAMES + (OTHER_NAME,)}

    def machine(self, m):
        """The machine with the server names in its /etc/hosts."""
        board = dataclasses.replace(m.board, hosts={**m.board.hosts, **self.hosts()})
        return dataclasses.replace(m, board=board)

    def attach(self, box) -> None:
        """Sandbox.before_daemon: a veth pair between the two namespaces (made inside the
        sandbox's, so no interface ever appears in the host's) and a trust store that holds
        only the test CA."""
        sandbox_ns = f"/proc/{box.init_pid}/ns/net"
        remote_ns = f"/proc/{self.proc.pid}/ns/net"
        run = lambda ns, *cmd: subprocess.run(["nsenter", f"--net={ns}", "--", *cmd],  # noqa: E731
                                              check=True, capture_output=True)
        run(sandbox_ns, "ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1",
            "netns", str(self.proc.pid))
        run(sandbox_ns, "ip", "addr", "add", f"{SANDBOX_ADDR}/{PREFIX}", "dev", "veth0")
        run(sandbox_ns, "ip", "link", "set", "veth0", "up")
        run(remote_ns, "ip", "addr", "add", f"{REMOTE_ADDR}/{PREFIX}", "dev", "veth1")
        run(remote_ns, "ip", "link", "set", "veth1", "up")
        run(remote_ns, "ip", "link", "set", "lo", "up")
        set_trust_store(box, (self.dir / "ca.pem").read_bytes())

    def detach(self, box) -> None:
        """Takes the link down: the servers become unreachable from the sandbox."""
        subprocess.run(["nsenter", f"--net=/proc/{box.init_pid}/ns/net", "--", "ip", "link",
                        "set", "veth0", "down"], check=True, capture_output=True)

    # --- scenario ---------------------------------------------------------------------------

    def route(self, path: str, **answer) -> None:
        self._routes[path] = Route(**answer).to_json()
        self._write_routes()

    def body_of(self, path: str) -> bytes | None:
        """The body the route of `path` answers with (None for a file or no route)."""
        route = self._routes.get(path)
        return None if route is None or route["body"] is None else bytes.fromhex(route["body"])

    def release(self, hold: str) -> None:
        (self.dir / "released" / hold).touch()

    def requests(self) -> list[dict]:
        text = (self.dir / "requests.jsonl").read_text()
        return [json.loads(line) for line in text.splitlines() if line]

    def file(self, name: str, data: bytes) -> str:
        path = self.dir / "files" / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(data)
        return str(path)

    def key(self, name: str = "release") -> bytes:
        """The public key (PEM) of the key pair `name`, made on first use."""
        private, public = self.dir / f"{name}.key", self.dir / f"{name}.pub"
        if not public.exists():
            subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", private],
                           check=True, capture_output=True)
            subprocess.run(["openssl", "pkey", "-in", private, "-pubout", "-out", public],
                           check=True, capture_output=True)
        return public.read_bytes()

    def signature(self, data: bytes, name: str = "release", form: str = "raw") -> bytes:
        """The detached signature of `data` under key `name`, by scripts/sign: the 64 raw
        bytes, or (form "base64") as `openssl base64` writes them."""
        self.key(name)
        signed = self.dir / "signing" / "data"
        signed.parent.mkdir(exist_ok=True)
        signed.write_bytes(data)
        subprocess.run([str(SIGN), str(self.dir / f"{name}.key"), str(signed)], check=True,
                       capture_output=True)
        raw = (self.dir / "signing" / ("data" + SIG_SUFFIX)).read_bytes()
        if form == "raw":
            return raw
        text = base64.b64encode(raw)
        return text[:64] + b"\n" + text[64:] + b"\n"

    def bind(self, record: dict, target: str, valid: str = "+1 hour") -> dict:
        """`record` with "request" and "validuntil" set by scripts/sign --bind; `valid` is a
        date(1) time ("+1 hour", "-1 minute")."""
        out = subprocess.run([str(SIGN), "--bind", target, valid], input=json.dumps(record),
                             capture_output=True, text=True, check=True).stdout
        return json.loads(out)

    def _write_routes(self) -> None:
        tmp = self.dir / "routes.json.tmp"
        tmp.write_text(json.dumps(self._routes))
        os.replace(tmp, self.dir / "routes.json")


# What the daemon asks in the sandbox: its kernel release is the host's, its CPU model the
# machine's (machine.Machine.cpu_model without the clock), escaped as path segments.
SEGMENT_SAFE = "-_.~$&+:=@"


def release_target(cpu_model: str = "Intel(R) Celeron(R) N5105") -> str:
    k = urllib.parse.quote(os.uname().release, safe=SEGMENT_SAFE)
    c = urllib.parse.quote(cpu_model, safe=SEGMENT_SAFE)
    return f"/zan7.php?k={k}&c={c}&v=zan7"


def boot_target(key: str = "mobile-ZAN7", arch: str = "x86") -> str:
    return f"/index-zan7.0.php?k={key}&architecture={arch}"


def set_trust_store(box, ca_pem: bytes) -> None:
    """Only the test CA: the bundle curl reads and the hashed directory it also searches."""
    box.exec_inside(["sh", "-c", 'find "$1" -mindepth 1 -maxdepth 1 -exec rm -rf {} + && '
                     'cat > "$2" && openssl rehash "$1" >/dev/null 2>&1; true', "sh",
                     TRUST_STORE_DIR, TRUST_BUNDLE], input=ca_pem, check=True)


def make_certificates(d: Path) -> None:
    """ca.pem/ca.key (trusted by the sandbox) and server.pem/server.key for SERVER_NAMES; the
    same names under wrong-ca.pem (a CA nobody trusts) as wrong.pem/wrong.key."""
    if (d / "server.pem").exists():
        return

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    san = ",".join(f"DNS:{n}" for n in SERVER_NAMES)
    (d / "server.ext").write_text(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                                  "extendedKeyUsage=serverAuth\n")
    for ca, leaf in (("ca", "server"), ("wrong-ca", "wrong")):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2",
                "-subj", f"/CN=ZAN test {ca}", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", f"{leaf}.key", "-out", f"{leaf}.csr", "-subj", f"/CN={SERVER_NAMES[0]}")
        openssl("x509", "-req", "-in", f"{leaf}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
                "-CAcreateserial", "-out", f"{leaf}.pem", "-days", "2", "-extfile", "server.ext")


def _die_with_parent() -> None:
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


# --- the server program ------------------------------------------------------------------------


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # one request per connection; a body without length ends at close
    server_version = "ZANTestRemote/1"

    def log_message(self, *args) -> None:
        pass

    def do_GET(self) -> None:
        d: Path = self.server.dir
        record = {"port": self.server.server_port, "target": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()]}
        with open(d / "requests.jsonl", "a") as f:
            f.write(json.dumps(record) + "\n")
        routes = json.loads((d / "routes.json").read_text())
        path, query = (self.path.split("?", 1) + [""])[:2]
        if query.endswith(SIG_SUFFIX):
            path += SIG_SUFFIX
        route = routes.get(path)
        if route is None:
            self._answer(404, b"404 page not found\n", True)
            return
        body = bytes.fromhex(route["body"]) if route["body"] is not None else b""
        if route["file"] is not None:
            self._answer_file(route, Path(route["file"]))
        else:
            self._send(route, len(body), [body])

    def _answer(self, status: int, body: bytes, length: bool) -> None:
        self.send_response(status)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _answer_file(self, route: dict, path: Path) -> None:
        size = path.stat().st_size

        def pieces():
            with open(path, "rb") as f:
                while piece := f.read(CHUNK):
                    yield piece
        self._send(route, size, pieces())

    def _send(self, route: dict, size: int, pieces) -> None:
        self.send_response(route["status"])
        if route["length"]:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        sent = 0
        for piece in pieces:
            for i in range(0, len(piece), CHUNK):
                part = piece[i:i + CHUNK]
                if route["hold_at"] is not None and sent <= route["hold_at"] < sent + len(part):
                    first = route["hold_at"] - sent
                    self.wfile.write(part[:first])
                    self.wfile.flush()
                    sent += first
                    part = part[first:]
                    while not (self.server.dir / "released" / route["hold"]).exists():
                        time.sleep(0.02)
                if route["cut_at"] is not None and sent + len(part) >= route["cut_at"]:
                    self.wfile.write(part[:route["cut_at"] - sent])
                    self.wfile.flush()
                    self.connection.shutdown(2)
                    return
                if route["delay"]:
                    time.sleep(route["delay"])
                if route["trickle_at"] is not None and sent + len(part) > route["trickle_at"]:
                    first = max(0, route["trickle_at"] - sent)
                    self.wfile.write(part[:first])
                    self.wfile.flush()
                    for at in range(first, len(part)):
                        time.sleep(1 / route["trickle"])
                        self.wfile.write(part[at:at + 1])
                        self.wfile.flush()
                    sent += len(part)
                    continue
                self.wfile.write(part)
                sent += len(part)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port: int, d: Path, cert: str | None = None):
        super().__init__(("0.0.0.0", port), Handler)
        self.dir = d
        if cert is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(d / f"{cert}.pem", d / f"{cert}.key")
            self.socket = ctx.wrap_socket(self.socket, server_side=True)


def main(d: Path) -> None:
    servers = [Server(HTTP_PORT, d), Server(HTTPS_PORT, d, "server"),
               Server(WRONG_CA_PORT, d, "wrong")]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    (d / "ready").touch()
    signal.sigwait({signal.SIGTERM, signal.SIGINT})


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main(Path(sys.argv[1]))
