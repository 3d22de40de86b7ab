"""How the tests are spread over pytest-xdist's workers (scripts/test runs them with
--dist loadgroup): the tests of a module stay on one worker, where its module-scoped sandbox is
made once, unless the module says SPREAD = True: each of its tests makes a sandbox of its own,
so its tests go to whichever worker is free, and no one long module bounds the wall time."""
import pytest


# Before xdist's own hook, which reads the marks to name each test's group.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    for item in items:
        module = item.module
        if module is not None and not getattr(module, "SPREAD", False):
            item.add_marker(pytest.mark.xdist_group(module.__name__))
