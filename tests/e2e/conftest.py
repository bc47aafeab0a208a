import os

import pytest

from lab import ADAPTER, Lab, SIM


@pytest.fixture
def lab(tmp_path, request):
    if os.geteuid() != 0:
        pytest.fail("the end-to-end lab needs root to create network namespaces")
    if not ADAPTER.exists() or not SIM.exists():
        pytest.fail(f"build first: {ADAPTER} and {SIM} are needed")
    lab = Lab(tmp_path).up()
    yield lab
    failed = getattr(request.node, "rep_call", None)
    if failed is not None and failed.failed:
        for p in lab.procs:
            print(f"--- {p.log_path.name}\n{p.log_path.read_text(errors='replace')[-6000:]}")
    lab.down()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)
