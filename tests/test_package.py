"""The Python package around the engine: the record builders, the opcode table, the version."""
import importlib.metadata

import pytest

import _lib_kx_sim as kx
import kxsim
from kxsim import records


def test_the_version_is_the_installed_distributions():
    assert kxsim.__version__ == importlib.metadata.version("kxsim")


@pytest.mark.parametrize("name", sorted(records.OPCODES))
def test_every_named_opcode_is_known_to_the_engine(make_filter, name):
    # The package's table is copied from the engine's at build time; the engine must know every
    # name in it, whatever it then thinks of the record's fields.
    handle = make_filter("StreamSparseQPU")
    ops = records.batch(records.rec("reset", target_mask=2), records.rec(name))
    try:
        kx.put_instructions(handle, ops, len(ops))
    except RuntimeError as error:
        assert "Unknown opcode" not in str(error)
