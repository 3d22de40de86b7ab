"""The release key (/etc/base/release.pub): with it, the release information and the boot-image
reply count only with a detached Ed25519 signature of their exact bytes (fetched from their
address with ".sig" appended) and must name the SHA-256 of the package or image, which the
download checks as it streams. Without it nothing changes and no signature is asked for.

Every refused case leaves nothing installed or unpacked and the daemon serving. In the tampered
package and image cases the record's MD5 is that of the tampered bytes (MD5 collisions are cheap
to make), so only the SHA-256 can refuse them."""
import hashlib
import json
import time

import pytest

import remote as rm
from boot_image_test import (ARCHIVE, DOWNLOAD, IMAGE, IMG_PATH, IMG_URL, KEY, archive, exists,
                             image, starts)
from observe import ERROR, Since, envelope, records
from online_download_test import (PKG_PATH, PKG_URL, failed, package_bytes, release_fetched,
                                  start_download)
from remote_env import (BOOT_PATH, PACKAGE, RELEASE_PATH, install_entered, listing, md5,  # noqa: F401
                        release_reply, remote, remote_sandbox, write_inside)
from road import progress, wait_progress

KEY_FILE = "/etc/base/release.pub"
SIG = rm.SIG_SUFFIX
MiB = 1024 * 1024
OK_NULL = envelope(True, "")


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def flipped(data: bytes, at: int) -> bytes:
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


def with_key(pem: bytes):
    """A `prepare` for remote_sandbox: the key file in place before the daemon starts."""
    return lambda box: write_inside(box, KEY_FILE, pem)


def sig_requests(remote) -> list[str]:
    return [r["target"] for r in remote.requests() if r["target"].endswith(SIG)]


def pkg_requests(remote) -> list[dict]:
    return [r for r in remote.requests() if r["target"] == PKG_PATH]


def serve_signed(remote, served: bytes, record: dict | None = None, sig: bytes | None = None,
                 reply: bytes | None = None) -> bytes:
    """The package at PKG_PATH and a release record naming it (by default: the served bytes'
    MD5 and SHA-256, the daemon's request, valid for an hour), signed by the release key unless
    `sig` says otherwise (b"" for none).
    `reply` replaces the body that is served (the signature stays that of the record)."""
    remote.route(PKG_PATH, file=remote.file("system.ins", served))
    info = {"coresize": 8192, "swapsize": 2048, "fireware": PKG_URL, "md5": md5(served),
            "sha256": sha256(served), "version": "7.0.1", "request": rm.release_target(),
            "validuntil": int(time.time()) + 3600}
    info.update(record or {})
    info = {k: v for k, v in info.items() if v is not None}
    body = release_reply(info)
    remote.route(RELEASE_PATH, body=body if reply is None else reply)
    if sig is None:
        sig = remote.signature(body)
    if sig != b"":
        remote.route(RELEASE_PATH + SIG, body=sig)
    return body


# --- verification off --------------------------------------------------------------------------


def test_without_a_key_nothing_is_asked_for_or_required(daemon, remote):
    data = package_bytes(MiB + 3)
    # No sha256, request or validity in the record, and a wrong signature beside it: none of
    # them matters without a key.
    serve_signed(remote, data, record={"sha256": None, "request": None, "validuntil": None},
                 sig=b"x" * 64)
    with remote_sandbox(daemon, remote) as box:
        release_fetched(box, remote)
        assert progress(box)["status"] == 0
        start_download(box)
        box.wait_for(lambda: install_entered(box), "installation", 30)
        assert box.read_file(PACKAGE) == data
        assert sig_requests(remote) == []


# --- valid signatures --------------------------------------------------------------------------


@pytest.mark.parametrize("form", ["raw", "base64"])
def test_signed_release_information_installs_the_package(daemon, remote, form):
    data = package_bytes(3 * MiB + 1)
    # Made as a vendor makes it: scripts/sign --bind names the request and the validity.
    body = release_reply(remote.bind({"fireware": PKG_URL, "md5": md5(data),
                                      "sha256": sha256(data)}, rm.release_target(), "+7 days"))
    remote.route(PKG_PATH, file=remote.file("system.ins", data))
    remote.route(RELEASE_PATH, body=body)
    remote.route(RELEASE_PATH + SIG, body=remote.signature(body, form=form))
    with remote_sandbox(daemon, remote, prepare=with_key(remote.key())) as box:
        box.wait_for(lambda: sig_requests(remote), "signature request")
        time.sleep(0.3)
        assert progress(box)["status"] == 0
        start_download(box)
        box.wait_for(lambda: install_entered(box), "installation", 30)
        assert box.read_file(PACKAGE) == data
        # The signature is fetched from the release request's whole address with .sig appended.
        release = [r["target"] for r in remote.requests() if r["target"].startswith(RELEASE_PATH)]
        assert release[1] == release[0] + SIG and release[0].endswith("&v=zan7")
        assert len(pkg_requests(remote)) == 1


