"""Circuits with while loops and switches: each shot driven from Python between batches.

The record stream jumps forward only, so a loop whose number of passes depends on measurements
cannot be written out in advance. Such a circuit is converted into a tree: runs of plain records
(gates, measurements, if_else and for loops, converted as everywhere else) and the decisions
between them (while_loop, switch_case, and the if_else, for_loop, break and continue around
them). Each shot runs on one filter: the records up to the next decision go out in one
put_instructions call, the decision reads the flags of its condition, and the chosen branch
follows. Shot s uses the flag numbers of the template moved by s times the shot's flag count, so
that the last records of a shot and the first of the next go out together and the clbits of
every shot are read once at the end. The same works through a StreamConnect filter (``remote=``):
every decision is then one round trip to the executor.

A while loop that has run MAX_WHILE_ITERATIONS passes in one shot without its condition
becoming false raises KxsimError.
"""
from __future__ import annotations

import numpy as np

import _lib_kx_sim as kx
from kxsim import records as R
from kxsim.qiskit.common import FIRST_FLAG, FLAG_MODULUS, KxsimError, _flag_nand, _one
from kxsim.qiskit.conversion import (_Program, _block_maps, _condition_flag, _convert_segment, _exits,
                                     _expr_bits)
from kxsim.qiskit.execution import _Filter, executor_method
from kxsim.unitary_synthesis import expand_unitaries

MAX_WHILE_ITERATIONS = 10_000   # passes of one while loop in one shot
_WORDS = R.RECORD_DTYPE.itemsize // 8


def _driven(circuit):
    """True when a while loop or a switch lies anywhere in ``circuit``."""
    names = circuit.count_ops()   # counted natively: walking thousands of gates in Python is slow
    if "while_loop" in names or "switch_case" in names:
        return True
    if "if_else" not in names and "for_loop" not in names:
        return False
    for inst in circuit.data:
        name = inst.name
        if name in ("while_loop", "switch_case"):
            return True
        if name in ("if_else", "for_loop") and any(_driven(b) for b in inst.operation.blocks):
            return True
    return False


def needs_driver(circuit) -> bool:
    """Whether ``circuit`` runs on this module's driver."""
    return _driven(circuit)


# The tree ------------------------------------------------------------------------------------

def _words(records):
    return np.ascontiguousarray(records).view(np.uint64).reshape(-1, _WORDS)


class _Records:
    def __init__(self, records):
        self.words = _words(records)


class _If:
    def __init__(self, condition, flag, branches):
        self.condition = _words(condition)   # records computing the condition flag
        self.flag = flag
        self.branches = branches        # (items when it holds, items when not)


class _While:
    def __init__(self, condition, flag, body):
        self.condition = _words(condition)
        self.flag = flag
        self.body = body


class _Switch:
    def __init__(self, flags, cases, default):
        self.flags = flags              # the target's bits, least significant first
        self.cases = cases              # value -> items
        self.default = default          # items, or None


class _For:
    def __init__(self, passes):
        self.passes = passes            # the items of each pass, in order


class _Exit:
    def __init__(self, name):
        self.name = name                # "break_loop" or "continue_loop"


