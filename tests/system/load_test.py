"""A chunked upload and the installation after it while 200 pollers ask for the progress record
and 1,000 idle keep-alive connections stay open (tests/system/load.py says what is judged).

ZAN_LOAD_BYTES sets the size of the package's large file (bytes, or with K, M or G for binary
units): 256M by default, which takes about 20 s in the ThreadSanitizer build (whose daemon then
holds 2 GiB for its 1,200 threads); bench/run load makes the same run with 2G."""
import os
import re

import pytest

from load import NOFILE, faults, load_machine, run, summary, write_package
from observe import checked_sandbox

UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
DEFAULT_BYTES = "256M"


def load_bytes() -> int:
    text = os.environ.get("ZAN_LOAD_BYTES", DEFAULT_BYTES).strip()
    m = re.fullmatch(r"(\d+)([KMG]?)", text, re.I)
    if not m:
        pytest.fail(f"ZAN_LOAD_BYTES={text!r}: a number of bytes, optionally with K, M or G",
                    pytrace=False)
    return int(m.group(1)) * UNITS[m.group(2).upper()]


@pytest.fixture
def package(tmp_path):
    p = write_package(tmp_path, load_bytes())
    yield p
    p.path.unlink()  # pytest keeps its last temporary directories; not a package this size


def test_an_upload_and_its_installation_under_load(daemon, package):
    with checked_sandbox(load_machine(), daemon, nofile=(NOFILE, NOFILE)) as box:
        report = run(box, package)
    print(summary(report))
    assert faults(report) == []
