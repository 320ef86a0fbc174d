"""End-to-end tests of the full state-vector back end "StreamQPU" through the module."""
import gc
import math
import os
import random
import subprocess
import sys
import weakref

import numpy as np
import pytest

import _lib_kx_sim as kx
from conftest import sanitizer
from helpers import flags, run
from kxsim.records import FREE_CHECK_BIT, batch, mask, rec
from reference import Reference, bits, popcount

S = 0.7071067811865475
NOT_PRESENT = (
    "Error: Simulated state vector data is requested, but not present. To fix this:\n"
    "        (1) Make sure qc.reset() has been called.\n"
    "        (2) Make sure a '>>state-vector-sim>>' or other filter has been added to the pipeline.\n"
    "              for example: qc = QPU();\n"
    "                    ...or: QPU(filters=['>>state-vector-sim>>', '>>buffer>>'], add_default_filters=False)")


def ram_message(n, size, limit):
    return (f"RAM size for {n} qubits requires {size} GB, which exceeds qc.reset(max_ram_size_gb) limit of "
            f"{limit} GB.\nTo fix this, either increase max_ram_size_gb using qc.reset(), reduce the number of "
            "qubits,\nor remove the >>state-vector-sim>>/>>qpu>> filter (possibly replace it with >>bit-sim>> "
            "if applicable)\n")


# Block geometries as (num_block_qubits, max_num_threads, async) for setup_sim_params.
GEOMETRIES = {
    "one_block": (0, 0, 1),                  # automatic: small registers get one block, no worker
    "one_block_threaded": (30, 0, 1),        # one block of the whole register with its worker
    "small_blocks_threaded": (2, 0, 1),      # many 4-amplitude blocks, one worker each
    "blocks_threads_off": (3, 1, 1),         # max_num_threads 1 turns the workers off
    "blocks_async_off": (1, 0, 0),
}


def params(handle, block_qubits=0, ram_gb=0, threads=0, randomized=0, async_=1, verbose=0):
    kx.setup_sim_params(handle, block_qubits, ram_gb, threads, randomized, 0, async_, verbose)


@pytest.fixture
def sv(make_filter):
    """sv(n, geometry="one_block", **params) -> a StreamQPU handle reset to n qubits."""

    def make(n, geometry="one_block", **extra):
        handle = make_filter("StreamQPU")
        nbq, threads, async_ = GEOMETRIES[geometry]
        params(handle, nbq, threads=threads, async_=async_, **extra)
        run(handle, rec("reset", target_mask=n))
        return handle

    return make


def state(handle, n):
    out = np.zeros(1 << n, dtype=np.complex128)
    kx.pull_state(handle, out)
    return out


def basis(n, index):
    v = np.zeros(1 << n, dtype=np.complex128)
    v[index] = 1
    return v


def events(handle):
    out = []
    while (event := kx.get_next_event(handle)) is not None:
        out.append(event)
    return out


# ------------------------------------------------------------------------------------------------
# Random circuits against the dense reference

ONE_QUBIT = ["x", "y", "had", "rootx", "rootx_inv", "rooty", "rooty_inv", "rx", "ry", "rz",
             "lelbow", "relbow"]
DIAGONAL = ["z", "phase", "t", "s", "t_inv", "s_inv"]


def random_qubits(rng, pool, low, high):
    k = rng.randint(low, min(high, len(pool)))
    return rng.sample(pool, k)


def random_gate(rng, n):
    """One gate record with random targets, controls and anti-controls (controls never overlap
    the qubits a pair gate acts on)."""
    qubits = list(range(n))
    condition = rng.choice([0, 0, 0, 0, 1, -1])
    kind = rng.choice(ONE_QUBIT + DIAGONAL + ["swap", "ppr", "ppr"])
    angle = rng.choice([0.0, rng.uniform(-400, 400), rng.uniform(-400, 400), 90.0, 180.0])
    if kind == "swap":
        pair = random_qubits(rng, qubits, 2, 3)
        rest = [q for q in qubits if q not in pair]
        controls = random_qubits(rng, rest, 0, 2)
        anti = [q for q in controls if rng.random() < 0.5]
        return rec("swap", target_mask=mask(*pair), condition_mask=mask(*controls),
                   negated_condition_mask=mask(*anti), classical_condition=condition)
    if kind == "ppr":
        x = mask(*random_qubits(rng, qubits, 0, 3))
        z = mask(*random_qubits(rng, qubits, 0, 3))
        if (x | z) == 0:
            z = 1 << rng.randrange(n)
        rest = [q for q in qubits if not ((x | z) >> q) & 1]
        controls = random_qubits(rng, rest, 0, 2)
        anti = [q for q in controls if rng.random() < 0.5]
        return rec("ppr", angle=angle, target_mask=x, condition_mask=z, result_flag=mask(*controls),
                   negated_condition_mask=mask(*anti), classical_condition=condition)
    targets = random_qubits(rng, qubits, 1, 3)
    rest = [q for q in qubits if q not in targets]
    controls = random_qubits(rng, rest, 0, 3)
    anti = [q for q in controls if rng.random() < 0.5]
    if kind in DIAGONAL:
        # Diagonal gates may name no target (the lowest control becomes it) and may anti-control
        # a target.
        if controls and rng.random() < 0.2:
            targets = []
        if targets and rng.random() < 0.2:
            anti.append(rng.choice(targets))
    return rec(kind, angle=angle, target_mask=mask(*targets), condition_mask=mask(*controls),
               negated_condition_mask=mask(*anti), classical_condition=condition)


def scrambled_start(rng, n):
    """A layer that leaves every amplitude nonzero, so no gate meets an all-zero shortcut only."""
    return [rec("ry", target_mask=1 << q, angle=rng.uniform(20, 160)) for q in range(n)] + \
           [rec("rz", target_mask=1 << q, angle=rng.uniform(20, 160)) for q in range(n)]


@pytest.mark.parametrize("geometry", GEOMETRIES)
@pytest.mark.parametrize("seed", range(6))
def test_random_circuits_match_the_reference(sv, geometry, seed):
    rng = random.Random(seed)
    n = 6 if seed % 2 else 7
    handle = sv(n, geometry)
    ref = Reference(n)
    # Even seeds start from |0...0>, where many blocks are all zero; odd seeds from a dense state.
    program = (scrambled_start(rng, n) if seed % 2 else []) + [random_gate(rng, n) for _ in range(60)]
    for r in program:
        ref.apply(r)
    run(handle, *program)
    np.testing.assert_allclose(state(handle, n), ref.psi, rtol=0, atol=1e-10)


