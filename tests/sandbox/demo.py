"""The demo driver: the real daemon in the simulated appliance, reachable from the host at
http://127.0.0.1:8080/, until Ctrl-C (or SIGTERM) stops it and leaves nothing behind.

    demo.py --daemon build/release/src/ZANInstallDaemon/installDaemon [--walk]

--walk calls the API along the road of an installation as the installer's pages do, printing
every answer: list, health, select, check, initDisk, the sample system package uploaded in chunks
with the progress shown as a bar, the final status, and the commands a real machine would have
run. Without --walk, unless --no-package is given, a sample system package is placed at
/mnt/core/system.ins each time /disk/initDisk has prepared the core array, before its answer
reaches the client, so a GET /disk/install sent straight after it has something to install.

When it stops, the tool journal, the syslog and the daemon's output are kept in a folder under
build/demo/ that it names at start.
"""
from __future__ import annotations

import argparse
import dataclasses
import json
import shutil
import signal
import socket
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

import forward
import machine
import package
from sandbox import Sandbox

HERE = Path(__file__).resolve().parent
KEPT = HERE.parent.parent / "build" / "demo"
KEPT_FILES = ("journal.jsonl", "syslog.jsonl", "daemon.stdout", "daemon.stderr")
MACHINES = {"three_sata": machine.three_sata, "mixed": machine.mixed}
LISTEN = "127.0.0.1:8080"
PACKAGE = "/mnt/core/system.ins"
CORE = "/mnt/core"
WALK_DISKS = ("/dev/sda", "/dev/sdb")
UPLOAD_ROUTE = "/ZAN/uploadPackage"
UPLOAD_CHUNK = 8 * 1024  # small, so that the sample package goes in several chunks
BOUNDARY = "----zandemo"
BAR = 40


@dataclass(frozen=True)
class Step:
    what: str
    method: str
    path: str
    body: object = None  # sent as JSON when not None; a callable gets the sandbox
    wait: object = None  # a callable: polled with the sandbox until it answers true


def chosen_disks(box: Sandbox) -> dict:
    listed = box.request("GET", "/disk/diskList").json()["data"]
    return {"diskList": [d for d in listed if d["path"] in WALK_DISKS]}


def installed(box: Sandbox) -> bool:
    return box.request("GET", "/ZAN/getProgress").json()["data"]["status"] in (6, -1, -2)


def package_placed(box: Sandbox) -> bool:
    return box.read_file(PACKAGE) is not None


def disks_ready(box: Sandbox) -> bool:
    return box.read_file("/www/stateFile") == b"End"


def progress(box: Sandbox) -> dict:
    return box.request("GET", "/ZAN/getProgress").json()["data"]


def show_bar(p: dict) -> None:
    done = max(0, min(100, p["percent"])) * BAR // 100
    print(f"\r  [{'#' * done}{'.' * (BAR - done)}] {p['percent']:3d}%  status {p['status']:2d}  "
          f"{p['message'][:40]:40s}", end="", flush=True)


