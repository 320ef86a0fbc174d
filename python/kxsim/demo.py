"""A short program on every back end, printing what each one measured."""
from __future__ import annotations

from typing import Callable

import numpy as np

import _lib_kx_sim as kx
from kxsim.engine_messages import routed
from kxsim.records import batch, mask, rec


def bell_program(n: int = 3) -> np.ndarray:
    """Reset, a Hadamard (a no-op where the back end has no superpositions), a CNOT fan-out, X on
    the last qubit, then a read of every qubit into flags 2.."""
    return batch(
        rec("reset", target_mask=n),
        rec("had", target_mask=mask(0)),
        *[rec("x", target_mask=mask(q), condition_mask=mask(0)) for q in range(1, n - 1)],
        rec("x", target_mask=mask(n - 1)),
        rec("read", target_mask=(1 << n) - 1, result_flag=2),
    )


def classical_program(n: int = 4) -> np.ndarray:
    """Bit flips, a controlled flip, a swap and a read: runs on every back end, including the
    classical-bit one."""
    return batch(
        rec("reset", target_mask=n),
        rec("x", target_mask=mask(0, 2)),
        rec("x", target_mask=mask(1), condition_mask=mask(0)),
        rec("swap", target_mask=mask(2, 3)),
        rec("read", target_mask=(1 << n) - 1, result_flag=2),
    )


def wide_ghz_program(n: int = 60) -> np.ndarray:
    """A GHZ state over n qubits: two terms, however wide the register, for the sparse back end."""
    return batch(
        rec("reset", target_mask=n),
        rec("had", target_mask=mask(0)),
        rec("x", target_mask=(1 << n) - 2, condition_mask=mask(0)),
        rec("read", target_mask=(1 << n) - 1, result_flag=2),
    )


# (type name, program, number of qubits read). Each back end adds its entry here.
DEMOS: list[tuple[str, Callable[[], np.ndarray], int]] = [
    ("StreamQPU", bell_program, 3),
    ("StreamSparseQPU", wide_ghz_program, 60),
    ("StreamBitQPU", classical_program, 4),
    ("StreamCliffordQPU", bell_program, 3),
    ("StreamConnect", bell_program, 3),
]


def run_remote(program: Callable[[], np.ndarray], n: int, seed: int) -> int:
    """The program through a StreamConnect client against a local StreamQPU executor."""
    from kxsim.executor import ExecutorProcess

    with ExecutorProcess(type_name="StreamQPU", seed=seed) as server:
        handle = kx.new_native_filter("StreamConnect")
        try:
            with routed():      # "Connected ok." to logging, not into the demo's table
                status = kx.connect(handle, server.host, server.port, 30.0)
            if status:
                raise RuntimeError(status)
            ops = batch(program(), rec("fetch"))
            kx.put_instructions(handle, ops, len(ops))
            return kx.fetch_read_result(handle, 2, n)
        finally:
            kx.delete_native_filter(handle)


def run_one(type_name: str, program: Callable[[], np.ndarray], n: int, seed: int = 1234) -> int:
    """Runs the program on a fresh filter of that type; returns read flags 2 .. 2+n-1 as one integer."""
    if type_name == "StreamConnect":
        return run_remote(program, n, seed)
    handle = kx.new_native_filter(type_name)
    try:
        kx.random_seed(handle, seed)
        ops = program()
        kx.put_instructions(handle, ops, len(ops))
        return kx.fetch_read_result(handle, 2, n)
    finally:
        kx.delete_native_filter(handle)


def run_demo() -> int:
    """``python -m kxsim demo``: prints one line per back end; returns the exit status."""
    failures = 0
    for type_name, program, n in DEMOS:
        try:
            bits = run_one(type_name, program, n)
        except RuntimeError as error:
            print(f"{type_name:18s} failed: {error}")
            failures += 1
            continue
        text = "".join(str((bits >> q) & 1) for q in range(n))
        print(f"{type_name:18s} {program.__name__:18s} read q0..q{n - 1} = {text}")
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(run_demo())
