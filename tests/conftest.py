"""Shared fixtures: the engine module and filters that are deleted when a test ends.

Under the test command (tools/run_tests.sh sets KX_REQUIRE_ALL=1) every back end, package and
build part a test needs has been installed and built, so a test that skips has lost one of them:
the skip is reported as a failure instead. A test whose skip no installation can avoid (a
processor feature, a limit of the sanitizer run) says so with @pytest.mark.may_skip.

Tests marked slow (the slow set: building and installing the wheel) run only when asked for,
with `--slow` or KX_SLOW=1; that skip is the caller's choice, so KX_REQUIRE_ALL=1 leaves it a skip.
"""
import os

import pytest

import _lib_kx_sim as kx

REQUIRE_ALL = os.environ.get("KX_REQUIRE_ALL") == "1"


_stderr_copy = None


def pytest_addoption(parser):
    parser.addoption("--slow", action="store_true", help="also run the tests marked slow (as KX_SLOW=1 does)")


def slow_set_wanted(config):
    return config.getoption("--slow") or os.environ.get("KX_SLOW") == "1"


def pytest_collection_modifyitems(config, items):
    if slow_set_wanted(config):
        return
    skip = pytest.mark.skip(reason="in the slow set: runs with --slow or KX_SLOW=1")
    for item in items:
        if item.get_closest_marker("slow") is not None:
            item.add_marker(skip)


def pytest_configure(config):
    global _stderr_copy
    config.addinivalue_line("markers", "may_skip: a skip no installation can avoid, allowed under KX_REQUIRE_ALL=1")
    # Taken before any test captures standard error, so that a watchdog that ends the process
    # still gets its report to the terminal.
    _stderr_copy = os.dup(2)


def stderr_fileno():
    """The process's standard error as it was before pytest captured it."""
    return _stderr_copy


def _fail_instead_of_skip(report):
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    report.outcome = "failed"
    report.longrepr = (f"{reason}\n(the test command installs and builds everything the tests need, so this "
                       "skip hides a missing part; KX_REQUIRE_ALL=0 allows it)")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    left_out_slow = item.get_closest_marker("slow") is not None and not slow_set_wanted(item.config)
    if (REQUIRE_ALL and report.skipped and not hasattr(report, "wasxfail")
            and item.get_closest_marker("may_skip") is None and not left_out_slow):
        _fail_instead_of_skip(report)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    report = outcome.get_result()
    if REQUIRE_ALL and report.skipped:   # a module that skips as a whole (importorskip at its top)
        _fail_instead_of_skip(report)


def sanitizer():
    """"address" or "thread" when this process runs under that sanitizer's runtime, else None."""
    with open("/proc/self/maps") as maps:
        text = maps.read()
    for library, mode in (("libasan", "address"), ("libtsan", "thread")):
        if library in text:
            return mode
    return None


def known_types():
    """Back-end type names the engine knows in this build."""
    names = []
    for name in ("StreamQPU", "StreamSparseQPU", "StreamBitQPU", "StreamCliffordQPU", "StreamConnect"):
        try:
            handle = kx.new_native_filter(name)
        except RuntimeError:
            continue
        kx.delete_native_filter(handle)
        names.append(name)
    return names


@pytest.fixture
def make_filter():
    """make_filter(type_name) -> handle; every filter made is deleted after the test."""
    made = []

    def make(type_name):
        try:
            handle = kx.new_native_filter(type_name)
        except RuntimeError as error:
            if "Unknown Filter type" in str(error):
                pytest.skip(f"{type_name} is not built")
            raise
        made.append(handle)
        return handle

    yield make
    for handle in made:
        try:
            kx.delete_native_filter(handle)
        except RuntimeError:
            pass

