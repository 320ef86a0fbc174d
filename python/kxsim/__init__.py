"""kxsim: tools around the native engine ``_lib_kx_sim`` (record format, demo, executor, benchmarks)."""
from kxsim.records import RECORD_DTYPE, batch, mask, rec  # noqa: F401

__version__ = "0.1.0"
