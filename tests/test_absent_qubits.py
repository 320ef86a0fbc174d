"""Qubits beyond the register, alike on every back end: such a qubit reads as 0, so a control that
needs it at 1 is never met and one that needs it at 0 always is; a gate on it does nothing, and a
read of it stores 0 in its flag."""
import pytest

import _lib_kx_sim as kx
from helpers import flags, run
from kxsim.records import mask, rec

TYPES = ["StreamQPU", "StreamSparseQPU", "StreamBitQPU", "StreamCliffordQPU"]
A = 40        # beyond the 3-qubit register, inside the bit back end's first word

# (case, records before the read of qubits 0 and A, qubit 0's value then, back ends that refuse one of the gates)
CASES = [
    ("positive control", [rec("x", target_mask=1, condition_mask=mask(A))], 0, ()),
    ("negated control", [rec("x", target_mask=1, condition_mask=mask(A), negated_condition_mask=mask(A))], 1, ()),
    ("positive control beside a met one",
     [rec("x", target_mask=2), rec("x", target_mask=1, condition_mask=mask(1, A))], 0, ()),
    ("negated control beside a met one",
     [rec("x", target_mask=2), rec("x", target_mask=1, condition_mask=mask(1, A), negated_condition_mask=mask(A))],
     1, ()),
    ("target beside a register qubit", [rec("x", target_mask=mask(0, A))], 1, ()),
    ("swap with a register qubit", [rec("x", target_mask=1), rec("swap", target_mask=mask(0, A))], 1, ()),
    ("controlled Z on an absent target",
     [rec("had", target_mask=1), rec("z", target_mask=mask(A), condition_mask=1), rec("had", target_mask=1)],
     0, ("StreamBitQPU",)),
    ("Z between a qubit and an absent one needed at 1",
     [rec("had", target_mask=1), rec("z", condition_mask=mask(0, A)), rec("had", target_mask=1)],
     0, ("StreamBitQPU",)),
    ("Z between a qubit and an absent one needed at 0",
     [rec("had", target_mask=1), rec("z", condition_mask=mask(0, A), negated_condition_mask=mask(A)),
      rec("had", target_mask=1)], 1, ("StreamBitQPU",)),
    ("S on an absent target beside a control",
     [rec("had", target_mask=1), rec("s", target_mask=mask(A), condition_mask=1),
      rec("s", target_mask=mask(A), condition_mask=1), rec("had", target_mask=1)],
     0, ("StreamBitQPU", "StreamCliffordQPU")),
    ("Pauli rotation with an absent control needed at 1",
     [rec("ppr", angle=90.0, target_mask=1, result_flag=mask(A))], 0, ("StreamBitQPU", "StreamCliffordQPU")),
    ("Pauli rotation with an absent control needed at 0",
     [rec("ppr", angle=90.0, target_mask=1, result_flag=mask(A), negated_condition_mask=mask(A))],
     1, ("StreamBitQPU", "StreamCliffordQPU")),
]
RUNS = [pytest.param(t, records, value, id=f"{t}-{case}")
        for case, records, value, refused in CASES for t in TYPES if t not in refused]


@pytest.mark.parametrize("type_name, records, value", RUNS)
def test_a_qubit_beyond_the_register_reads_as_zero(make_filter, type_name, records, value):
    h = make_filter(type_name)
    kx.random_seed(h, 5)
    # Flags 2 and 3 hold 1 beforehand, so that a read that leaves a flag alone shows.
    run(h, rec("reset", target_mask=3), rec("x", target_mask=0b111), rec("read", target_mask=0b111, result_flag=2),
        rec("x", target_mask=0b111))
    assert flags(h, 2, 2) == [1, 1]
    run(h, *records, rec("read", target_mask=mask(0, A), result_flag=2))
    assert flags(h, 2, 2) == [value, 0]


@pytest.mark.parametrize("type_name", TYPES)
def test_a_read_of_absent_qubits_only_stores_zeros(make_filter, type_name):
    h = make_filter(type_name)
    run(h, rec("reset", target_mask=3), rec("x", target_mask=0b11), rec("read", target_mask=0b11, result_flag=2))
    run(h, rec("read", target_mask=mask(A, A + 1), result_flag=2))
    assert flags(h, 2, 2) == [0, 0]


@pytest.mark.parametrize("type_name", TYPES)
def test_a_write_stores_zero_for_an_absent_qubit_and_sets_the_others(make_filter, type_name):
    h = make_filter(type_name)
    run(h, rec("reset", target_mask=3), rec("x", target_mask=0b11), rec("read", target_mask=0b11, result_flag=2))
    # Qubit 0 keeps its 1 (the bit back end's flags hold the values after a write, the others'
    # those found before it); qubit A reads as 0 whatever value it is given.
    run(h, rec("write", target_mask=mask(0, A), condition_mask=mask(0, A), result_flag=2),
        rec("read", target_mask=0b111, result_flag=4))
    assert flags(h, 2, 5) == [1, 0, 1, 1, 0]