@pytest.mark.parametrize("seed", range(2))
def test_random_circuits_on_automatic_blocks_of_the_smallest_size(sv, seed):
    """13 qubits: the automatic geometry gives two blocks of 2^12 amplitudes with workers, so the
    kernels run their long-run paths and qubit 12 selects the block."""
    rng = random.Random(50 + seed)
    n = 13
    handle = sv(n)
    ref = Reference(n)
    program = scrambled_start(rng, n) + [random_gate(rng, n) for _ in range(80)]
    for r in program:
        ref.apply(r)
    run(handle, *program)
    np.testing.assert_allclose(state(handle, n), ref.psi, rtol=0, atol=1e-10)


# 17 qubits in blocks larger than a cache tile (2^14 amplitudes), so that runs of in-block gates
# are applied tile by tile, with controls inside and above the tile; as (num_block_qubits,
# max_num_threads, async).
LARGE_GEOMETRIES = {
    "automatic": (0, 0, 1),
    "one_block_threaded": (17, 0, 1),
    "blocks_of_2^16": (16, 0, 1),
    "blocks_of_2^15": (15, 0, 1),
    "small_blocks": (9, 0, 1),
    "one_thread": (0, 1, 1),
}


@pytest.mark.parametrize("geometry", LARGE_GEOMETRIES)
def test_a_long_random_run_in_one_batch_equals_gate_by_gate_to_the_last_bit(make_filter, geometry):
    """One batch hands the blocks runs of gates (applied tile by tile where they are in-block);
    one record per call finishes every gate before the next. Both, on every geometry, give the
    bits of gate-by-gate application on one block without workers."""
    n = 17
    rng = random.Random(1701)
    program = scrambled_start(rng, n) + [random_gate(rng, n) for _ in range(400)]

    def final_state(geometry_params, one_by_one):
        handle = make_filter("StreamQPU")
        nbq, threads, async_ = geometry_params
        params(handle, nbq, threads=threads, async_=async_)
        run(handle, rec("reset", target_mask=n))
        if one_by_one:
            for r in program:
                run(handle, r)
        else:
            run(handle, *program)
        return state(handle, n).view(np.uint64)

    reference = final_state((n, 1, 0), True)
    for one_by_one in (False, True):
        np.testing.assert_array_equal(final_state(LARGE_GEOMETRIES[geometry], one_by_one), reference)


@pytest.mark.parametrize("n", [6, 15])
def test_seeded_runs_draw_in_the_same_order_on_every_geometry_and_thread_count(make_filter, n):
    """A randomized reset draws block after block in index order, and measurements draw on the
    caller's thread: the same seed gives the same state and outcomes whatever the blocks and
    threads."""
    results = []
    for nbq, threads, async_ in [(0, 0, 1), (0, 1, 1), (2, 0, 1), (3, 2, 1), (n - 1, 0, 0)]:
        handle = make_filter("StreamQPU")
        params(handle, nbq, threads=threads, randomized=1, async_=async_)
        kx.random_seed(handle, 99)
        run(handle, rec("reset", target_mask=n), rec("read", target_mask=0b101, result_flag=1))
        results.append((state(handle, n), flags(handle, 1, 2)))
    for amplitudes, outcome in results[1:]:
        # Normalising sums block by block, so the geometries may differ in the last bits.
        np.testing.assert_allclose(amplitudes, results[0][0], rtol=0, atol=1e-12)
        assert outcome == results[0][1]


@pytest.mark.parametrize("geometry", ["one_block", "small_blocks_threaded", "blocks_threads_off"])
@pytest.mark.parametrize("seed", range(4))
def test_measurements_match_the_reference(sv, geometry, seed):
    """Reads and Pauli measurements in random circuits: the engine's outcome must have positive
    probability in the reference, and the collapsed states must agree."""
    rng = random.Random(100 + seed)
    n = 6
    handle = sv(n, geometry)
    kx.random_seed(handle, seed)
    ref = Reference(n)
    for step in range(40):
        r = random_gate(rng, n)
        run(handle, r)
        ref.apply(r)
        if step % 5 != 4:
            continue
        flag = 10
        if rng.random() < 0.5:
            measured = mask(*random_qubits(rng, list(range(n)), 1, 3))
            m = rec("read", target_mask=measured, result_flag=flag)
            run(handle, m)
            found = flags(handle, flag, popcount(measured))
            outcome = sum(bit << q for bit, q in zip(found, bits(measured)))
        else:
            x = mask(*random_qubits(rng, list(range(n)), 0, 2))
            z = mask(*random_qubits(rng, list(range(n)), 0, 2)) or 1
            sign = rng.choice([1.0, -1.0])
            m = rec("ppm", angle=sign, target_mask=x, condition_mask=z, result_flag=flag)
            run(handle, m)
            outcome = flags(handle, flag, 1)[0]
        assert ref.apply(m, outcome) > 1e-12
        np.testing.assert_allclose(state(handle, n), ref.psi, rtol=0, atol=1e-9)
    for _ in range(5):
        value, measured = rng.randrange(1 << n), rng.randrange(1, 1 << n)
        assert kx.peek_read_probability(handle, value, measured, 0.0) == pytest.approx(
            ref.probability(value, measured), abs=1e-12)
        x, z = rng.randrange(1 << n), rng.randrange(1 << n)
        assert kx.pps(handle, x, z) == pytest.approx(ref.pps(x, z), abs=1e-12)


# ------------------------------------------------------------------------------------------------
# Exact arithmetic


@pytest.mark.parametrize("geometry", GEOMETRIES)
@pytest.mark.parametrize("qubit", [0, 2, 4])
def test_hadamard_is_exact_to_the_last_bit(sv, geometry, qubit):
    n = 5
    handle = sv(n, geometry)
    run(handle, rec("had", target_mask=1 << qubit))
    once = state(handle, n)
    assert once[0] == complex(S, 0) and once[1 << qubit] == complex(S, 0)
    run(handle, rec("had", target_mask=1 << qubit))
    twice = state(handle, n)
    assert twice[0] == 0.9999999999999998 and twice[1 << qubit] == 0
    assert np.count_nonzero(twice) == 1


