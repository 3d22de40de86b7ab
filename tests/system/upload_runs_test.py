"""One upload at a time, kept apart from the runs that hold the disks: a chunk that ends under
an installation is refused and the package stays; a second tab's upload, or a flood of other
names, is refused while the first one is in progress and changes nothing of it, and may begin
once the first has gone quiet; a one-chunk package sent again after its installation failed is
installed again; a download asked for during an installation is refused; nothing an upload
leaves reaches the installed system, and a package larger than the core is refused at chunk 0;
chunks sent in order may have any lengths; a chunk waiting behind a chunk 0 on its way stops
waiting when its client goes."""
import os
import subprocess
import sys
import time
from pathlib import Path

import machine
import package
from disk_road_test import MACHINE, select_sda
from machine import Machine, Rule
from observe import checked_sandbox, envelope
from remote_env import listing, md5
from road import INSTALL_STARTED, PACKAGE, install_ended, phase, prepared, progress, \
    wait_progress
from upload_test import (ANOTHER, CORE, FORM_TYPE, KiB, MiB, PART, ROUTE, core_box,  # noqa: F401
                         form, installed_as_sent, mount_core, post, real_package, send_chunks,
                         split, wait_install_failed_at_extraction)

BUSY = "upload refused: an installation or disk preparation is in progress"
EXTRACTING = {"status": 3, "percent": 60, "message": "", "error": None}
DONE = {"status": 6, "percent": 100, "message": "", "error": None}
# What the daemon counts as an upload gone quiet, with room for a slow machine.
QUIET = 5.0 + 1.0
CHUNK_OF_3 = 300 * KiB

# Runs in the sandbox's network namespace: sends the request in the file argv[1] but its last
# argv[2] bytes, says "sent", sends the rest once a line arrives on its input, and prints the
# answer's body.
STAGED = r"""
import socket, sys
request, held = open(sys.argv[1], "rb").read(), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", 80))
s.sendall(request[:-held])
print("sent", flush=True)
sys.stdin.readline()
s.sendall(request[-held:])
answer = b""
while b"\r\n\r\n" not in answer or not answer.endswith(b"\n"):
    piece = s.recv(65536)
    if not piece:
        break
    answer += piece
print(answer.split(b"\r\n\r\n", 1)[1].decode().strip(), flush=True)
"""


