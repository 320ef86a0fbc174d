"""kxsim: tools around the native engine ``_lib_kx_sim`` (record format, demo, executor, benchmarks).

The engine itself is the module ``_lib_kx_sim``; this package builds its instruction records::

    import _lib_kx_sim as kx
    from kxsim import batch, mask, rec
    h = kx.new_native_filter("StreamBitQPU")
    ops = batch(rec("reset", target_mask=2), rec("x", target_mask=mask(1)),
                rec("read", target_mask=mask(0, 1), result_flag=2))
    kx.put_instructions(h, ops, len(ops))
    kx.fetch_read_result(h, 2, 2)      # 0b10

Submodules: records (the record dtype, opcodes and builders), server (``python -m kxsim serve``),
executor (runs that server as a child process), demo, benchrunner (``python -m kxsim bench``),
qiskit (the Qiskit route), and _engine, the engine's second module, which hands the package's own
layers engine state as arrays (the tableau, the read-flag words) for the handles of ``_lib_kx_sim``.
"""
from importlib.metadata import PackageNotFoundError, version

from kxsim.records import RECORD_DTYPE, batch, mask, rec

__all__ = ["RECORD_DTYPE", "batch", "mask", "rec", "__version__"]

try:
    __version__ = version("kxsim")   # the one version number is the project's, in pyproject.toml
except PackageNotFoundError:         # imported from a source tree that was never installed
    __version__ = "0+unknown"