def test_t_gate_is_the_45_degree_phase(sv):
    a, b = sv(3), sv(3)
    prep = [rec("had", target_mask=0b111)]
    run(a, *prep, rec("t", target_mask=0b101))
    run(b, *prep, rec("phase", angle=45.0, target_mask=0b101))
    assert state(a, 3).tobytes() == state(b, 3).tobytes()


@pytest.mark.parametrize("name", ["rx", "ry", "rz"])
def test_zero_angle_rotations_leave_the_state_bit_for_bit(sv, name):
    handle = sv(4)
    run(handle, *scrambled_start(random.Random(3), 4))
    before = state(handle, 4).tobytes()
    run(handle, rec(name, angle=0.0, target_mask=0b1111))
    assert state(handle, 4).tobytes() == before


# ------------------------------------------------------------------------------------------------
# Gates: block-selecting qubits, diagonal forms, swap, conditions


def test_x_on_a_block_selecting_qubit_moves_the_state_between_blocks(sv):
    n = 6
    handle = sv(n, "small_blocks_threaded")  # qubits 2..5 select blocks
    run(handle, rec("had", target_mask=0b01), rec("x", target_mask=1 << 4))
    expect = np.zeros(1 << n, dtype=complex)
    expect[[16, 17]] = S
    assert np.array_equal(state(handle, n), expect)


def test_bell_pair_and_anti_controlled_cnot(sv):
    handle = sv(3)
    run(handle, rec("had", target_mask=0b1), rec("x", target_mask=0b10, condition_mask=0b1))
    assert np.flatnonzero(state(handle, 3)).tolist() == [0, 3]
    other = sv(3)
    run(other, rec("had", target_mask=0b1),
        rec("x", target_mask=0b10, condition_mask=0b1, negated_condition_mask=0b1))
    assert np.flatnonzero(state(other, 3)).tolist() == [1, 2]


def test_diagonal_gates(sv):
    n = 3
    handle = sv(n)
    run(handle, rec("had", target_mask=0b111))
    plus = state(handle, n)
    run(handle, rec("phase", angle=180.0, target_mask=0b010))
    signs = np.array([-1 if (i >> 1) & 1 else 1 for i in range(8)])
    assert np.array_equal(state(handle, n), plus * signs)
    run(handle, rec("phase", angle=90.0, target_mask=0, condition_mask=0b101))
    after = state(handle, n)
    assert after[5] == pytest.approx(1j * plus[5] * signs[5]) and after[7] == pytest.approx(1j * plus[7] * signs[7])
    assert np.array_equal(after[[0, 1, 2, 3, 4, 6]], (plus * signs)[[0, 1, 2, 3, 4, 6]])
    # Nothing to act on: no change at all.
    run(handle, rec("z", target_mask=0, condition_mask=0), rec("phase", angle=33.0))
    assert np.array_equal(state(handle, n), after)


@pytest.mark.parametrize("geometry", ["one_block", "small_blocks_threaded"])
def test_anti_control_on_one_phase_target_removes_the_other_targets_phase(sv, geometry):
    """The result must not depend on whether the targets are in-block or block-selecting."""
    n = 6
    handle = sv(n, geometry)
    run(handle, rec("had", target_mask=0b111111),
        rec("phase", angle=90.0, target_mask=mask(1, 4), negated_condition_mask=mask(1)))
    got = state(handle, n)
    ref = Reference(n)
    ref.psi[:] = 1 / 8
    ref.phase(90.0, mask(1, 4), 0, mask(1))
    np.testing.assert_allclose(got, ref.psi, atol=1e-15)
    # Only qubit 1's phase, where qubit 1 is 0, remains.
    assert np.count_nonzero(np.abs(got - 1 / 8) > 1e-12) == 32


def test_swap_and_its_degenerate_forms(sv):
    handle = sv(4)
    run(handle, rec("x", target_mask=0b0001), rec("swap", target_mask=0b1001))
    assert np.array_equal(state(handle, 4), basis(4, 0b1000))
    run(handle, rec("swap", target_mask=0b0100), rec("swap", target_mask=0b1000, condition_mask=0b10))
    assert np.array_equal(state(handle, 4), basis(4, 0b1000))


@pytest.mark.parametrize("condition, flag_word, applied", [
    (0, False, True), (1, True, True), (-1, True, False), (7, True, False), (-7, True, True),
    (-7, False, False),  # a flag in a word never allocated reads 0 whatever its sign
])
def test_classical_conditions_gate_every_operation(sv, condition, flag_word, applied):
    handle = sv(3)
    if flag_word:
        run(handle, rec("read", target_mask=0b1, result_flag=8))  # flag 8 := 0, word 0 allocated
    ops = [rec("had", target_mask=1, classical_condition=condition),
           rec("x", target_mask=0b100, classical_condition=condition),
           rec("ppr", angle=90.0, target_mask=0b10, classical_condition=condition),
           rec("read", target_mask=0b100, result_flag=20, classical_condition=condition)]
    run(handle, *ops)
    got = state(handle, 3)
    if applied:
        assert np.allclose(np.abs(got[[6, 7]]), S) and flags(handle, 20, 1) == [1]
    else:
        assert np.array_equal(got, basis(3, 0)) and flags(handle, 20, 1) == [0]


# ------------------------------------------------------------------------------------------------
# Pauli products


def test_pauli_rotation_edge_values(sv):
    handle = sv(2)
    run(handle, rec("ppr", angle=90.0, target_mask=0b10))
    got = state(handle, 2)
    assert got[2] == pytest.approx(-1j) and abs(got[0]) < 1e-16
    other = sv(2)
    run(other, rec("had", target_mask=0b1), rec("ppr", angle=45.0, condition_mask=0b1))
    got = state(other, 2)
    assert got[0] == pytest.approx(S * np.exp(-1j * math.pi / 4)) and got[1] == pytest.approx(S * np.exp(1j * math.pi / 4))


def test_pps_values(sv):
    handle = sv(3)
    assert kx.pps(handle, 0, 0b1) == 1.0 and kx.pps(handle, 0, 0) == 0.0
    run(handle, rec("had", target_mask=0b1))
    assert kx.pps(handle, 0, 0b1) == pytest.approx(0.5) and kx.pps(handle, 0b1, 0) == pytest.approx(1.0)