# --- refused release information -------------------------------------------------------------


RELEASE_REFUSALS = [
    ("missing signature", lambda r: serve_signed(r, b"p" * 4096, sig=b""),
     "signature: none at \"http://release.zan.example/zan7.php?"),
    ("signature by another key",
     lambda r: r.route(RELEASE_PATH + SIG,
                       body=r.signature(serve_signed(r, b"p" * 4096), name="other")),
     "signature: does not verify under the release key"),
    ("one flipped byte in the release information",
     lambda r: r.route(RELEASE_PATH, body=flipped(serve_signed(r, b"p" * 4096), 10)),
     "signature: does not verify under the release key"),
    ("truncated signature",
     lambda r: r.route(RELEASE_PATH + SIG,
                       body=r.signature(serve_signed(r, b"p" * 4096))[:63]),
     "signature: 63 bytes, neither 64 raw bytes nor their Base64"),
    ("truncated Base64 signature",
     lambda r: r.route(RELEASE_PATH + SIG,
                       body=r.signature(serve_signed(r, b"p" * 4096), form="base64")[:80]),
     "signature: 80 bytes, neither 64 raw bytes nor their Base64"),
    ("signed for another machine",
     lambda r: serve_signed(r, b"p" * 4096, record={
         "request": rm.release_target("Intel(R) Xeon(R) E-2224G CPU")}),
     "reply answers another request: /zan7.php?k="),
    ("signed for another release",
     lambda r: serve_signed(r, b"p" * 4096, record={
         "request": rm.release_target().replace("&v=zan7", "&v=zan6")}),
     "reply answers another request: /zan7.php?k="),
    ("signed with the query alone",
     lambda r: serve_signed(r, b"p" * 4096, record={
         "request": rm.release_target().split("?", 1)[1]}),
     "reply answers another request: k="),
    ("expired a minute ago",
     lambda r: serve_signed(r, b"p" * 4096, record={"validuntil": int(time.time()) - 60}),
     "reply expired at 20"),
    ("naming no request", lambda r: serve_signed(r, b"p" * 4096, record={"request": None}),
     "reply names no request"),
    ("naming no validity", lambda r: serve_signed(r, b"p" * 4096, record={"validuntil": None}),
     "reply names no validuntil"),
]


@pytest.mark.parametrize("name,setup,cause", RELEASE_REFUSALS, ids=[c[0] for c in RELEASE_REFUSALS])
def test_release_information_without_a_valid_signature_is_refused(daemon, remote, name, setup,
                                                                  cause):
    setup(remote)
    with remote_sandbox(daemon, remote, prepare=with_key(remote.key())) as box:
        p = wait_progress(box, lambda p: p["status"] == -5, "release failure")
        assert (p["message"], p["percent"]) == ("download info error", 0), name
        assert p["error"]["Cause"].startswith(cause), (name, p)
        # A download then has no information: it waits and gives up, and nothing is fetched.
        write_inside(box, "/mnt/core/old", b"stale")
        start_download(box)
        p = wait_progress(box, failed, "network error")
        assert p["message"] == "network error"
        assert pkg_requests(remote) == []
        assert listing(box, "/mnt/core") == ["old"]
        assert not install_entered(box)
        assert box.request("GET", "/ZAN/getProgress").status == 200


def test_a_key_file_that_does_not_parse_fails_closed(daemon, remote):
    remote.key()
    serve_signed(remote, b"p" * 4096)  # correctly signed, but no usable key to check it with
    offer_signed(remote, GOOD_IMAGE)
    with remote_sandbox(daemon, remote, prepare=with_key(b"-----BEGIN PUBLIC KEY-----\nAAAA\n"
                                                         b"-----END PUBLIC KEY-----\n")) as box:
        p = wait_progress(box, lambda p: p["status"] == -5, "release failure")
        assert p["message"] == "download info error"
        assert p["error"]["Cause"].startswith("release key: "), p
        key_lines = [(pri, m) for pri, m in records(box.syslog()) if "release key: " in m]
        assert len(key_lines) == 1 and key_lines[0][0] == ERROR, key_lines
        assert key_lines[0][1].endswith(f"({KEY_FILE}), every signature check fails"), key_lines
        # The boot image is refused too, before anything is downloaded.
        write_inside(box, "/usr/lib/os-release", KEY)
        since = Since(box)
        assert box.request("GET", "/ZAN/refreshBootLoader").body == OK_NULL
        box.wait_for(lambda: starts(since), "fallback start")
        logged = [m for pri, m in since.records() if pri == ERROR]
        assert len(logged) == 1 and logged[0].startswith("get bootloader data failed: release key: ")
        assert not exists(box, "/etc/zanboot/marker")
        assert [r for r in remote.requests() if r["target"] in (PKG_PATH, IMG_PATH)] == []


