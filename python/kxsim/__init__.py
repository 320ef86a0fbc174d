"""kxsim: tools around the native engine ``_lib_kx_sim`` (record format, demo, executor, benchmarks)."""
from importlib.metadata import PackageNotFoundError, version

from kxsim.records import RECORD_DTYPE, batch, mask, rec  # noqa: F401

try:
    __version__ = version("kxsim")   # the one version number is the project's, in pyproject.toml
except PackageNotFoundError:         # imported from a source tree that was never installed
    __version__ = "0+unknown"