@pytest.mark.parametrize("angle, inverted", [(1.0, False), (-1.0, True), (-0.5, False), (float("nan"), False)])
def test_ppm_sign_comes_from_the_truncated_angle(sv, angle, inverted):
    handle = sv(2)
    run(handle, rec("x", target_mask=0b1), rec("ppm", angle=angle, condition_mask=0b1, result_flag=5))
    # Z on a qubit that is 1 measures -1 (outcome 1); the sign only changes what is stored.
    assert flags(handle, 5, 1) == [0 if inverted else 1]
    assert np.array_equal(state(handle, 2), basis(2, 1))


@pytest.mark.parametrize("seed", range(3))
def test_ppm_projects_and_normalises(sv, seed):
    handle = sv(2)
    kx.random_seed(handle, seed)
    run(handle, rec("had", target_mask=0b1), rec("ppm", angle=1.0, condition_mask=0b1, result_flag=3))
    outcome = flags(handle, 3, 1)[0]
    assert np.allclose(state(handle, 2), basis(2, outcome))


def test_ppm_of_the_identity_keeps_the_state(sv):
    handle = sv(2)
    run(handle, rec("had", target_mask=0b1))
    before = state(handle, 2)
    run(handle, rec("ppm", angle=1.0, result_flag=3), rec("ppm", angle=-1.0, result_flag=4))
    assert flags(handle, 3, 2) == [0, 1]
    assert np.array_equal(state(handle, 2), before)


def pcp_group(members, condition=0):
    n = len(members)
    return [rec("pcp", angle=float(1000 * n + i), target_mask=x, condition_mask=z, classical_condition=condition)
            for i, (x, z) in enumerate(members)]


def same_up_to_global_phase(a, b, atol=1e-10):
    k = np.argmax(np.abs(b))
    phase = a[k] / b[k]
    return abs(abs(phase) - 1) < atol and np.allclose(a, phase * b, atol=atol)


@pytest.mark.parametrize("geometry", ["one_block", "small_blocks_threaded"])
@pytest.mark.parametrize("members", [
    [(0, 0b01), (0, 0b10)],                 # controlled Z
    [(0b100, 0)],                           # one product: X on qubit 2
    [(0b011, 0), (0, 0b1100), (0b10000, 0b10000)],
    [(0, 0b01), (0, 0b11)],                 # overlapping members: Z0 and Z0 Z1
    [(0b11, 0b11), (0b11, 0)],              # Y0 Y1 with X0 X1 (their product is -Z0 Z1)
])
def test_pauli_controlled_phase_flips_the_joint_minus_one_eigenspace(sv, geometry, members):
    n = 5
    rng = random.Random(7)
    handle = sv(n, geometry)
    start = scrambled_start(rng, n)
    ref = Reference(n)
    for r in start:
        ref.apply(r)
    run(handle, *start, *pcp_group(members))
    ref.pcp_phase(members)
    assert same_up_to_global_phase(state(handle, n), ref.psi)


def test_pcp_refuses_anticommuting_members_and_incomplete_groups(sv):
    handle = sv(2)
    with pytest.raises(RuntimeError, match=r"^Error: qc.pcp\(\) masks do not commute.$"):
        run(handle, *pcp_group([(0b1, 0), (0, 0b1)]))
    with pytest.raises(RuntimeError, match="pcp"):
        run(handle, rec("pcp", angle=3002.0, condition_mask=0b1))
    assert np.array_equal(state(handle, 2), basis(2, 0))


# ------------------------------------------------------------------------------------------------
# Measurement and state access


def test_read_is_random_but_seeded(sv):
    outcomes = []
    for seed in range(40):
        handle = sv(3)
        kx.random_seed(handle, seed)
        run(handle, rec("had", target_mask=1), rec("read", target_mask=1, result_flag=2))
        outcomes.append(flags(handle, 2, 1)[0])
        assert np.array_equal(state(handle, 3), basis(3, outcomes[-1]))
        again = sv(3)
        kx.random_seed(again, seed)
        run(again, rec("had", target_mask=1), rec("read", target_mask=1, result_flag=2))
        assert flags(again, 2, 1)[0] == outcomes[-1]
    assert 10 <= sum(outcomes) <= 30


def test_read_flags_follow_the_mask_bits_and_references(sv):
    handle = sv(4)
    run(handle, rec("x", target_mask=0b1010), rec("read", target_mask=0b1110, result_flag=2),
        rec("read", target_mask=0b1010, result_flag=-6))
    assert flags(handle, 2, 3) == [1, 0, 1]
    assert flags(handle, 6, 2) == [0, 0]  # inverted outcomes 1, 1
    assert kx.fetch_read_result(handle, -6, 2) == 0b11


def test_read_of_an_all_zero_state_reports_all_ones(sv):
    handle = sv(3)
    with pytest.raises(RuntimeError, match=r"^Error: qc.postselect\(\) no nonzero terms match desired value.$"):
        kx.postselect(handle, 1, 1)
    assert not np.any(state(handle, 3))
    run(handle, rec("read", target_mask=0b101, result_flag=2))
    assert flags(handle, 2, 2) == [1, 1]


def test_write_forces_values(sv):
    handle = sv(4)
    run(handle, rec("had", target_mask=0b1111), rec("write", target_mask=0b0110, condition_mask=0b0100))
    got = state(handle, 4)
    assert all(((i >> 1) & 0b11) == 0b10 for i in np.flatnonzero(got))
    assert np.sum(np.abs(got) ** 2) == pytest.approx(1)
    run(handle, rec("write", target_mask=0b1111, condition_mask=0b1001))
    assert np.array_equal(state(handle, 4), basis(4, 0b1001))


def test_postselect_keeps_the_matching_branch(sv):
    handle = sv(2)
    run(handle, rec("had", target_mask=1), rec("x", target_mask=2, condition_mask=1))
    kx.postselect(handle, 0b11, 0b01)
    assert np.allclose(state(handle, 2), basis(2, 3))
    with pytest.raises(RuntimeError, match="must specify at least one qubit to postselect"):
        kx.postselect(handle, 0, 0)
    with pytest.raises(RuntimeError, match="must specify at least one qubit to measure"):
        kx.peek_read_probability(handle, 0, 0, 0.0)


