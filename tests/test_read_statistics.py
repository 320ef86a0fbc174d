"""Seeded reads of a multi-qubit state follow its exact outcome probabilities (Pearson's test).

A read of several qubits is one draw against the cumulative probabilities of the terms; read qubit
by qubit, or measured as Z products, it is a chain of draws, each against the probability left
after the one before. A draw
that leans to one side (uniform on [0.5, 1) instead of [0, 1), say) moves the counts far past the
bound, while a correct draw passes it for all but about one seed in a million.
"""
import pytest

import _lib_kx_sim as kx
from helpers import assert_counts_follow, run
from kxsim.records import batch, rec
from reference import Reference

N = 3
SHOTS = 3000
FIRST_FLAG = 10
# Uneven, entangled probabilities: every one of the eight outcomes between about 2% and 30%.
PREPARATION = [
    rec("ry", target_mask=0b001, angle=70.0),
    rec("ry", target_mask=0b010, angle=130.0),
    rec("x", target_mask=0b100, condition_mask=0b001),
    rec("ry", target_mask=0b100, angle=50.0, condition_mask=0b010),
    rec("ry", target_mask=0b100, angle=100.0),
    rec("ry", target_mask=0b001, angle=40.0, condition_mask=0b100),
]
READS = {
    "one read of all qubits": [rec("read", target_mask=(1 << N) - 1, result_flag=FIRST_FLAG)],
    "qubit by qubit": [rec("read", target_mask=1 << q, result_flag=FIRST_FLAG + q) for q in range(N)],
    # a measured Z product gives outcome 1 for eigenvalue -1, which is the qubit's value 1
    "Z measurements": [rec("ppm", condition_mask=1 << q, angle=1.0, result_flag=FIRST_FLAG + q) for q in range(N)],
}


def exact_probabilities():
    reference = Reference(N)
    for r in batch(*PREPARATION):
        reference.apply(r)
    return {index: float(abs(a) ** 2) for index, a in enumerate(reference.psi)}


@pytest.mark.parametrize("form", READS)
@pytest.mark.parametrize("type_name", ["StreamQPU", "StreamSparseQPU"])
@pytest.mark.parametrize("seed", [1, 2])
def test_seeded_reads_follow_the_exact_probabilities(make_filter, type_name, form, seed):
    probabilities = exact_probabilities()
    assert min(probabilities.values()) > 0.01
    handle = make_filter(type_name)
    kx.random_seed(handle, seed)
    shot = batch(rec("reset", target_mask=N), *PREPARATION, *READS[form])
    counts = {}
    for _ in range(SHOTS):
        run(handle, shot)
        outcome = kx.fetch_read_result(handle, FIRST_FLAG, N)
        counts[outcome] = counts.get(outcome, 0) + 1
    assert_counts_follow(counts, probabilities)