class Staged:
    """One upload request sent but its last bytes, finished when the test says so."""

    def __init__(self, box, tmp_path, body: bytes, held: int = 100):
        path = tmp_path / f"staged-{time.monotonic_ns()}"
        head = (f"POST {ROUTE} HTTP/1.1\r\nHost: nas\r\n"
                f"Content-Type: {FORM_TYPE['Content-Type']}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        path.write_bytes(head + body)
        self.p = box.spawn_in_net([sys.executable, "-IS", "-c", STAGED, str(path), str(held)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "sent"

    def leave(self) -> None:
        self.p.kill()
        self.p.wait(10)

    def finish(self) -> bytes:
        self.p.stdin.write("go\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().strip().encode() + b"\n"
        self.p.wait(30)
        return answer


def held_extraction(**tools) -> Machine:
    return Machine(disks=machine.bios(1).disks, journal_shell=True,
                   tools={"tar": (Rule(prefix=("-xf", PACKAGE), hold="tar", action="real"),),
                          **tools})


def tar_runs(box) -> int:
    return len([a for a in box.calls("tar") if a[:2] == ["-xf", PACKAGE]])


def held_install(box, data: bytes) -> None:
    """The package `data` laid out and /disk/install's run held at its extraction."""
    box.write_file(PACKAGE, data)
    assert box.request("GET", "/disk/install").body == INSTALL_STARTED
    box.wait_for(lambda: tar_runs(box) == 1, "the held extraction")
    assert progress(box) == EXTRACTING


def test_a_last_chunk_that_ends_while_an_installation_runs_changes_nothing(daemon, tmp_path):
    with checked_sandbox(held_extraction(), daemon) as box:
        prepared(box, "/dev/sda")
        chunks = split(os.urandom(2 * 256 * KiB), 256 * KiB)
        post(box, form(chunks[0], chunks=2, chunk=0))
        # The last chunk is on its way when the installation takes the disks.
        last = Staged(box, tmp_path, form(chunks[1], chunks=2, chunk=1))
        data = package.system_package()
        held_install(box, data)
        assert last.finish() == envelope(False, BUSY)
        assert progress(box) == EXTRACTING
        assert box.read_file(PACKAGE) == data
        box.release("tar")
        assert wait_progress(box, install_ended) == DONE
        time.sleep(1.0)
        assert tar_runs(box) == 1  # the refused chunk started no installation


def test_a_download_asked_for_during_an_installation_is_refused(daemon):
    with checked_sandbox(held_extraction(), daemon) as box:
        prepared(box, "/dev/sda")
        held_install(box, package.system_package())
        r = box.request("GET", "/ZAN/defaultInstall")
        assert r.body == envelope(
            False, "download refused: an installation or disk preparation is in progress")
        assert progress(box) == EXTRACTING
        box.release("tar")
        assert wait_progress(box, install_ended) == DONE
        # Nothing was queued to replace the installed system after it.
        time.sleep(3.0)
        assert progress(box) == DONE
        assert box.read_file(PACKAGE) is None


def test_two_tabs_sending_the_same_name_interleave_and_only_the_first_is_kept(core_box):
    box = core_box
    a = os.urandom(6 * 256 * KiB)
    b = os.urandom(6 * 256 * KiB)
    tab_a, tab_b = split(a, 256 * KiB), split(b, 256 * KiB)
    name = "system.ins"
    send_chunks(box, tab_a, [0, 1, 2], filename=name)
    for i in range(3):
        before = progress(box)
        assert post(box, form(tab_b[i], name, chunks=6, chunk=i), refused=ANOTHER) == before
        assert post(box, form(tab_a[i + 3], name, chunks=6, chunk=i + 3))["status"] in (2, 3, -1)
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(a)
    # Once tab A has gone quiet, tab B begins again (a reload) and its file is the package.
    time.sleep(QUIET)
    send_chunks(box, tab_b, filename=name)
    box.wait_for(lambda: box.read_file(f"{CORE}/{name}.part") is None, "B's package made")
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(b)


def test_an_upload_in_progress_is_not_forgotten_because_of_others(core_box):
    box = core_box
    data = os.urandom(6 * 256 * KiB)
    chunks = split(data, 256 * KiB)
    send_chunks(box, chunks, [0, 1, 2])
    before = progress(box)
    for n in range(16):
        assert post(box, form(b"e", f"e{n}.ins", chunks=2, chunk=0), refused=ANOTHER) == before
    for fields in ({}, {"chunks": 0, "chunk": 0}):  # nor a whole package, held or streamed
        assert post(box, form(os.urandom(MiB), "system.ins", **fields), refused=ANOTHER) == before
        assert box.read_file(PACKAGE) is None
    assert post(box, form(chunks[3], chunks=6, chunk=3))["status"] == 2
    send_chunks(box, chunks, [4, 5])
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(data)
    assert not [n for n in listing(box, CORE) if n.endswith(".part")]


def test_a_one_chunk_package_sent_again_after_a_failed_installation_installs_again(daemon):
    m = Machine(disks=MACHINE.disks, journal_shell=True, tools={"tar": (Rule(action="real"),)})
    with checked_sandbox(m, daemon) as box:
        mount_core(box)
        data = os.urandom(300 * KiB)  # no archive: the installation fails at its extraction
        post(box, form(data, "system.ins", chunks=1, chunk=0))
        failed = wait_install_failed_at_extraction(box)
        assert tar_runs(box) == 1
        box.exec_inside(["rm", "-f", PACKAGE], check=True)
        post(box, form(data, "system.ins", chunks=1, chunk=0))
        box.wait_for(lambda: tar_runs(box) == 2, "the second installation")
        assert wait_install_failed_at_extraction(box) == failed
        assert box.read_file(PACKAGE) == data


def test_nothing_an_upload_leaves_reaches_the_installed_system(daemon, tmp_path):
    with checked_sandbox(MACHINE, daemon) as box:
        select_sda(box)
        assert box.request("GET", "/disk/initDisk").body == envelope(True, "", True)
        # An upload abandoned after its chunk 0, and what an upload still arriving spills.
        post(box, form(b"e", "e0.ins", chunks=2, chunk=0))
        box.exec_inside(["sh", "-c", f"echo x > {CORE}/abandoned.ins.part && "
                         f"echo x > {CORE}/multipart-AbCdEf"], check=True)
        time.sleep(QUIET)
        data, digests = real_package(tmp_path, MiB)
        send_chunks(box, split(data, 512 * KiB), filename="system.ins")
        installed_as_sent(box, digests)
        left = [n for n in listing(box, CORE) if n.endswith(".part") or
                n.startswith("multipart-")]
        assert left == []


def test_a_package_larger_than_the_core_is_refused_at_chunk_0(core_box):
    box = core_box  # a core of 256 MiB
    r = box.request("POST", ROUTE, form(os.urandom(MiB), "big.ins", chunks=65536, chunk=0),
                    FORM_TYPE)
    refusal = ("upload refused: the package is larger than the free space of the system disk: "
               f"{MiB * 65536} bytes, ")
    assert r.json()["code"] is False and r.json()["msg"].startswith(refusal), r.body
    assert r.json()["msg"].endswith(" bytes free")
    p = progress(box)
    assert (p["status"], p["message"]) == (-5, r.json()["msg"])
    assert listing(box, CORE) == []


def test_chunks_in_order_may_differ_in_length(core_box):
    box = core_box
    data = os.urandom(3 * 300 * KiB + 1)
    third = len(data) // 3
    chunks = [data[:third], data[third:2 * third], data[2 * third:]]  # the last a byte longer
    assert len(chunks[2]) == len(chunks[0]) + 1
    seen = send_chunks(box, chunks)
    assert [p["status"] for p in seen[:2]] == [2, 2]
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(data)


def test_a_chunk_refused_for_its_length_says_why(core_box):
    box = core_box
    chunks = split(os.urandom(3 * CHUNK_OF_3), CHUNK_OF_3)
    send_chunks(box, chunks, [0, 2])  # chunk 2 before chunk 1: placed by its index
    p = post(box, form(chunks[1][:-5], chunks=3, chunk=1), refused=f"copy {PART} error")
    cause = f"chunk 1 of 3 holds {CHUNK_OF_3 - 5} bytes, its place {CHUNK_OF_3}"
    assert (p["status"], p["message"], p["error"]) == (-5, f"copy {PART} error",
                                                       {"Cause": cause})
    assert phase(box) != b"InstallZAN"



def daemon_threads(box) -> int:
    status = Path(f"/proc/{box.daemon_pid()}/status").read_text()
    return int(next(line.split()[1] for line in status.splitlines()
                    if line.startswith("Threads:")))


def test_chunks_waiting_behind_a_chunk_0_on_its_way_stop_when_their_clients_go(core_box, tmp_path):
    box = core_box
    chunks = split(os.urandom(2 * 256 * KiB), 256 * KiB)
    zero = Staged(box, tmp_path, form(chunks[0], chunks=2, chunk=0))
    box.wait_for(lambda: box.read_file(PART) is not None, "chunk 0 begun")
    before = daemon_threads(box)
    # Small enough to arrive whole: a client's close reaches the daemon only behind its bytes.
    waiting = [Staged(box, tmp_path, form(b"w" * 1000, chunks=2, chunk=1)) for _ in range(20)]
    box.wait_for(lambda: daemon_threads(box) >= before + 20, "the chunks waiting")
    for w in waiting:
        w.leave()
    box.wait_for(lambda: daemon_threads(box) <= before, "the waits ended", 15)
    assert zero.finish() == envelope(True, "")
    assert post(box, form(chunks[1], chunks=2, chunk=1))["status"] in (2, 3, -1)
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(b"".join(chunks))