def test_peek_read_probability_threshold_stops_early(sv):
    handle = sv(2)
    run(handle, rec("ry", angle=60.0, target_mask=1))  # P(q0 = 0) = 0.75
    assert kx.peek_read_probability(handle, 0, 0b1, 0.0) == pytest.approx(0.75)
    assert kx.peek_read_probability(handle, 1, 0b1, 0.0) == pytest.approx(0.25)
    # Qubit 1 is 0 everywhere: the full sum is 1, but with a threshold the sum stops at the first
    # amplitude that reaches it.
    assert kx.peek_read_probability(handle, 0, 0b10, 0.0) == pytest.approx(1.0)
    assert kx.peek_read_probability(handle, 0, 0b10, 0.5) == pytest.approx(0.75)


def test_biggest_terms(sv):
    handle = sv(2)
    run(handle, rec("x", target_mask=0b10))
    idx = np.full(4, 99, dtype=np.uint64)
    amp = np.full(4, 5, dtype=np.complex128)
    kx.peek_n_biggest_terms(handle, 4, idx, amp)
    assert idx.tolist() == [2, 0, 0, 0] and amp.tolist() == [1, 0, 0, 0]


@pytest.mark.parametrize("geometry", ["one_block", "blocks_async_off"])
def test_biggest_terms_keep_the_earlier_index_on_ties_across_blocks(sv, geometry):
    handle = sv(2, geometry)  # blocks_async_off: two blocks of two amplitudes
    kx.push_state(handle, np.sqrt(np.array([0.1, 0.4, 0.4, 0.1], dtype=np.complex128)), 0)
    idx = np.zeros(3, dtype=np.uint64)
    amp = np.zeros(3, dtype=np.complex128)
    kx.peek_n_biggest_terms(handle, 3, idx, amp)
    assert idx.tolist() == [1, 2, 0]
    assert np.array_equal(amp, np.sqrt(np.array([0.4, 0.4, 0.1], dtype=np.complex128)))


def test_peek_value(sv):
    handle = sv(3)
    run(handle, rec("had", target_mask=0b100))
    out = np.zeros(1, dtype=np.complex128)
    kx.peek_value(handle, 4, out)
    assert out[0] == S
    with pytest.raises(RuntimeError, match="outside the register"):
        kx.peek_value(handle, 8, out)


def test_pull_state_specific_and_the_entanglement_text(sv):
    handle = sv(2)
    run(handle, rec("had", target_mask=0b1))
    out = np.zeros(2, dtype=np.complex128)
    assert kx.pull_state_specific(handle, out, 0b1) == ""
    assert np.array_equal(out, [S, S])
    bell = sv(2)
    run(bell, rec("had", target_mask=0b1), rec("x", target_mask=0b10, condition_mask=0b1))
    assert kx.pull_state_specific(bell, out, 0b10) == " entangled with the overall state of the circuit."
    assert np.count_nonzero(out) == 1 and abs(out).max() == S


def test_push_state(sv):
    n = 4
    handle = sv(n, "small_blocks_threaded")
    kx.push_state(handle, np.zeros(1 << n, dtype=np.complex128), 0)
    assert not np.any(state(handle, n))
    source = np.arange(1, 17, dtype=np.complex128) / np.sqrt(np.sum(np.arange(1, 17) ** 2))
    kx.push_state(handle, source, 0)
    assert np.array_equal(state(handle, n), source)
    # A sub-state replaces qubits 1..2 and keeps the rest: old state of the others times src.
    other = sv(n)
    run(other, rec("x", target_mask=0b1001))
    sub = np.array([0.5, 0.5j, -0.5, 0.5], dtype=np.complex128)
    kx.push_state(other, sub, 0b0110)
    expect = np.zeros(16, dtype=complex)
    for j in range(4):
        expect[0b1001 | (j << 1)] = sub[j]
    assert np.array_equal(state(other, n), expect)


def test_check_state(sv):
    handle = sv(2)
    run(handle, rec("had", target_mask=1))
    expect = np.array([S, S, 0, 0], dtype=np.complex128)
    assert kx.check_state(handle, expect, 0.0, 0) == 1
    assert kx.check_state(handle, expect + 1e-9, 1e-10, 0) == 0
    assert kx.check_state(handle, expect + 1e-9, 1e-8, 0) == 1


def test_set_random_and_normalize(sv):
    handle = sv(5, "blocks_threads_off")
    kx.random_seed(handle, 3)
    kx.set_random(handle)
    first = state(handle, 5)
    assert np.sum(np.abs(first) ** 2) == pytest.approx(1) and np.count_nonzero(first) == 32
    kx.random_seed(handle, 3)
    kx.set_random(handle)
    assert np.array_equal(state(handle, 5), first)
    kx.push_state(handle, 2 * first, 0)
    assert kx.normalize(handle) == pytest.approx(4)
    np.testing.assert_allclose(state(handle, 5), first, atol=1e-15)


# ------------------------------------------------------------------------------------------------
# Reset, geometry and memory


def allocation_line(out):
    line = next(l for l in out.splitlines() if l.startswith("Allocating quantum register"))
    return line


@pytest.mark.parametrize("n, nbq, blocks", [(6, 4, 4), (6, 9, 1), (10, 0, 1), (3, 1, 4)])
def test_block_geometry_is_reported(make_filter, capfd, n, nbq, blocks):
    handle = make_filter("StreamQPU")
    params(handle, nbq, verbose=1)
    run(handle, rec("reset", target_mask=n))
    out = capfd.readouterr().out
    assert f"(qubits: {n}, blocks: {blocks}, terms: {1 << n}, total size:" in allocation_line(out)
    assert np.array_equal(state(handle, n), basis(n, 0))


def test_automatic_geometry_follows_the_hardware_threads(make_filter, capfd):
    handle = make_filter("StreamQPU")
    params(handle, verbose=1)
    run(handle, rec("reset", target_mask=16))
    out = capfd.readouterr().out
    h = int(next(l for l in out.splitlines() if "Detected CPU hard-threads:" in l).split(":")[1])
    threads = 1
    while threads < (2 * h if h else 8):
        threads *= 2
    blocks = min(threads, 1 << 4)  # blocks never smaller than 2^12 amplitudes
    assert f"    ...setting num_threads to {blocks}" in out.splitlines()
    assert f"blocks: {blocks}," in allocation_line(out)


