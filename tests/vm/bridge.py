"""Joins one guest connection to a server on this machine's loopback: QEMU's user network
starts it per connection that the guest opens to a forwarded address (guestfwd ... cmd:),
with the guest's stream on standard input and output.

  python3 bridge.py PORT"""
import os
import select
import socket
import sys


def main() -> None:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    ins, out = sys.stdin.fileno(), sys.stdout.fileno()
    open_in = True
    while True:
        r, _, _ = select.select([s] + ([ins] if open_in else []), [], [])
        if ins in r:
            data = os.read(ins, 65536)
            if data:
                s.sendall(data)
            else:
                open_in = False
                s.shutdown(socket.SHUT_WR)
        if s in r:
            data = s.recv(65536)
            if not data:
                return
            while data:
                data = data[os.write(out, data):]


if __name__ == "__main__":
    main()
