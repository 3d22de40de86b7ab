#!/usr/bin/python3 -IS
"""A stand-in for installDaemon in the sandbox's own tests: it starts the way the daemon does
(stops S50earlyrun through bash, logs to /dev/log, serves port 80) and lets the tests look
through its eyes: GET /self tells its environment, working directory and capabilities; POST
/sh runs the body as a bash line and answers its output and status."""
import json
import os
import socket
import subprocess
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EARLYRUN = "/etc/init.d/S50earlyrun stop"


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/self":
            return self.answer(404, {"path": self.path})
        status = dict(line.split(":\t", 1) for line in open("/proc/self/status").read()
                      .splitlines() if ":\t" in line)
        self.answer(200, {"env": dict(os.environ), "cwd": os.getcwd(), "pid": os.getpid(),
                          "hostname": socket.gethostname(), "capbnd": status["CapBnd"].strip()})

    def do_POST(self):
        line = self.rfile.read(int(self.headers["Content-Length"])).decode()
        r = subprocess.run(["/bin/bash", "-c", line], capture_output=True,
                           stdin=subprocess.DEVNULL)
        self.answer(200, {"stdout": r.stdout.decode("utf-8", "replace"),
                          "stderr": r.stderr.decode("utf-8", "replace"),
                          "status": r.returncode})

    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    subprocess.run(["/bin/bash", "-c", EARLYRUN], stdin=subprocess.DEVNULL)
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.connect("/dev/log")
    log.send(f"<14>standin[{os.getpid()}]: started\n".encode())
    ThreadingHTTPServer(("0.0.0.0", 80), Handler).serve_forever()


if __name__ == "__main__":
    main()