def test_automatic_geometry_lines_and_reuse_of_an_unchanged_allocation(make_filter, capfd):
    handle = make_filter("StreamQPU")

    def reset(n, opencl=0, async_=1):
        kx.setup_sim_params(handle, 0, 0, 2, 0, opencl, async_, 1)
        run(handle, rec("reset", target_mask=n), rec("x", target_mask=1))
        return capfd.readouterr().out.splitlines()

    first = reset(14)
    h = int(first[1].split(":")[1])
    assert first[:4] == ["Automatically setting thread count...", f"    Detected CPU hard-threads: {h}",
                         "    User requested max_threads: 2", "    ...setting num_threads to 2"]
    assert first[4].startswith("Allocating quantum register (qubits: 14, blocks: 2, terms: 16384, total size: ")
    # The same geometry keeps the allocation (even with "async" changed), yet starts again from
    # |0...0> (the X after each reset leaves |1> only then).
    again = reset(14, async_=0)
    assert again[:4] == first[:4] and not any(line.startswith("Allocating") for line in again)
    assert np.array_equal(state(handle, 14), basis(14, 1))
    # A change of "use_opencl" allocates afresh; so does another width.
    assert any(line.startswith("Allocating quantum register") for line in reset(14, opencl=1))
    assert not any(line.startswith("Allocating quantum register") for line in reset(14, opencl=1))
    assert any(line.startswith("Allocating quantum register (qubits: 13,") for line in reset(13, opencl=1))


def test_ram_limit(make_filter):
    handle = make_filter("StreamQPU")
    params(handle, ram_gb=1)
    run(handle, rec("reset", target_mask=3))
    with pytest.raises(RuntimeError) as error:
        run(handle, rec("reset", target_mask=27))
    assert str(error.value) == ram_message(27, 2, 1)
    with pytest.raises(RuntimeError) as error:
        run(handle, rec("x", target_mask=1))
    assert str(error.value) == NOT_PRESENT
    run(handle, rec("reset", target_mask=2), rec("x", target_mask=1))
    assert np.array_equal(state(handle, 2), basis(2, 1))


@pytest.mark.parametrize("n", [60, 63, 64, 1000, 2 ** 64 - 1])
def test_registers_too_wide_for_the_machine_are_refused_and_keep_the_register(sv, n):
    handle = sv(2)
    run(handle, rec("x", target_mask=1))
    with pytest.raises(RuntimeError, match="qc.reset"):
        run(handle, rec("reset", target_mask=n))
    assert np.array_equal(state(handle, 2), basis(2, 1))


@pytest.mark.parametrize("before, width", [([], 50), ([rec("reset", target_mask=2), rec("x", target_mask=1)], 50),
                                           ([rec("reset", target_mask=2)], 56)])
def test_failed_allocation_is_an_error_and_the_filter_stays_usable(make_filter, capfd, before, width):
    handle = make_filter("StreamQPU")
    # 16 PiB and more: beyond any address space. The record after the reset is not run.
    with pytest.raises(RuntimeError) as error:
        run(handle, *before, rec("reset", target_mask=width), rec("x", target_mask=1))
    out = capfd.readouterr().out.splitlines()
    assert "Error: NULL block_data at line 0" in out
    i = out.index("(Default serverless backend: max 26 qubits)")
    assert out[i - 2] == out[i + 1] == "-" * 36
    assert out[i - 1].startswith(
        f"Error: failed to allocate the state vector (qubits: {width}, terms: {2 ** width}, total size: ")
    assert str(error.value) == out[i - 1] + "\n" + out[i]
    with pytest.raises(RuntimeError) as error:
        run(handle, rec("had", target_mask=1))
    assert str(error.value) == NOT_PRESENT
    run(handle, rec("reset", target_mask=3), rec("had", target_mask=1))
    assert state(handle, 3)[1] == S


def test_reset_reuses_the_register_and_keeps_flags(sv):
    handle = sv(3)
    run(handle, rec("x", target_mask=0b101), rec("read", target_mask=0b101, result_flag=2),
        rec("had", target_mask=0b10), rec("reset", target_mask=3))
    assert np.array_equal(state(handle, 3), basis(3, 0))
    assert flags(handle, 2, 2) == [1, 1]


def test_reset_to_zero_qubits(sv):
    handle = sv(0)
    assert np.array_equal(state(handle, 0), [1])
    run(handle, rec("had", target_mask=1), rec("read", target_mask=1, result_flag=2))
    assert np.array_equal(state(handle, 0), [1]) and flags(handle, 2, 1) == [0]


def test_randomized_reset_is_normalised_and_seeded(make_filter):
    handle = make_filter("StreamQPU")
    params(handle, randomized=1)
    kx.random_seed(handle, 11)
    run(handle, rec("reset", target_mask=4))
    first = state(handle, 4)
    assert np.sum(np.abs(first) ** 2) == pytest.approx(1) and np.count_nonzero(first) == 16
    kx.random_seed(handle, 11)
    run(handle, rec("reset", target_mask=4))
    assert np.array_equal(state(handle, 4), first)


# ------------------------------------------------------------------------------------------------
# A caller's buffer as the state


@pytest.mark.parametrize("geometry", ["one_block", "small_blocks_threaded"])
def test_override_state_buffer_works_in_place_and_is_kept_alive(make_filter, geometry):
    handle = make_filter("StreamQPU")
    nbq, threads, async_ = GEOMETRIES[geometry]
    params(handle, nbq, threads=threads, async_=async_)
    buffer = np.zeros(32, dtype=np.complex128)
    buffer[3] = 1
    kx.override_state_buffer(handle, buffer)
    run(handle, rec("x", target_mask=0b10000))  # a block-selecting qubit in the threaded geometry
    assert buffer[19] == 1 and np.count_nonzero(buffer) == 1
    alive = weakref.ref(buffer)
    del buffer
    gc.collect()
    assert alive() is not None  # the engine still holds it
    run(handle, rec("had", target_mask=0b1))
    assert np.allclose(alive()[[18, 19]], [S, -S])
    run(handle, rec("reset", target_mask=4))  # another geometry: the buffer is let go
    gc.collect()
    assert alive() is None
    assert np.array_equal(state(handle, 4), basis(4, 0))


