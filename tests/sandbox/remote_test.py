"""The remote test servers joined to a sandbox (remote.py), proved with the stand-in daemon:
plain HTTP and HTTPS against the sandbox's trust store, the refused CA and host name, and that
the host's network namespace stays untouched. Needs root."""
import base64
import json
import os
import subprocess

import pytest

import machine
import remote as rm
from sandbox import Sandbox
from sandbox_test import STANDIN, sh

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces need root")


@pytest.fixture(scope="module")
def remote(tmp_path_factory):
    with rm.Remote(tmp_path_factory.mktemp("remote")) as r:
        yield r


@pytest.fixture(scope="module")
def box(remote):
    host_links = _links()
    with Sandbox(remote.machine(machine.three_sata()), STANDIN, before_daemon=remote.attach) as b:
        yield b
    assert _links() == host_links


def _links():
    out = subprocess.run(["ip", "-j", "link"], check=True, capture_output=True).stdout
    return sorted(link["ifname"] for link in json.loads(out))


def curl(box, *args):
    out, err, status = sh(box, "curl -sS -o /dev/stdout -w ' %{http_code}' " + " ".join(args))
    return out, err, status


def test_plain_and_verified_https(remote, box):
    remote.route("/a", body=b"plain")
    assert curl(box, f"http://{rm.RELEASE_HOST}/a")[0] == "plain 200"
    assert curl(box, f"https://{rm.BOOT_HOST}/a")[0] == "plain 200"
    assert curl(box, f"http://{rm.PACKAGE_HOST}/missing")[0] == "404 page not found\n 404"


@pytest.mark.parametrize("url,error", [
    (f"https://{rm.PACKAGE_HOST}:{rm.WRONG_CA_PORT}/a", "certificate"),
    (f"https://{rm.OTHER_NAME}/a", "no alternative certificate subject name matches"),
])
def test_wrong_ca_and_wrong_name_are_refused(remote, box, url, error):
    remote.route("/a", body=b"plain")
    out, err, status = curl(box, url)
    assert status != 0 and error in err, err


def test_only_the_sandbox_trusts_the_test_ca(remote, box):
    ca = (remote.dir / "ca.pem").read_bytes()
    assert box.read_file(rm.TRUST_BUNDLE) == ca
    out, _, _ = sh(box, f"ls {rm.TRUST_STORE_DIR}")
    assert sorted(out.split())[-1] == "ca-certificates.crt" and len(out.split()) == 2  # and its hash
    assert ca not in open(rm.TRUST_BUNDLE, "rb").read()


def test_requests_are_recorded_and_answers_held(remote, box):
    data = bytes(range(256)) * 1024
    remote.route("/big", file=remote.file("big", data), length=False, hold_at=1000, hold="h")
    before = len(remote.requests())
    p = subprocess.Popen(["nsenter", "-t", str(box.init_pid), "-n", "--", "curl", "-s",
                          "-A", "Agent/1", f"http://{rm.REMOTE_ADDR}/big?x=1"],
                         stdout=subprocess.PIPE)
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            p.wait(0.5)
    finally:
        remote.release("h")
    assert p.communicate(timeout=30)[0] == data
    req = remote.requests()[before]
    assert req["target"] == "/big?x=1" and ["User-Agent", "Agent/1"] in req["headers"]


@pytest.mark.parametrize("form", ["raw", "base64"])
def test_signatures_beside_a_reply_with_a_query(remote, box, form):
    body = b"signed release information\n"
    remote.route("/info.php", body=body)
    remote.route("/info.php" + rm.SIG_SUFFIX, body=remote.signature(body, form=form))
    sig, _, status = sh(box, f"curl -sS 'http://{rm.RELEASE_HOST}/info.php?k=a%20b&v=zan7.sig' "
                             "| base64 -w0")
    assert status == 0
    raw = base64.b64decode(sig)
    if form == "base64":
        raw = base64.b64decode(raw)
    assert len(raw) == 64
    # The signature verifies under the public key with openssl, and not under another key.
    for name, ok in (("release", True), ("other", False)):
        pub, data, s = (remote.file(n, c) for n, c in
                        (("pub", remote.key(name)), ("data", body), ("data.sig", raw)))
        r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin",
                            "-in", data, "-sigfile", s], capture_output=True)
        assert (r.returncode == 0) == ok, r
