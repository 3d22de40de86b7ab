"""JSON routes under bodies built to hurt: a body nested far deeper than any record is answered
as any body that cannot be decoded, and the daemon keeps serving."""
import pytest

from observe import Since

LEVELS = 70_000  # far beyond the bound; 5,000 already overflowed a thread's stack under asan
ROUTES = ["/disk/setForceCoreSize", "/disk/selectDisk", "/disk/checkDiskHealthy"]


def nested(levels):
    return '{"a":' + "[" * levels + "]" * levels + ',"b":1}'


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("body", [nested(LEVELS), '{"a":' + "[" * LEVELS, '[{"a":' * LEVELS],
                         ids=["closed", "unclosed", "objects"])
def test_deep_body_is_an_undecodable_body(box, route, body):
    undecodable = box.request("POST", route, "{", {"Content-Type": "application/json"})
    assert undecodable.json()["code"] is False
    since = Since(box)
    r = box.request("POST", route, body, {"Content-Type": "application/json"})
    assert (r.status, r.body) == (undecodable.status, undecodable.body)
    assert since.calls() == []  # no tool ran for it
    assert box.daemon_exit() is None
    assert box.request("GET", "/ZAN/getProgress").status == 200
