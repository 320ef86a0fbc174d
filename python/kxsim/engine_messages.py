"""The engine's texts for its user ("Connected ok.", the connection errors) in Python's logging.

The engine prints them on the process's standard output or error. Inside ``routed()`` they go to
the logger "kxsim.engine" instead, at INFO level (the failures among them also come back as the
call's error text, which kxsim raises): a library call or ``kxsim run --json`` then keeps the
caller's output clean. Outside it, and on other threads, the engine prints as before, so a script
of its own that calls the module directly sees what it always saw.
"""
from __future__ import annotations

import contextlib
import logging
import threading
from typing import Iterator

from kxsim import _engine

logger = logging.getLogger("kxsim.engine")
_routing = threading.local()


def _deliver(stream: str, text: str) -> bool:
    # Called by the engine on the thread that makes the call.
    if not getattr(_routing, "depth", 0):
        return False
    logger.info("%s", text, extra={"engine_stream": stream})
    return True


@contextlib.contextmanager
def routed() -> Iterator[None]:
    """The engine's texts on this thread go to the "kxsim.engine" logger for the length of the block."""
    _routing.depth = getattr(_routing, "depth", 0) + 1
    try:
        yield
    finally:
        _routing.depth -= 1


_engine._message_handler = _deliver
