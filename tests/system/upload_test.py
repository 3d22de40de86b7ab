"""The package upload (/ZAN/uploadPackage) over HTTP: a whole package laid out for /disk/install,
a chunked upload that ends in an installation, every failure row as /ZAN/getProgress shows it,
a chunk sent again, and a client that leaves in the middle of a chunk."""
import errno
import os
from collections import namedtuple

import pytest

from disk_road_test import MACHINE, package, select_sda
from observe import Since, checked_sandbox, envelope
from remote_env import listing, md5
from road import phase, progress, wait_progress
from upload_form_test import send_partial, temp_files

ROUTE = "/ZAN/uploadPackage"
BOUNDARY = "uploadBoundary0123"
FORM_TYPE = {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}
CORE = "/mnt/core"
PACKAGE = "/mnt/core/system.ins"
PART = "/mnt/core/pkg.ins.part"
KiB = 1 << 10
MiB = 1 << 20
# Parts beyond 256 KiB are streamed into a temporary file in /mnt/core; smaller ones stay in
# memory. Most chunks here are of the first kind, as every chunk of a real package is.
CHUNK = 400 * KiB


def form(data: bytes | None, filename: str = "pkg.ins", **fields) -> bytes:
    """A browser's multipart body: the text fields, then the file part (none for None)."""
    out = b""
    for key, value in fields.items():
        out += (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{key}\"\r\n\r\n"
                f"{value}\r\n").encode()
    if data is not None:
        out += (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
                f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                ).encode() + data + b"\r\n"
    return out + f"--{BOUNDARY}--\r\n".encode()


def post(box, body: bytes, headers=None) -> dict:
    """Sends one upload request, which always answers success; the progress record after it."""
    r = box.request("POST", ROUTE, body, headers or FORM_TYPE)
    assert (r.status, r.body) == (200, envelope(True, ""))
    return progress(box)


def send_chunks(box, chunks: list[bytes], order=None, filename="pkg.ins") -> list[dict]:
    """Sends the chunks by index (each index of `order` in turn); the progress after each."""
    order = range(len(chunks)) if order is None else order
    return [post(box, form(chunks[i], filename, chunks=len(chunks), chunk=i)) for i in order]


def split(data: bytes, size: int) -> list[bytes]:
    return [data[at:at + size] for at in range(0, len(data), size)]


def wait_install_failed_at_extraction(box) -> dict:
    """A package of random bytes fails where the installation extracts it, and stays in place."""
    p = wait_progress(box, lambda p: p["status"] == -1, "the installation's end", 30)
    assert p["message"].startswith("tar package error ,error is :exit status ")
    assert phase(box) == b"InstallZAN"
    return p


def no_temporary_files(box) -> bool:
    return temp_files(box, CORE) == [] and temp_files(box, "/tmp") == []


# --- whole file -----------------------------------------------------------------------------


@pytest.mark.parametrize("size", [1000, 3 * MiB], ids=["in memory", "streamed"])
@pytest.mark.parametrize("fields", [{}, {"chunks": "0", "chunk": "7"}, {"chunks": "two"},
                                    {"chunks": ""}], ids=["no fields", "0", "not a number",
                                                          "empty"])
def test_a_whole_package_is_laid_out_and_not_installed(box, size, fields):
    data = os.urandom(size)
    box.write_file(PACKAGE, b"an older package that was longer than this one" * 1000)
    before = progress(box)
    since = Since(box)
    after = post(box, form(data, **fields))
    assert after == {**before, "status": 2}
    assert box.read_file(PACKAGE) == data
    assert box.exec_inside(["stat", "-c", "%a", PACKAGE]).stdout.strip() == b"644"
    assert no_temporary_files(box)
    assert phase(box) != b"InstallZAN" and since.calls() == []


# --- chunks ---------------------------------------------------------------------------------


def test_a_chunked_upload_ends_in_an_installation(daemon):
    with checked_sandbox(MACHINE, daemon) as box:
        select_sda(box)
        assert box.request("GET", "/disk/initDisk").body == envelope(True, "", True)
        # The archive's end is followed by zero blocks, which tar passes over: chunks of a size
        # that is streamed, as a real package's are.
        pkg = package() + bytes(3 * MiB)
        chunks = split(pkg, MiB)
        assert len(chunks) == 4
        install = Since(box)
        seen = [post(box, form(chunks[0], "dir/sub/pkg.ins", chunks=4, chunk=0))]
        assert box.read_file(PART) == chunks[0]  # named by the file name's last component
        assert box.exec_inside(["stat", "-c", "%a", PART]).stdout.strip() == b"744"
        seen += [post(box, form(chunks[i], "dir/sub/pkg.ins", chunks=4, chunk=i))
                 for i in (1, 2, 3)]
        assert [(p["status"], p["percent"]) for p in seen[:3]] == [(2, 20), (2, 28), (2, 36)]
        wait_progress(box, lambda p: p["status"] in (6, -1, -2), "the installation's end", 60)
        assert progress(box) == {"status": 6, "percent": 100, "message": "", "error": None}
        assert (box.fs("/dev/sda1") / "boot/bzImage").read_bytes() == b"kernel"
        assert ("grub-install", ["--directory=/mnt/core/lib/grub/i386-pc",
                                 "--root-directory=/mnt/bootparts", "/dev/sda", "--force"]
                ) in install.calls()
        assert box.read_file(PART) is None and box.read_file(PACKAGE) is None
        assert no_temporary_files(box)