# --- refused packages ---------------------------------------------------------------------------


@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_a_package_with_one_flipped_byte_is_refused(daemon, remote, where):
    data = package_bytes(2 * MiB + 7)
    at = {"first": 0, "middle": len(data) // 2, "last": len(data) - 1}[where]
    tampered = flipped(data, at)
    serve_signed(remote, tampered, record={"sha256": sha256(data)})
    with remote_sandbox(daemon, remote, prepare=with_key(remote.key())) as box:
        release_fetched(box, remote)
        write_inside(box, "/mnt/target/boot/x", b"stale")
        start_download(box)
        p = wait_progress(box, failed, "download failure")
        assert (p["status"], p["message"], p["error"]) == (
            -3, "downloadZANFile error", {"Cause": "sha256 check failed"})
        assert "downloadZANFile error: sha256 check failed\n" in box.daemon_stdout()
        assert listing(box, "/mnt/core") == [] and listing(box, "/mnt/target") == []
        assert not install_entered(box)


@pytest.mark.parametrize("record,cause", [
    ({"sha256": None}, "release information names no sha256"),
    ({"sha256": "A" * 64}, "release information names no sha256"),
], ids=["missing", "upper case"])
def test_signed_information_must_name_the_package_sha256(daemon, remote, record, cause):
    serve_signed(remote, b"p" * 4096, record=record)
    with remote_sandbox(daemon, remote, prepare=with_key(remote.key())) as box:
        release_fetched(box, remote)
        write_inside(box, "/mnt/core/old", b"stale")
        start_download(box)
        p = wait_progress(box, failed, "download failure")
        assert (p["message"], p["error"]) == ("downloadZANFile error", {"Cause": cause})
        assert pkg_requests(remote) == []
        assert listing(box, "/mnt/core") == ["old"]  # refused before anything was emptied


def test_a_refused_package_falls_back_to_the_local_package(daemon, remote):
    data = package_bytes(MiB)
    serve_signed(remote, flipped(data, 100), record={"sha256": sha256(data)})
    local = b"local package"
    with remote_sandbox(daemon, remote, prepare=with_key(remote.key())) as box:
        release_fetched(box, remote)
        write_inside(box, "/mnt/bootdev/system/system.ins", local)
        start_download(box)
        p = wait_progress(box, failed, "download failure")
        assert (p["message"], p["error"]) == ("downloadZANFile error", None)
        assert box.read_file(PACKAGE) == local  # physical media stays trusted
        assert not install_entered(box)


# --- the boot image -----------------------------------------------------------------------------

GOOD_IMAGE = image(archive({"etc/zanboot/marker": b"new boot files\n"}))


def offer_signed(remote, served: bytes, reply: dict | None = None, sig: bytes | None = None,
                 body: bytes | None = None) -> bytes:
    """The image at IMG_PATH and a boot-image reply naming it (the served bytes' MD5 and
    SHA-256, the daemon's request, valid for an hour, unless `reply` says otherwise), signed by the release key unless `sig` is given
    (b"" for none). `body` replaces the reply that is served; the signature stays."""
    remote.route(IMG_PATH, body=served)
    info = {"filename": "boot.img", "hash": md5(served), "url": IMG_URL, "sha256": sha256(served),
            "request": rm.boot_target(), "validuntil": int(time.time()) + 3600}
    info.update(reply or {})
    signed = json.dumps({k: v for k, v in info.items() if v is not None}).encode()
    remote.route(BOOT_PATH, body=signed if body is None else body)
    if sig is None:
        sig = remote.signature(signed)
    if sig != b"":
        remote.route(BOOT_PATH + SIG, body=sig)
    return signed


@pytest.fixture(scope="module")
def keyed_remote(tmp_path_factory):
    with rm.Remote(tmp_path_factory.mktemp("remote")) as r:
        yield r


@pytest.fixture(scope="module")
def keyed_box(daemon, keyed_remote):
    with remote_sandbox(daemon, keyed_remote, prepare=with_key(keyed_remote.key())) as b:
        write_inside(b, "/usr/lib/os-release", KEY)
        yield b


IMAGE_REFUSALS = [
    ("missing signature", lambda r: offer_signed(r, GOOD_IMAGE, sig=b""),
     "get bootloader data failed: signature: none at \"https://bootimage.zan.example"
     "/index-zan7.0.php?k=mobile-ZAN7&architecture=x86.sig\" (status 404)"),
    ("signature by another key",
     lambda r: r.route(BOOT_PATH + SIG, body=r.signature(offer_signed(r, GOOD_IMAGE),
                                                         name="other")),
     "get bootloader data failed: signature: does not verify under the release key"),
    ("one flipped byte in the reply",
     lambda r: r.route(BOOT_PATH, body=flipped(offer_signed(r, GOOD_IMAGE), 3)),
     "get bootloader data failed: signature: does not verify under the release key"),
    ("truncated signature",
     lambda r: r.route(BOOT_PATH + SIG, body=r.signature(offer_signed(r, GOOD_IMAGE))[:32]),
     "get bootloader data failed: signature: 32 bytes, neither 64 raw bytes nor their Base64"),
    ("no sha256 in the reply", lambda r: offer_signed(r, GOOD_IMAGE, reply={"sha256": None}),
     "bootloader data parse failed: reply names no sha256"),
    ("one flipped byte in the image",
     lambda r: offer_signed(r, flipped(GOOD_IMAGE, 5),  # in the header: it would unpack
                            reply={"sha256": sha256(GOOD_IMAGE)}),
     "get bootloader file failed: bootloader sha256 check failed"),
    ("signed for another architecture",
     lambda r: offer_signed(r, GOOD_IMAGE, reply={"request": rm.boot_target(arch="arm")}),
     "bootloader data parse failed: reply answers another request: "
     "/index-zan7.0.php?k=mobile-ZAN7&architecture=arm"),
    ("signed for another release",
     lambda r: offer_signed(r, GOOD_IMAGE, reply={"request": rm.boot_target(key="mobile-ZAN6")}),
     "bootloader data parse failed: reply answers another request: "
     "/index-zan7.0.php?k=mobile-ZAN6&architecture=x86"),
    ("expired",
     lambda r: offer_signed(r, GOOD_IMAGE, reply={"validuntil": 1_700_000_000}),
     "bootloader data parse failed: reply expired at 2023-11-14T22:13:20Z"),
    ("naming no validity", lambda r: offer_signed(r, GOOD_IMAGE, reply={"validuntil": None}),
     "bootloader data parse failed: reply names no validuntil"),
]


@pytest.mark.parametrize("name,setup,want", IMAGE_REFUSALS, ids=[c[0] for c in IMAGE_REFUSALS])
def test_a_boot_image_without_a_valid_signature_is_not_unpacked(keyed_box, keyed_remote, name,
                                                                setup, want):
    keyed_remote.route(BOOT_PATH + SIG, status=404)
    setup(keyed_remote)
    since = Since(keyed_box)
    assert keyed_box.request("GET", "/ZAN/refreshBootLoader").body == OK_NULL
    keyed_box.wait_for(lambda: starts(since), "fallback start")
    logged = [m for pri, m in since.records() if pri == ERROR]
    assert logged == [want], (name, logged)
    for path in (IMAGE, ARCHIVE, DOWNLOAD):
        assert not exists(keyed_box, path), (name, path)
    assert not exists(keyed_box, "/etc/zanboot/marker")


def test_a_signed_boot_image_is_unpacked_and_restarts_the_daemon(daemon, remote):
    offer_signed(remote, GOOD_IMAGE)
    body = release_reply({})
    remote.route(RELEASE_PATH, body=body)
    remote.route(RELEASE_PATH + SIG, body=remote.signature(body))
    with remote_sandbox(daemon, remote, prepare=with_key(remote.key())) as box:
        write_inside(box, "/usr/lib/os-release", KEY)
        box.wait_for(lambda: len([x for x in box.syslog() if ": Route " in x]) == 18, "routes")
        with pytest.raises(Exception):
            box.request("GET", "/ZAN/refreshBootLoader")  # the process image is replaced
        box.wait_for(lambda: len([x for x in box.syslog() if ": Route " in x]) >= 36,
                     "route lines of the new start", 30)
        box.wait_for(lambda: box.listening(80), "port 80", 30)
        assert box.read_file("/etc/zanboot/marker") == b"new boot files\n"
        assert box.read_file(IMAGE) == GOOD_IMAGE
        assert BOOT_PATH + "?k=mobile-ZAN7&architecture=x86" + SIG in sig_requests(remote)
