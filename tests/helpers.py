"""Small helpers shared by the end-to-end tests."""
import _lib_kx_sim as kx
from kxsim.records import batch


def run(handle, *records):
    """Pushes records (or record arrays) as one batch."""
    ops = batch(*records)
    kx.put_instructions(handle, ops, len(ops))


def flags(handle, first, count):
    """Read flags first .. first+count-1 as a list of bits."""
    value = kx.fetch_read_result(handle, first, count)
    return [(value >> i) & 1 for i in range(count)]