def test_ten_chunks_report_the_percentages_and_the_last_one_starts_the_installation(fresh_box):
    box = fresh_box
    data = os.urandom(10 * 64 * KiB)
    seen = send_chunks(box, split(data, 64 * KiB))
    assert [p["percent"] for p in seen[:9]] == [20, 23, 26, 30, 33, 36, 40, 43, 46]
    assert all(p["status"] == 2 for p in seen[:9])
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(data)
    assert box.read_file(PART) is None


def test_a_single_chunk_installs_at_once_and_a_chunk_past_the_count_never_does(fresh_box):
    box = fresh_box
    assert post(box, form(os.urandom(CHUNK), chunks=3, chunk=0))["percent"] == 20
    after = post(box, form(os.urandom(CHUNK), chunks=3, chunk=5))
    assert after == {"status": 2, "percent": 20 + (500 // 3) // 3, "message": "", "error": None}
    assert phase(box) != b"InstallZAN"
    data = os.urandom(CHUNK)
    post(box, form(data, chunks=1, chunk=0))
    wait_install_failed_at_extraction(box)
    assert box.read_file(PACKAGE) == data


@pytest.mark.parametrize("again", [0, 2, 4], ids=["first", "middle", "before the last"])
def test_a_chunk_sent_again_replaces_its_first_copy(fresh_box, again):
    box = fresh_box
    data = os.urandom(6 * CHUNK - 1234)
    chunks = split(data, CHUNK)
    order = [0, 1, 2, 3, 4, 5]
    order.insert(again + 1, again)
    seen = send_chunks(box, chunks, order)
    assert seen[again + 1] == seen[again]  # the same report as the first copy's
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(data)


def test_a_gap_is_not_noticed(fresh_box):
    box = fresh_box
    chunks = split(os.urandom(4 * CHUNK), CHUNK)
    send_chunks(box, chunks, [0, 2, 3])
    wait_install_failed_at_extraction(box)
    assert box.read_file(PACKAGE) == chunks[0] + chunks[2] + chunks[3]


def test_a_client_that_leaves_mid_chunk_leaves_nothing_and_the_upload_starts_again(fresh_box):
    box = fresh_box
    data = os.urandom(5 * CHUNK)
    chunks = split(data, CHUNK)
    send_chunks(box, chunks, [0, 1])
    client = send_partial(box, ROUTE, 64 * MiB, 8 * MiB)
    assert client.stdout.readline().strip() == "sent"
    box.wait_for(lambda: temp_files(box, CORE), "the chunk streamed into /mnt/core")
    client.stdin.close()
    client.wait(10)
    box.wait_for(lambda: no_temporary_files(box), "the temporary file removed")
    assert box.read_file(PART) == chunks[0] + chunks[1]
    send_chunks(box, chunks)
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(data)
    assert no_temporary_files(box)


# --- failures -------------------------------------------------------------------------------


def path_error(op: str, path: str, err: int) -> dict:
    return {"Op": op, "Path": path, "Err": err}


Failure = namedtuple("Failure", "prepare body headers message error left")

# What /mnt/core holds before (made by `prepare`), what is sent, what the record shows, and what
# /mnt/core holds afterwards.
FAILURES = {
    "no file part": Failure(None, form(None, chunks=2, chunk=0), None, "file parse error", {}, []),
    "a text field named file": Failure(None, form(None, file="x"), None, "file parse error", {},
                                       []),
    "not a form": Failure(None, b'{"file": "x"}', {"Content-Type": "application/json"},
                          "file parse error", {}, []),
    "form cut off": Failure(None, form(b"x" * CHUNK)[:-40], None, "file parse error", {}, []),
    "unusable file name": Failure(None, form(b"x", "..", chunks=2, chunk=0), None,
                                  "file parse error", {}, []),
    "no /mnt/core": Failure(["rm", "-rf", CORE], form(b"x" * 1000), None, "no valid path found",
                            {}, None),
    "package not saved": Failure(["mkdir", "-p", PACKAGE + "/kept"], form(b"x" * CHUNK), None,
                                 "no valid path found", path_error("open", PACKAGE, errno.EISDIR),
                                 ["system.ins"]),
    "part file not opened": Failure(["mkdir", "-p", PART + "/kept"],
                                    form(b"x" * CHUNK, chunks=2, chunk=0), None,
                                    f"open {PART} error", path_error("open", PART, errno.EISDIR),
                                    ["pkg.ins.part"]),
}


@pytest.mark.parametrize("row", FAILURES.values(), ids=FAILURES.keys())
def test_failure_rows(fresh_box, row):
    box = fresh_box
    if row.prepare:
        box.exec_inside(row.prepare, check=True)
    p = post(box, row.body, row.headers or FORM_TYPE)
    assert (p["status"], p["message"], p["error"]) == (-5, row.message, row.error)
    assert listing(box, CORE) == row.left
    assert temp_files(box, "/tmp") == []


def test_a_chunk_that_cannot_be_written_removes_the_part_file(fresh_box):
    box = fresh_box
    # Room for the first chunk and the second one's temporary file, not for the second's copy.
    box.exec_inside(["mount", "-t", "tmpfs", "-o", f"size={1024 * KiB}", "tmpfs", CORE],
                    check=True)
    chunks = split(os.urandom(3 * CHUNK), CHUNK)
    assert send_chunks(box, chunks, [0])[0]["status"] == 2
    p = post(box, form(chunks[1], chunks=3, chunk=1))
    assert (p["status"], p["message"]) == (-5, f"copy {PART} error")
    assert p["error"]["Err"] == errno.ENOSPC
    assert listing(box, CORE) == []
    # The upload can begin again from chunk 0.
    post(box, form(chunks[0], chunks=3, chunk=0))
    assert box.read_file(PART) == chunks[0]
