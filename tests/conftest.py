"""Shared fixtures: the engine module and filters that are deleted when a test ends."""
import pytest

import _lib_kx_sim as kx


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

