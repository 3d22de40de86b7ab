"""The package upload (/ZAN/uploadPackage) over HTTP: a whole package laid out for /disk/install,
a chunked upload that ends in an installation, chunks placed by their index whatever order they
arrive in and however many are in flight, the last chunk sent again after its answer was lost,
every failure row as /ZAN/getProgress shows it, and a client that leaves in the middle of a
chunk. Uploads are taken only while /mnt/core is a mount point (the core array's, or a tmpfs
here)."""
import errno
import os
import random
import threading
import time
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from disk_road_test import MACHINE, package, select_sda
from machine import Machine, Rule
from observe import Since, checked_sandbox, envelope
from package import file_md5, write_system_package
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
# A whole package beyond 256 KiB is streamed into a temporary file in /mnt/core, a smaller one
# stays in memory; a chunk is written straight into its place in the part file.
CHUNK = 400 * KiB
CORE_SIZE = 256 * MiB  # the tmpfs that stands in for the core array
NOT_MOUNTED = "no core array mounted on /mnt/core: prepare the disks first"
ANOTHER = "upload refused: another upload is in progress"


def form(data: bytes | None, filename: str = "pkg.ins", file_first: bool = False,
         **fields) -> bytes:
    """A browser's multipart body: the text fields, then the file part (none for None); or the
    file part first, as few clients send it."""
    text = b"".join((f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{key}\"\r\n\r\n"
                     f"{value}\r\n").encode() for key, value in fields.items())
    part = b""
    if data is not None:
        part = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
                f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                ).encode() + data + b"\r\n"
    return (part + text if file_first else text + part) + f"--{BOUNDARY}--\r\n".encode()


def post(box, body: bytes, headers=None, refused: str | None = None) -> dict:
    """Sends one upload request, which answers success, or the refusal `refused` for what it did
    not keep; the progress record after it."""
    r = box.request("POST", ROUTE, body, headers or FORM_TYPE)
    assert (r.status, r.body) == (200, envelope(refused is None, refused or ""))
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


def mount_core(box, size: int = CORE_SIZE) -> None:
    """A tmpfs on /mnt/core, where /disk/initDisk mounts the core array, unless one is there."""
    if box.exec_inside(["mountpoint", "-q", CORE]).returncode != 0:
        box.limit_core(size)


@pytest.fixture
def core_box(fresh_box):
    """A sandbox of its own whose /mnt/core is mounted."""
    mount_core(fresh_box)
    return fresh_box


# --- whole file -----------------------------------------------------------------------------


@pytest.mark.parametrize("size", [1000, 3 * MiB], ids=["in memory", "streamed"])
@pytest.mark.parametrize("fields", [{}, {"chunks": "0", "chunk": "7"}, {"chunks": "two"},
                                    {"chunks": ""}], ids=["no fields", "0", "not a number",
                                                          "empty"])
def test_a_whole_package_is_laid_out_and_not_installed(box, size, fields):
    mount_core(box)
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


def test_ten_chunks_report_the_percentages_and_the_last_one_starts_the_installation(core_box):
    box = core_box
    data = os.urandom(10 * 64 * KiB)
    seen = send_chunks(box, split(data, 64 * KiB))
    assert [p["percent"] for p in seen[:9]] == [20, 23, 26, 30, 33, 36, 40, 43, 46]
    assert all(p["status"] == 2 for p in seen[:9])
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(data)
    assert box.read_file(PART) is None


def test_a_single_chunk_installs_at_once_and_a_chunk_past_the_count_ends_the_upload(core_box):
    box = core_box
    assert post(box, form(os.urandom(CHUNK), chunks=3, chunk=0))["percent"] == 20
    p = post(box, form(os.urandom(CHUNK), chunks=3, chunk=5), refused=f"copy {PART} error")
    assert (p["status"], p["message"]) == (-5, f"copy {PART} error")
    assert p["error"] == {}
    assert listing(box, CORE) == [] and phase(box) != b"InstallZAN"
    data = os.urandom(CHUNK)
    post(box, form(data, chunks=1, chunk=0))
    wait_install_failed_at_extraction(box)
    assert box.read_file(PACKAGE) == data


@pytest.mark.parametrize("again", [2, 4], ids=["middle", "before the last"])
def test_a_chunk_sent_again_replaces_its_first_copy(core_box, again):
    box = core_box
    data = os.urandom(6 * CHUNK - 1234)
    chunks = split(data, CHUNK)
    order = [0, 1, 2, 3, 4, 5]
    order.insert(again + 1, again)
    seen = send_chunks(box, chunks, order)
    assert seen[again + 1] == seen[again]  # the same report as the first copy's
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(data)


def test_chunk_0_sent_again_while_its_upload_is_in_progress_is_refused(core_box):
    """It may as well be another tab beginning another file of the same name and size: it
    changes nothing, and the upload in progress goes on."""
    box = core_box
    data = os.urandom(3 * CHUNK)
    chunks = split(data, CHUNK)
    before = send_chunks(box, chunks, [0])[0]
    assert post(box, form(os.urandom(CHUNK), chunks=3, chunk=0), refused=ANOTHER) == before
    assert box.read_file(PART) == chunks[0]
    send_chunks(box, chunks, [1, 2])
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(data)


