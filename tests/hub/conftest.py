import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from rig import KEEP, RUN, Rig  # noqa: E402


@pytest.fixture(scope="session")
def rig():
    """One VM for the whole run: a boot under emulation takes a minute or two. The tests run in
    file order and each leaves the adapter running and connected for the next."""
    if os.geteuid() != 0:
        pytest.fail("the hub rig needs root (namespaces, a tap device)")
    if not (RUN / "disk.img").exists():
        pytest.fail(f"no disk at {RUN}: run scripts/hub-vm check")
    rig = Rig()
    try:
        rig.up()
        rig.wait_running()
    except BaseException:
        rig.dump()
        rig.down()
        raise
    yield rig
    if KEEP:
        rig.detach()
    else:
        rig.down()


@pytest.fixture(autouse=True)
def logs_on_failure(request):
    yield
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed and "rig" in request.fixturenames:
        request.getfixturevalue("rig").dump()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)
