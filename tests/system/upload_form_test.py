"""How the daemon takes in multipart bodies: the package upload streams its file part into a
temporary file in /mnt/core (never /tmp) that goes when the client does; any other POST route
keeps at most 1 MiB of a body and never parses it as a form."""
import subprocess
import sys
from pathlib import Path

BOUNDARY = "zanBoundary7"
TEMP_PREFIX = "multipart-"
CORE = "/mnt/core"
MiB = 1 << 20
# Parsed as a form, the 100,000 parts below took 468 MiB; kept as a body they cost 1 MiB.
MAX_GROWTH = 100 * MiB

# Runs in the sandbox's network namespace: sends the head of a multipart POST and BODY_SENT
# bytes of its file part, says "sent", and leaves without the rest when its input ends.
PARTIAL_UPLOAD = r"""
import socket, sys
target, declared, sent = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
head = ("--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"system.ins\"\r\n"
        "\r\n").replace("BOUNDARY", sys.argv[4]).encode()
s = socket.create_connection(("127.0.0.1", 80))
s.sendall((f"POST {target} HTTP/1.1\r\nHost: nas\r\nContent-Type: multipart/form-data; "
           f"boundary={sys.argv[4]}\r\nContent-Length: {len(head) + declared}\r\n\r\n").encode())
s.sendall(head + b"p" * sent)
print("sent", flush=True)
sys.stdin.read()
s.close()
"""


def temp_files(box, directory):
    root = Path(f"/proc/{box.init_pid}/root{directory}")
    return sorted(p.name for p in root.iterdir() if p.name.startswith(TEMP_PREFIX))


def peak_resident(box) -> int:
    """The daemon's resident high-water mark, in bytes."""
    pid = box.daemon_pid()
    assert pid is not None, "no daemon below the sandbox's init"
    status = Path(f"/proc/{pid}/status").read_text()
    return next(int(line.split()[1]) * 1024 for line in status.splitlines()
                if line.startswith("VmHWM:"))


def send_partial(box, target, declared, sent):
    return box.spawn_in_net([sys.executable, "-IS", "-c", PARTIAL_UPLOAD, target, str(declared),
                             str(sent), BOUNDARY],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def test_the_upload_streams_into_mnt_core_and_cleans_up_when_the_client_leaves(fresh_box):
    box = fresh_box
    box.limit_core(256 * MiB)  # where /disk/initDisk mounts the core array
    client = send_partial(box, "/ZAN/uploadPackage", 64 * MiB, 8 * MiB)
    assert client.stdout.readline().strip() == "sent"
    spilled = box.wait_for(lambda: temp_files(box, CORE), "a temporary part in /mnt/core")
    assert len(spilled) == 1
    assert temp_files(box, "/tmp") == []
    client.stdin.close()
    client.wait(10)
    box.wait_for(lambda: temp_files(box, CORE) == [], "the temporary part removed")
    assert box.request("GET", "/ZAN/getProgress").status == 200


def test_a_json_route_keeps_no_form_and_refuses_a_large_body(fresh_box):
    box = fresh_box
    part = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
            "\r\n1\r\n")
    body = part * 100_000 + f"--{BOUNDARY}--\r\n"  # 100,000 one-byte file parts, about 8 MB
    before = peak_resident(box)
    r = box.request("POST", "/disk/setForceCoreSize", body,
                    {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    assert r.json() == {"code": False, "msg": "invalid request: size is required", "data": None}
    assert temp_files(box, "/tmp") == []
    assert peak_resident(box) - before < MAX_GROWTH
    assert box.request("GET", "/ZAN/getProgress").status == 200