def upload_in_chunks(box: Sandbox, data: bytes) -> None:
    """The browser's chunked upload: one multipart request per chunk, one after the other."""
    chunks = [data[at:at + UPLOAD_CHUNK] for at in range(0, len(data), UPLOAD_CHUNK)]
    print(f"\n# upload the sample package ({len(data)} bytes) in {len(chunks)} chunks\n"
          f"POST {UPLOAD_ROUTE} (multipart: chunks, chunk, file)", flush=True)
    for i, chunk in enumerate(chunks):
        body = b"".join(
            f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n".encode()
            for k, v in (("chunks", len(chunks)), ("chunk", i)))
        body += (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
                 f"filename=\"system.ins\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                 ).encode() + chunk + f"\r\n--{BOUNDARY}--\r\n".encode()
        box.request("POST", UPLOAD_ROUTE, body,
                    {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
        show_bar(progress(box))
    # The last chunk starts the installation; the bar follows it to its end.
    deadline = time.monotonic() + 120
    while not installed(box) and time.monotonic() < deadline:
        show_bar(progress(box))
        time.sleep(0.2)
    show_bar(progress(box))
    print(flush=True)


def print_commands(box: Sandbox) -> None:
    print("\n# what a real machine would have run, in order", flush=True)
    for tool, argv in box.commands():
        print("  " + (argv if tool == "sh" else " ".join([tool, *argv])), flush=True)


WALK = (
    Step("fresh progress record", "GET", "/ZAN/getProgress"),
    Step("phase of the installer", "GET", "/ZAN/status"),
    Step("auto-install flag", "GET", "/ZAN/getAutoInstall"),
    Step("disks by bay", "GET", "/disk/diskList"),
    Step("health of the first disk", "POST", "/disk/checkDiskHealthy", {"device": "/dev/sda"}),
    Step("choose two disks", "POST", "/disk/selectDisk", chosen_disks),
    Step("which layouts can be kept", "GET", "/disk/checkDiskPartition"),
    Step("partition, build the arrays, mount /mnt/core (takes a few seconds)", "GET",
         "/disk/initDisk", wait=disks_ready),
)
AFTER_UPLOAD = (
    Step("progress at the end", "GET", "/ZAN/getProgress"),
    Step("phase of the installer", "GET", "/ZAN/status"),
)


def call(box: Sandbox, steps) -> None:
    for step in steps:
        value = step.body(box) if callable(step.body) else step.body
        body = None if value is None else json.dumps(value)
        r = box.request(step.method, step.path, body)
        print(f"\n# {step.what}\n{step.method} {step.path}"
              + (f" {body}" if body else "") + f"\n-> {r.status} {r.body.decode().strip()}",
              flush=True)
        if step.wait is not None:
            box.wait_for(lambda: step.wait(box), step.what, timeout=120)


def walk(box: Sandbox, data: bytes) -> None:
    call(box, WALK)
    upload_in_chunks(box, data)
    call(box, AFTER_UPLOAD)
    print_commands(box)


def package_placer(box: Sandbox, data: bytes):
    """The forwarder's hook: once /disk/initDisk has prepared and emptied the core array (its
    phase reads "End"), puts the sample package there as a download or an upload would, before
    the answer reaches the client."""
    def on_answer(target: str) -> None:
        if urllib.parse.urlsplit(target).path != "/disk/initDisk":
            return
        if CORE in box.mounts() and disks_ready(box):
            box.write_file(PACKAGE, data)
            print(f"placed a sample package at {PACKAGE} ({len(data)} bytes)", flush=True)
    return on_answer


def keep_outputs(box: Sandbox, into: Path) -> None:
    """Copies what tells what happened out of the sandbox, which stop() removes."""
    into.mkdir(parents=True, exist_ok=True)
    for name in KEPT_FILES:
        if (box.io / name).exists():
            shutil.copy2(box.io / name, into / name)


def listen(address: str) -> socket.socket:
    host, port = address.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(port)))
    s.listen(64)
    return s


def usage(url: str, box: Sandbox, kept: Path, upload: Path) -> str:
    return f"""
ZAN installer demo: the real daemon runs in the simulated appliance.
  open  {url}/   the installer's page: choose disks, prepare them, upload the package
  the sample system package to upload: {upload}
  curl  {url}/ZAN/getProgress
  curl  {url}/disk/diskList
  curl  -X POST -d '{{"device":"/dev/sda"}}' {url}/disk/checkDiskHealthy
  curl  -X POST {url}/bootImage/setAuto ; curl {url}/ZAN/getAutoInstall
  curl  {url}/ZAN/status
  installation: see README.md (select, checkDiskPartition, initDisk, install)
Inside: tool journal {box.io}/journal.jsonl, syslog {box.io}/syslog.jsonl,
        daemon output {box.io}/daemon.stdout and daemon.stderr
        (kept in {kept}/ when the demo stops)
Started in {box.start_seconds:.2f} s. Ctrl-C stops everything.
"""


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--daemon", required=True, help="the installDaemon binary")
    p.add_argument("--machine", choices=sorted(MACHINES), default="three_sata")
    p.add_argument("--pages", type=Path, default=machine.WWW / "dist",
                   help="the web pages to serve (the reference page by default)")
    p.add_argument("--listen", default=LISTEN, help="host address of the demo (host:port)")
    p.add_argument("--walk", action="store_true",
                   help="call the API along an installation, the package uploaded in chunks")
    p.add_argument("--no-package", action="store_true",
                   help=f"do not place a sample package at {PACKAGE} after /disk/initDisk")
    args = p.parse_args(argv)

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    # Every program the daemon runs is journaled, tar, sync and its shell lines included.
    m = dataclasses.replace(MACHINES[args.machine](), pages=machine.pages_from_dir(args.pages),
                            languages=machine.reference_languages(), journal_shell=True)
    kept = KEPT / time.strftime("%Y%m%d-%H%M%S")
    listener = listen(args.listen)
    try:
        with Sandbox(m, args.daemon) as box:
            try:
                hook = None if args.walk or args.no_package else \
                    package_placer(box, package.system_package())
                forward.serve_in_background(listener, forward.unix_connector(box.http_socket),
                                            hook)
                upload = box.dir / "system-package.ins"  # removed with the sandbox
                upload.write_bytes(package.system_package())
                print(usage(f"http://{args.listen}", box, kept, upload), flush=True)
                if args.walk:
                    walk(box, package.system_package())
                while not stop.wait(0.5):
                    if box.daemon_exit() is not None:
                        print(f"daemon exited with {box.daemon_exit()}:\n{box.daemon_stderr()}",
                              file=sys.stderr)
                        return 1
            finally:
                keep_outputs(box, kept)
    finally:
        listener.close()
    print(f"stopped; nothing left running or mounted; journal and syslog kept in {kept}/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