def test_override_buffer_is_released_with_the_filter(make_filter):
    handle = make_filter("StreamQPU")
    buffer = np.zeros(4, dtype=np.complex128)
    kx.override_state_buffer(handle, buffer)
    alive = weakref.ref(buffer)
    del buffer
    kx.delete_native_filter(handle)
    gc.collect()
    assert alive() is None


def test_override_buffer_that_is_not_aligned_to_32_bytes(make_filter):
    handle = make_filter("StreamQPU")
    raw = np.zeros(9, dtype=np.complex128)
    buffer = raw[1:]  # 16 bytes past an aligned start
    ref = Reference(3)
    rng = random.Random(5)
    program = scrambled_start(rng, 3) + [random_gate(rng, 3) for _ in range(30)]
    for r in program:
        ref.apply(r)
    buffer[0] = 1
    kx.override_state_buffer(handle, buffer)
    run(handle, *program)
    np.testing.assert_allclose(buffer, ref.psi, atol=1e-10)
    assert raw[0] == 0


# ------------------------------------------------------------------------------------------------
# Bad input never reaches memory outside the caller's arrays


@pytest.mark.parametrize("call", [
    lambda h: kx.pull_state(h, np.zeros(7, dtype=np.complex128)),
    lambda h: kx.pull_state_specific(h, np.zeros(3, dtype=np.complex128), 0b11),
    lambda h: kx.pull_state_specific(h, np.zeros(7, dtype=np.complex128), 0),
    lambda h: kx.pull_state_specific(h, np.zeros(64, dtype=np.complex128), 0b1000),
    lambda h: kx.push_state(h, np.zeros(7, dtype=np.complex128), 0),
    lambda h: kx.push_state(h, np.zeros(2, dtype=np.complex128), 0b110),
    lambda h: kx.push_state(h, np.zeros(8, dtype=np.complex128), 0b101),
    lambda h: kx.push_state(h, np.zeros(8, dtype=np.complex128), 0b1100),
    lambda h: kx.check_state(h, np.zeros(4, dtype=np.complex128), 0.0, 0),
    lambda h: kx.peek_value(h, 8, np.zeros(1, dtype=np.complex128)),
    lambda h: kx.peek_value(h, 2 ** 32 - 1, np.zeros(1, dtype=np.complex128)),
], ids=["pull_short", "specific_short", "specific_whole_short", "specific_outside", "push_short",
        "push_sub_short", "push_gap", "push_outside", "check_short", "peek_outside", "peek_far"])
def test_bad_host_calls_are_refused_and_change_nothing(sv, call):
    handle = sv(3, "small_blocks_threaded")
    run(handle, rec("had", target_mask=0b011))
    before = state(handle, 3)
    with pytest.raises(RuntimeError, match="^Error: "):
        call(handle)
    assert np.array_equal(state(handle, 3), before)


@pytest.mark.parametrize("call", [
    lambda h: kx.pull_state(h, np.zeros(8, dtype=np.complex128)),
    lambda h: kx.push_state(h, np.zeros(8, dtype=np.complex128), 0),
    lambda h: kx.peek_value(h, 0, np.zeros(1, dtype=np.complex128)),
    lambda h: kx.pps(h, 1, 0),
    lambda h: kx.normalize(h),
    lambda h: kx.set_random(h),
    lambda h: run(h, rec("had", target_mask=1)),
])
def test_state_calls_without_a_register(make_filter, call):
    handle = make_filter("StreamQPU")
    with pytest.raises(RuntimeError) as error:
        call(handle)
    assert str(error.value) == NOT_PRESENT


def test_many_worker_threads_run(make_filter):
    """One worker per 2-amplitude block: 2048 threads start, run and are joined."""
    handle = make_filter("StreamQPU")
    params(handle, 1)
    run(handle, rec("reset", target_mask=12), rec("had", target_mask=1 << 11),
        rec("x", target_mask=1, condition_mask=1 << 11))
    got = state(handle, 12)
    assert got[0] == S and got[(1 << 11) | 1] == S
    params(handle)
    run(handle, rec("reset", target_mask=2))
    assert np.array_equal(state(handle, 2), basis(2, 0))


THREAD_FAILURE_SCRIPT = """
import resource
import numpy as np
import _lib_kx_sim as kx
from kxsim.records import batch, rec
# Too little address space for a stack per block.
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
h = kx.new_native_filter("StreamQPU")
kx.setup_sim_params(h, 1, 0, 0, 0, 0, 1, 0)
ops = batch(rec("reset", target_mask=16))
try:
    kx.put_instructions(h, ops, 1)
    print("started")
except RuntimeError as error:
    print("refused:", error)
kx.setup_sim_params(h, 0, 0, 0, 0, 0, 1, 0)
ops = batch(rec("reset", target_mask=2), rec("x", target_mask=2))
kx.put_instructions(h, ops, 2)
out = np.zeros(4, dtype=np.complex128)
kx.pull_state(h, out)
print("after:", out.tolist())
kx.delete_native_filter(h)
"""


@pytest.mark.may_skip
@pytest.mark.skipif(sanitizer() is not None, reason="a sanitizer's runtime reserves terabytes of "
                    "address space for its shadow memory, so a 3 GiB limit leaves no room for any allocation")
