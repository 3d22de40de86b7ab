"""What a system test sees of the daemon: the envelope of its answers, its syslog lines as
(priority, message) records, what it did from a given moment on, and sanitizer reports."""
from __future__ import annotations

import contextlib
import json
import re

import pytest

from sandbox import Sandbox

# <priority>Mmm dd hh:mm:ss host tag[pid]: message
SYSLOG_LINE = re.compile(r"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (\S+) "
                         r"ZANInstallDaemon\[(\d+)\]: (.*)\n", re.S)
ERROR, WARNING, INFO = 11, 12, 14  # user facility
# The daemon never exits on its own, so a sanitizer build's reports only show in its stderr.
SANITIZER_REPORT = re.compile(r"^(==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|"
                              r".*: runtime error: )", re.M)


@contextlib.contextmanager
def checked_sandbox(m, daemon, **sandbox_args):
    """A started sandbox that fails its user when the daemon printed a sanitizer report."""
    with Sandbox(m, daemon, **sandbox_args) as b:
        yield b
        stderr = b.daemon_stderr()
    if SANITIZER_REPORT.search(stderr):
        pytest.fail("the daemon reported:\n" + stderr, pytrace=False)


def envelope(code, msg, data=None) -> bytes:
    return (json.dumps({"code": code, "msg": msg, "data": data}, separators=(",", ":"))
            + "\n").encode()


def disk_status(name, serial, capacity, path, need=0, detected=0, status=0) -> dict:
    """A disk record with the keys in the daemon's order."""
    return {"name": name, "serial": serial, "capacity": str(capacity), "path": path,
            "needPartition": need, "detectedCoreSize": detected, "status": status}


def records(lines: list[str]) -> list[tuple[int, str]]:
    out = []
    for line in lines:
        m = SYSLOG_LINE.fullmatch(line)
        assert m, f"not a syslog line of the daemon: {line!r}"
        out.append((int(m.group(1)), m.group(4)))
    return out


class Since:
    """The fake tools' calls and the syslog records from the moment this is made."""

    def __init__(self, box):
        self.box = box
        self._calls = len(box.journal())
        self._lines = len(box.syslog())

    def journal(self) -> list[dict]:
        return self.box.journal()[self._calls:]

    def calls(self) -> list[tuple[str, list[str]]]:
        return [(e["tool"], e["argv"]) for e in self.journal()]

    def records(self) -> list[tuple[int, str]]:
        return records(self.box.syslog()[self._lines:])
