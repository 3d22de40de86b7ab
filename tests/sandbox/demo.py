"""The demo driver: the real daemon in the simulated appliance, reachable from the host at
http://127.0.0.1:8080/, until Ctrl-C (or SIGTERM) stops it and leaves nothing behind.

    demo.py --daemon build/release/src/ZANInstallDaemon/installDaemon [--walk]

--walk also calls the API along the road of an installation, printing every answer; a later
step of the installation is one more Step in WALK.
"""
from __future__ import annotations

import argparse
import dataclasses
import json
import signal
import socket
import sys
import threading
from dataclasses import dataclass
from pathlib import Path

import forward
import machine
from sandbox import Sandbox

HERE = Path(__file__).resolve().parent
DEMO_PAGES = HERE / "pages" / "demo"
MACHINES = {"three_sata": machine.three_sata, "mixed": machine.mixed}
LISTEN = "127.0.0.1:8080"


@dataclass(frozen=True)
class Step:
    what: str
    method: str
    path: str
    body: object = None  # sent as JSON when not None


WALK = (
    Step("fresh progress record", "GET", "/ZAN/getProgress"),
    Step("phase of the installer", "GET", "/ZAN/status"),
    Step("auto-install flag", "GET", "/ZAN/getAutoInstall"),
    Step("disks by bay", "GET", "/disk/diskList"),
    Step("health of the first disk", "POST", "/disk/checkDiskHealthy", {"device": "/dev/sda"}),
)


def walk(box: Sandbox, steps=WALK) -> None:
    for step in steps:
        body = None if step.body is None else json.dumps(step.body)
        r = box.request(step.method, step.path, body)
        print(f"\n# {step.what}\n{step.method} {step.path}"
              + (f" {body}" if body else "") + f"\n-> {r.status} {r.body.decode().strip()}")


def listen(address: str) -> socket.socket:
    host, port = address.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(port)))
    s.listen(64)
    return s


def usage(url: str, box: Sandbox) -> str:
    return f"""
ZAN installer demo: the real daemon runs in the simulated appliance.
  open  {url}/
  curl  {url}/ZAN/getProgress
  curl  {url}/disk/diskList
  curl  -X POST -d '{{"device":"/dev/sda"}}' {url}/disk/checkDiskHealthy
  curl  -X POST {url}/bootImage/setAuto ; curl {url}/ZAN/getAutoInstall
  curl  {url}/ZAN/status
Inside: tool journal {box.io}/journal.jsonl, syslog {box.io}/syslog.jsonl,
        daemon output {box.io}/daemon.stdout and daemon.stderr
Started in {box.start_seconds:.2f} s. Ctrl-C stops everything.
"""


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--daemon", required=True, help="the installDaemon binary")
    p.add_argument("--machine", choices=sorted(MACHINES), default="three_sata")
    p.add_argument("--pages", type=Path, default=DEMO_PAGES, help="the web pages to serve")
    p.add_argument("--listen", default=LISTEN, help="host address of the demo (host:port)")
    p.add_argument("--walk", action="store_true", help="call the API along an installation")
    args = p.parse_args(argv)

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    m = dataclasses.replace(MACHINES[args.machine](), pages=machine.pages_from_dir(args.pages))
    listener = listen(args.listen)
    try:
        with Sandbox(m, args.daemon) as box:
            forward.serve_in_background(listener, forward.unix_connector(box.http_socket))
            print(usage(f"http://{args.listen}", box), flush=True)
            if args.walk:
                walk(box)
            while not stop.wait(0.5):
                if box.daemon_exit() is not None:
                    print(f"daemon exited with {box.daemon_exit()}:\n{box.daemon_stderr()}",
                          file=sys.stderr)
                    return 1
    finally:
        listener.close()
    print("stopped; nothing left running or mounted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