def test_many_blocks_need_no_thread_each_under_a_tight_address_space():
    """32768 blocks with workers once needed a thread (and its stack) per block and were refused
    under this limit; blocks are now work items of the shared pool, so the reset starts."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", THREAD_FAILURE_SCRIPT], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "started"
    assert lines[-1] == "after: [0j, 0j, (1+0j), 0j]"


# ------------------------------------------------------------------------------------------------
# The filter's dispatch


@pytest.mark.parametrize("opcode, ok", [(0x5461726E00000007, False), (0x5461726E00000107, True),
                                        (0x5461726E00000407, True), (0x5461726E00000807, True)])
def test_opcode_family_seven(sv, opcode, ok):
    handle = sv(1)
    if ok:
        run(handle, rec(opcode, target_mask=1))
    else:
        with pytest.raises(RuntimeError, match="^Error: Unknown opcode: 0x5461726e00000007"):
            run(handle, rec(opcode, target_mask=1))


def test_extend_fails_after_the_records_before_it(sv):
    handle = sv(2)
    with pytest.raises(RuntimeError, match=r"^qc.extend has not been implemented for the State-vector QPU sim.$"):
        run(handle, rec("x", target_mask=1), rec("extend"), rec("x", target_mask=2))
    assert np.array_equal(state(handle, 2), basis(2, 1))


def test_pending_jump_carries_over_to_the_next_batch(sv):
    handle = sv(2)
    run(handle, rec("jump_fwd", target_mask=9), rec("x", target_mask=1))
    run(handle, rec("x", target_mask=2), rec("jump_label", target_mask=9), rec("x", target_mask=1 | 2))
    assert np.array_equal(state(handle, 2), basis(2, 3))


def test_alloc_and_free_without_debugging_reset_the_qubits(sv):
    handle = sv(3)
    run(handle, rec("had", target_mask=0b111), rec("alloc", target_mask=0b001),
        rec("free", target_mask=0b110, condition_mask=FREE_CHECK_BIT))
    assert np.array_equal(state(handle, 3), basis(3, 0))
    assert events(handle) == []


def test_free_with_debugging_resets_known_qubits_and_checks_the_rest(sv):
    handle = sv(3)
    kx.enable_qubit_debugging(handle, 1)
    run(handle, rec("x", target_mask=0b011), rec("read", target_mask=0b011, result_flag=2),
        rec("free", target_mask=0b011, condition_mask=FREE_CHECK_BIT, result_flag=41))
    assert np.array_equal(state(handle, 3), basis(3, 0)) and events(handle) == []
    run(handle, rec("scope_begin", angle=5.0), rec("had", target_mask=0b100),
        rec("free", target_mask=0b100, condition_mask=FREE_CHECK_BIT, result_flag=42))
    (name, message, ident, stack), = events(handle)
    assert (name, message, ident, stack.tolist()) == (
        "free_nonzero_qubits", "Error: assert check failed: mask:4 expected value:0", 42, [5])
    assert np.allclose(np.abs(state(handle, 3)[[0, 4]]), S)  # only checked, not reset


@pytest.mark.parametrize("name", ["had", "rx", "swap", "ppr"])
def test_operations_that_can_change_a_qubit_make_it_unknown_again(sv, name):
    handle = sv(2)
    kx.enable_qubit_debugging(handle, 1)
    op = {"had": rec("had", target_mask=1), "rx": rec("rx", angle=90.0, target_mask=1),
          "swap": rec("swap", target_mask=0b11, condition_mask=0, negated_condition_mask=0),
          "ppr": rec("ppr", angle=30.0, target_mask=1)}[name]
    prep = [rec("had", target_mask=0b10)] if name == "swap" else []
    run(handle, *prep, rec("read", target_mask=1, result_flag=2), op,
        rec("free", target_mask=1, condition_mask=FREE_CHECK_BIT, result_flag=7))
    assert [e[0] for e in events(handle)] == ["free_nonzero_qubits"]


@pytest.mark.parametrize("x, z, known", [(0, 1, True), (1, 0, False), (1, 1, False)])
def test_a_single_qubit_pauli_measurement_is_known_only_for_z(sv, x, z, known):
    handle = sv(1)
    kx.enable_qubit_debugging(handle, 1)
    run(handle, rec("had", target_mask=1), rec("ppm", angle=1.0, target_mask=x, condition_mask=z),
        rec("free", target_mask=1, condition_mask=FREE_CHECK_BIT, result_flag=3))
    found = events(handle)
    if known:
        assert found == [] and np.array_equal(state(handle, 1), basis(1, 0))
    else:
        assert [e[0] for e in found] == ["free_nonzero_qubits"]


@pytest.mark.parametrize("x, z, checked", [
    (0b01, 0, 0b01), (0b01, 0b01, 0b01), (0b11, 0, 0b11), (0b11, 0b11, 0b11),
    (0b01, 0b10, 0b01),  # only the qubit carrying X leaves its basis value
    (0, 0b11, 0),        # a Z product on basis values changes nothing
])
def test_a_pauli_measurement_with_x_makes_known_qubits_unknown(sv, x, z, checked):
    """Both qubits are known (just read as 0); the product's X or Y parts put them into
    superposition, so their release must check them."""
    handle = sv(2)
    kx.enable_qubit_debugging(handle, 1)
    kx.random_seed(handle, 4)
    run(handle, rec("read", target_mask=0b11, result_flag=2),
        rec("ppm", angle=1.0, target_mask=x, condition_mask=z, result_flag=5))
    for q in range(2):
        run(handle, rec("free", target_mask=1 << q, condition_mask=FREE_CHECK_BIT, result_flag=10 + q))
    assert [e[2] for e in events(handle)] == [10 + q for q in range(2) if (checked >> q) & 1]


def test_push_state_makes_the_pushed_qubits_unknown(sv):
    handle = sv(2)
    kx.enable_qubit_debugging(handle, 1)
    run(handle, rec("read", target_mask=0b11, result_flag=2))
    kx.push_state(handle, np.array([S, S], dtype=np.complex128), 0b10)
    run(handle, rec("free", target_mask=0b11, condition_mask=FREE_CHECK_BIT, result_flag=3))
    assert [e[0] for e in events(handle)] == ["free_nonzero_qubits"]


@pytest.mark.parametrize("p1, event", [(5e-6, False), (2e-5, True)])
def test_release_check_threshold(sv, p1, event):
    handle = sv(1)
    kx.enable_qubit_debugging(handle, 1)
    kx.push_state(handle, np.array([math.sqrt(1 - p1), math.sqrt(p1)], dtype=np.complex128), 0)
    run(handle, rec("free", target_mask=1, condition_mask=FREE_CHECK_BIT, result_flag=3))
    assert len(events(handle)) == (1 if event else 0)


def test_flag_nand_and_fetch(sv):
    handle = sv(2)
    run(handle, rec("x", target_mask=0b11), rec("read", target_mask=0b11, result_flag=2),
        rec("flag_nand", target_mask=2, condition_mask=3, result_flag=4),
        rec("flag_nand", target_mask=2, condition_mask=3, result_flag=-5))
    assert flags(handle, 2, 4) == [1, 1, 0, 1]
