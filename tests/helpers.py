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



def chi2_bound(dof):
    """Critical chi-square value for a false-alarm probability of about 1e-6 (Wilson-Hilferty)."""
    dof = max(dof, 1)
    z = 4.75
    return dof * (1 - 2 / (9 * dof) + z * (2 / (9 * dof)) ** 0.5) ** 3


def assert_counts_follow(counts, probabilities):
    """Pearson's test of outcome counts against exact probabilities (dicts keyed by outcome)."""
    shots = sum(counts.values())
    support = {k: p for k, p in probabilities.items() if p > 1e-12}
    assert set(counts) <= set(support), f"outcomes of probability 0: {set(counts) - set(support)}"
    stat = sum((counts.get(k, 0) - shots * p) ** 2 / (shots * p) for k, p in support.items())
    assert stat < chi2_bound(len(support) - 1), (stat, counts, probabilities)
