#!/usr/bin/python3 -IS
"""The restore service's stand-in behind /restore. Usage:
  upstream.py PORT               answers every request with what reached it (method, raw target,
                                 headers, body) as JSON
  upstream.py PORT silent FILE   accepts connections and never reads or answers; FILE holds the
                                 number of connections accepted so far"""
import json
import os
import socket
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Echo(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def echo(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.dumps({"method": self.command, "target": self.path,
                           "headers": dict(self.headers.items()),
                           "body": self.rfile.read(length).decode()}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = echo

    def log_message(self, *args):
        pass


def silent(port, count_file):
    listener = socket.create_server(("127.0.0.1", port), backlog=1024)
    held = []  # kept open, never read
    while True:
        conn, _ = listener.accept()
        held.append(conn)
        with open(count_file + ".new", "w") as f:
            f.write(str(len(held)))
        # a rename, so a reader never sees a half-written number
        os.replace(count_file + ".new", count_file)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[2] == "silent":
        silent(int(sys.argv[1]), sys.argv[3])
    else:
        ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Echo).serve_forever()