@pytest.mark.parametrize("file_first", [False, True], ids=["numbers first", "file first"])
def test_chunks_are_placed_by_index_and_a_gap_installs_nothing(core_box, file_first):
    box = core_box
    data = os.urandom(4 * CHUNK - 999)
    chunks = split(data, CHUNK)
    for i in (0, 3, 2):
        assert post(box, form(chunks[i], file_first=file_first, chunks=4, chunk=i))["status"] == 2
    # The package is made before the answer to the chunk that completes it: not yet.
    assert box.read_file(PACKAGE) is None and listing(box, CORE) == ["pkg.ins.part"]
    post(box, form(chunks[1], file_first=file_first, chunks=4, chunk=1))
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(data)
    assert no_temporary_files(box)


def test_a_client_that_leaves_mid_chunk_leaves_nothing_and_the_upload_goes_on(core_box):
    box = core_box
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
    send_chunks(box, chunks, [2, 3, 4])
    wait_install_failed_at_extraction(box)
    assert md5(box.read_file(PACKAGE)) == md5(data)
    assert no_temporary_files(box)


# --- failures -------------------------------------------------------------------------------


def path_error(op: str, path: str, err: int) -> dict:
    return {"Op": op, "Path": path, "Err": err}


Failure = namedtuple("Failure", "mount prepare body headers message error left")

# Whether /mnt/core is mounted, what it holds before (made by `prepare`), what is sent, what the
# record shows, and what /mnt/core holds afterwards.
FAILURES = {
    "no file part": Failure(True, None, form(None, chunks=2, chunk=0), None, "file parse error",
                            {}, []),
    "a text field named file": Failure(True, None, form(None, file="x"), None,
                                       "file parse error", {}, []),
    "not a form": Failure(True, None, b'{"file": "x"}', {"Content-Type": "application/json"},
                          "file parse error", {}, []),
    "form cut off": Failure(True, None, form(b"x" * CHUNK)[:-40], None, "file parse error", {},
                            []),
    "no /mnt/core": Failure(False, ["rm", "-rf", CORE], form(b"x" * 1000), None,
                            "no valid path found", {}, None),
    "package not saved": Failure(True, ["mkdir", "-p", PACKAGE + "/kept"], form(b"x" * CHUNK),
                                 None, "no valid path found",
                                 path_error("open", PACKAGE, errno.EISDIR), ["system.ins"]),
    "part file not opened": Failure(True, ["mkdir", "-p", PART + "/kept"],
                                    form(b"x" * CHUNK, chunks=2, chunk=0), None,
                                    f"open {PART} error", path_error("open", PART, errno.EISDIR),
                                    ["pkg.ins.part"]),
}
# /mnt/core not mounted: the installer's RAM root, hidden later by the core array's mount.
for _name, _body in {"whole, streamed": form(b"x" * CHUNK), "whole, in memory": form(b"x"),
                     "chunk": form(b"x" * CHUNK, chunks=2, chunk=0),
                     "chunk, file first": form(b"x" * CHUNK, file_first=True, chunks=2,
                                               chunk=0)}.items():
    FAILURES[f"core not mounted, {_name}"] = Failure(False, ["mkdir", "-p", CORE], _body, None,
                                                     NOT_MOUNTED, {}, [])
# Names whose part file would be a dot file that emptying /mnt/core misses, or none at all.
for _name in (".hidden", "..", "..\\..\\windows\\evil", "/", "dir/", "a/.x"):
    FAILURES[f"file name {_name}"] = Failure(True, None, form(b"x" * CHUNK, _name, chunks=2,
                                                              chunk=0), None,
                                             "file parse error", {}, [])


@pytest.mark.parametrize("row", FAILURES.values(), ids=FAILURES.keys())
def test_failure_rows(fresh_box, row):
    box = fresh_box
    if row.mount:
        mount_core(box)
    if row.prepare:
        box.exec_inside(row.prepare, check=True)
    before = progress(box)["status"]
    p = post(box, row.body, row.headers or FORM_TYPE, refused=row.message)
    assert (p["status"], p["message"], p["error"]) == (-5, row.message, row.error), before
    assert listing(box, CORE) == row.left
    assert temp_files(box, "/tmp") == []


def test_a_chunk_that_cannot_be_written_removes_the_part_file(fresh_box):
    box = fresh_box
    # Room for the first chunk, not for the second one beside it, which is longer than the
    # first one says the chunks are.
    mount_core(box, 600 * KiB)
    chunks = [os.urandom(100 * KiB), os.urandom(700 * KiB), os.urandom(100 * KiB)]
    assert send_chunks(box, chunks, [0])[0]["status"] == 2
    p = post(box, form(chunks[1], chunks=3, chunk=1), refused=f"copy {PART} error")
    assert (p["status"], p["message"]) == (-5, f"copy {PART} error")
    assert p["error"]["Err"] == errno.ENOSPC
    assert listing(box, CORE) == []
    # The upload can begin again from chunk 0.
    post(box, form(chunks[0], chunks=3, chunk=0))
    assert box.read_file(PART) == chunks[0]


