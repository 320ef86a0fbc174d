"""The amplitude precision of the route's state-vector runs: "double" (complex128, the default)
or "single" (complex64: half the memory and traffic, rounding of about 1e-7 per gate). Set per
run (``KxsimBackend(precision=...)``, ``run(..., precision=...)``, ``statevector(...,
precision=...)``); every state-vector filter the run makes takes it at its reset."""
from __future__ import annotations

from contextlib import contextmanager
from contextvars import ContextVar

from kxsim import _engine
from kxsim.qiskit.common import KxsimError

PRECISIONS = ("double", "single")
_current: ContextVar[str] = ContextVar("kxsim_precision", default="double")


def check(precision, method, remote=None) -> str:
    """The precision, refused with a KxsimError where it is unknown or the method has no such form."""
    if not isinstance(precision, str) or precision not in PRECISIONS:
        raise KxsimError(f"precision must be 'double' or 'single', not {precision!r}")
    if precision == "single":
        if method not in ("auto", "statevector"):
            raise KxsimError(f"precision='single' is a form of the statevector method only, not of {method!r}")
        if remote is not None:
            raise KxsimError("precision='single' runs on the local state vector only, not through remote")
    return precision


def current() -> str:
    return _current.get()


@contextmanager
def using(precision: str):
    token = _current.set(precision)
    try:
        yield
    finally:
        _current.reset(token)


def apply(handle: int, method: str) -> None:
    """Gives a new local filter the run's precision (state-vector filters only)."""
    if method == "statevector" and _current.get() == "single":
        _engine.set_precision(handle, "single")