def _items(prog, circuit, qindex, cindex, in_loop):
    """The tree of ``circuit``; in_loop: a while loop or a driven for loop encloses it, so that its
    break and continue are decisions of the driver."""
    items = []
    segment = []

    def flush():
        if segment:
            recs = _convert_segment(prog, circuit, segment, qindex, cindex, 0)
            if len(recs):
                items.append(_Records(recs))
            segment.clear()

    for inst in circuit.data:
        name = inst.name
        op = inst.operation
        driven = name in ("while_loop", "switch_case", "break_loop", "continue_loop") or \
            name in ("if_else", "for_loop") and any(_driven(b) for b in op.blocks) or \
            name == "if_else" and in_loop and any(_exits(b) for b in op.blocks)
        if not driven:
            segment.append(inst)
            continue
        flush()
        if name in ("break_loop", "continue_loop"):
            items.append(_Exit(name))
        elif name == "if_else":
            recs, flag = _condition(prog, op.condition, cindex)
            branches = []
            for body in (op.params[0], op.params[1] if len(op.params) > 1 else None):
                if body is None:
                    branches.append([])
                    continue
                qmap, cmap = _block_maps(inst, body, qindex, cindex)
                branches.append(_items(prog, body, qmap, cmap, in_loop))
            items.append(_If(recs, flag, branches))
        elif name == "while_loop":
            body = op.params[0]
            recs, flag = _condition(prog, op.condition, cindex)
            qmap, cmap = _block_maps(inst, body, qindex, cindex)
            items.append(_While(recs, flag, _items(prog, body, qmap, cmap, True)))
        elif name == "for_loop":
            values, parameter, body = op.params
            qmap, cmap = _block_maps(inst, body, qindex, cindex)
            bound = parameter is not None and parameter in body.parameters
            passes = [_items(prog, body.assign_parameters({parameter: v}, inplace=False) if bound else body,
                             qmap, cmap, True) for v in values]
            items.append(_For(passes))
        else:   # switch_case
            flags = [FIRST_FLAG + cindex[b] for b in _switch_bits(op.target)]
            cases, default = {}, None
            for values, body in op.cases_specifier():
                qmap, cmap = _block_maps(inst, body, qindex, cindex)
                block = _items(prog, body, qmap, cmap, in_loop)
                for v in values:
                    if isinstance(v, int):
                        cases.setdefault(int(v), block)
                    elif default is None:
                        default = block
            items.append(_Switch(flags, cases, default))
    flush()
    return items


def _condition(prog, condition, cindex):
    ref, recs = _condition_flag(prog, condition, cindex)
    return recs, ref


def _switch_bits(target):
    if hasattr(target, "__len__"):       # a classical register
        return list(target)
    if not hasattr(target, "type"):      # one clbit
        return [target]
    bits = _expr_bits(target)
    if bits is None:
        raise KxsimError(f"switch_case on {target} is not supported: the target must be a clbit or a classical "
                         "register")
    return bits


def build_driven(circuit, method):
    """The tree of one shot of ``circuit`` and the program that holds its flag layout."""
    if method in ("statevector", "sparse"):
        circuit = expand_unitaries(circuit)
    prog = _Program(circuit, method)
    try:
        prog.global_phase = float(circuit.global_phase)
    except TypeError:
        raise KxsimError("the circuit's global phase has an unbound parameter") from None
    prog.terminal = False
    prog.has_control_flow = True
    prog.qindex = {b: i for i, b in enumerate(circuit.qubits)}
    cindex = {b: i for i, b in enumerate(circuit.clbits)}
    items = _items(prog, circuit, prog.qindex, cindex, False)
    return prog, items


# Running -------------------------------------------------------------------------------------