# --- a link planted by a package --------------------------------------------------------------

PAGE = "/www/installDaemon/dist/index.html"


def test_a_link_in_the_part_files_place_is_never_written_through(core_box):
    box = core_box
    page = box.request("GET", "/").body
    # What an installed package's tree could leave in /mnt/core: a link named as a part file.
    box.exec_inside(["ln", "-s", PAGE, f"{CORE}/evil.part"], check=True)
    # Refused once it has waited for a chunk 0 that never comes.
    p = post(box, form(b"appended" * 1000, "evil", chunks=2, chunk=1),
             refused=f"open {CORE}/evil.part error")
    assert (p["status"], p["message"]) == (-5, f"open {CORE}/evil.part error")
    assert p["error"] == path_error("open", f"{CORE}/evil.part", errno.ELOOP)
    assert box.exec_inside(["readlink", f"{CORE}/evil.part"]).stdout.strip() == PAGE.encode()
    assert box.request("GET", "/").body == page
    assert phase(box) != b"InstallZAN"


# --- a real package, as browser libraries send it -----------------------------------------------


def real_package(work: Path, payload: int) -> tuple[bytes, dict[str, str]]:
    """A system package with `payload` random bytes more, and the digest of each of its files."""
    path = work / "system.ins"
    digests = write_system_package(path, payload)
    return path.read_bytes(), digests


def installed_as_sent(box, digests: dict[str, str]) -> None:
    """Status 6, every file of the package installed with its digest, nothing of the upload left."""
    p = wait_progress(box, lambda p: p["status"] in (6, -1, -2), "the installation's end", 60)
    assert (p["status"], p["percent"], p["error"]) == (6, 100, None), p
    core = box.fs("/dev/md9")
    for path, digest in sorted(digests.items()):
        if path:
            assert file_md5(core / path) == digest, path
    assert box.read_file(PACKAGE) is None
    assert not [n for n in listing(box, CORE) if n.endswith(".part")]
    assert no_temporary_files(box)


def test_three_chunks_in_flight_in_shuffled_order_install_the_package_sent(daemon, tmp_path):
    with checked_sandbox(MACHINE, daemon) as box:
        select_sda(box)
        assert box.request("GET", "/disk/initDisk").body == envelope(True, "", True)
        data, digests = real_package(tmp_path, 5 * MiB)
        chunks = split(data, MiB)
        assert len(chunks) == 6
        # Three at a time as the library sends them, each window in a shuffled order, chunk 0
        # last of the first one so that chunks 1 and 2 arrive before it.
        windows = [[2, 1, 0]] + [random.sample(range(at, min(at + 3, len(chunks))),
                                               min(3, len(chunks) - at))
                                 for at in range(3, len(chunks), 3)]
        answers = []
        lock = threading.Lock()

        def send(i, delay):
            time.sleep(delay)
            r = box.request("POST", ROUTE, form(chunks[i], "system.ins", chunks=len(chunks),
                                                 chunk=i), FORM_TYPE)
            with lock:
                answers.append((i, r.status, r.body))

        with ThreadPoolExecutor(3) as pool:
            for window in windows:
                list(pool.map(send, window, [0.1 * n for n in range(len(window))]))
                p = progress(box)
                assert p["status"] in (2, 3, 4, 5, 6), p
        assert sorted(answers) == [(i, 200, envelope(True, "")) for i in range(len(chunks))]
        installed_as_sent(box, digests)


def test_the_last_chunk_sent_again_after_its_answer_was_lost_changes_nothing(daemon, tmp_path):
    # tar is held, so that the resend arrives while the installation extracts the package.
    held = Machine(disks=MACHINE.disks, journal_shell=True,
                   tools={"tar": (Rule(hold="tar", action="real"),)})
    with checked_sandbox(held, daemon) as box:
        select_sda(box)
        assert box.request("GET", "/disk/initDisk").body == envelope(True, "", True)
        data, digests = real_package(tmp_path, 3 * MiB)
        chunks = split(data, MiB)
        last = form(chunks[-1], "system.ins", chunks=len(chunks), chunk=len(chunks) - 1)
        send_chunks(box, chunks, filename="system.ins")
        running = wait_progress(box, lambda p: (p["status"], p["percent"]) == (3, 60),
                                "the package's extraction", 30)
        # The answer to the last chunk never came back: the browser sends it again, once while
        # the installation runs and once after it ended. Neither changes the record.
        assert post(box, last) == running
        box.release("tar")
        installed_as_sent(box, digests)
        assert post(box, last) == {"status": 6, "percent": 100, "message": "", "error": None}
        installed_as_sent(box, digests)
        assert [a for a in box.calls("tar") if PACKAGE in a] == [  # one installation
            ["-xf", PACKAGE, "-C", CORE, "--no-same-owner"]]