class _Shots:
    """The records not yet sent, and the decisions that send them. Records are kept as rows of
    eleven words, whose concatenation is cheap."""

    def __init__(self, f):
        self.f = f
        self.pending = []

    def add(self, words):
        self.pending.append(words)

    def send(self):
        if not self.pending:
            return
        words = np.concatenate(self.pending) if len(self.pending) > 1 else self.pending[0]
        self.pending = []
        if self.f.remote:
            self.f.put(words.view(R.RECORD_DTYPE).reshape(-1))
            return
        try:   # the engine reads the rows as records whatever their element type
            kx.put_instructions(self.f.handle, words, len(words))
        except RuntimeError as error:
            raise KxsimError(str(error)) from error

    def holds(self, ref):
        """The value of a flag reference."""
        if abs(ref) < 2:
            return ref == 1
        self.send()
        bit = kx.fetch_read_result(self.f.handle, abs(ref), 1) & 1
        return bool(bit) is (ref > 0)

    def value(self, refs):
        """The integer whose bit k is flag ``refs[k]``."""
        self.send()
        out = 0
        for k, ref in enumerate(refs):
            out |= (kx.fetch_read_result(self.f.handle, ref, 1) & 1) << k
        return out

    def run(self, items):
        """Runs a list of items of the current shot; returns the loop exit it ended with, if any."""
        for item in items:
            kind = type(item)
            if kind is _Records:
                self.add(item.words)
            elif kind is _If:
                self.add(item.condition)
                exit_ = self.run(item.branches[0] if self.holds(item.flag) else item.branches[1])
                if exit_:
                    return exit_
            elif kind is _While:
                passes = 0
                while True:
                    self.add(item.condition)
                    if not self.holds(item.flag):
                        break
                    if passes == MAX_WHILE_ITERATIONS:
                        raise KxsimError(f"while_loop ran {MAX_WHILE_ITERATIONS} passes in one shot and its condition "
                                         f"still holds; the limit is {MAX_WHILE_ITERATIONS} passes "
                                         "(kxsim.qiskit.dynamic.MAX_WHILE_ITERATIONS)")
                    passes += 1
                    if self.run(item.body) == "break_loop":
                        break
            elif kind is _For:
                for body in item.passes:
                    if self.run(body) == "break_loop":
                        break
            elif kind is _Switch:
                value = self.value(item.flags)
                block = item.cases.get(value, item.default)
                if block:
                    exit_ = self.run(block)
                    if exit_:
                        return exit_
            else:
                return item.name
        return None


def run_driven(circuit, method, shots, seed, remote, info=None):
    """All shots of a circuit with while loops or switches; returns the shots x clbits bit matrix.
    ``info`` (a dict), when given, receives the "method" of a remote executor (None when it does
    not say).

    Every shot uses the template's flags: it starts by clearing its clbits (an unmeasured clbit
    reads 0) and ends by copying them to flags of its own above the template's, so that the end of
    a shot and the start of the next go out together and the clbits are read once per window of
    shots. A window holds as many shots as the flag numbers do; the next window writes the same
    flags again (each shot writes all of its own), so no shot count is refused."""
    prog, items = build_driven(circuit, method)
    m = prog.num_clbits
    base = FIRST_FLAG + prog.stride          # shot s of a window keeps its clbits at base + s * m
    window = (FLAG_MODULUS - 1 - base) // max(m, 1)
    if window < 1:
        raise KxsimError(f"{shots} shots of {prog.num_clbits} classical bits need more than {FLAG_MODULUS} read "
                         "flags; run fewer shots per job")
    top = base + min(shots, window) * m
    columns = np.arange(m, dtype=np.int64)
    clbits = FIRST_FLAG + columns
    start = np.concatenate([_one("reset", target_mask=prog.num_qubits)] +
                           [_flag_nand(1, 1, int(c)) for c in clbits.tolist()])
    copy = np.concatenate([_flag_nand(int(c), 1, 0) for c in clbits.tolist()]) if m else start[:0]
    start, copy = _words(start), _words(copy)
    result_word = list(R.RECORD_DTYPE.names).index("result_flag")
    bits = np.zeros((shots, m), dtype=np.uint8)
    f = _Filter(method, remote)
    try:
        if seed is not None and not remote:
            kx.random_seed(f.handle, int(seed) & 0xFFFFFFFF)
        run = _Shots(f)
        # the highest flag first: every flag word of the run exists before it is read
        run.add(_words(_flag_nand(1, 1, top)))
        for first in range(0, shots, window):
            count = min(window, shots - first)
            for shot in range(count):
                run.add(start)
                run.run(items)          # Qiskit admits break and continue inside loops only
                if m:
                    mine = copy.copy()
                    mine[:, result_word] = (-(base + shot * m + columns)).view(np.uint64)   # stores the AND
                    run.add(mine)
            run.send()
            if m and count:
                bits[first:first + count] = f.flags(base, m, count, m)
        if remote and info is not None:
            info["method"] = executor_method(f, top + 1)
    finally:
        f.close()
    return bits
