"""A plain-Python model of the classical bit back end, for differential tests.

It keeps the register as one Python integer (qubit q = bit q) instead of 64-bit words, so it
shares no structure with the engine: a pair (mask, offset) means mask << (offset & ~63).
"""
import random

from kxsim.records import (FREE_CHECK_BIT, OP_qc_alloc, OP_qc_extend, OP_qc_free, OP_qc_had,
                           OP_qc_lelbow, OP_qc_read, OP_qc_relbow, OP_qc_reset, OP_qc_swap,
                           OP_qc_write, OP_qc_x, rec)

RESET_MESSAGE = "qc.reset() has not been called or did not succeed."
MODULUS = 100000000


class ModelError(Exception):
    pass


def _place(mask, offset):
    return mask << (offset & ~63)


class BitModel:
    def __init__(self, qubit_debugging=False):
        self.n = 0
        self.bits = 0
        self.measured = 0
        self.flags = {}
        self.flag_words = 0
        self.ext_t, self.ext_c, self.ext_n = [], [], []
        self.events = []
        self.qubit_debugging = qubit_debugging

    # Flag references: 0 and -1 read 0, 1 reads 1, others name flag |r| mod 10^8 (negative: inverse).
    def get_flag(self, r):
        if r in (0, -1):
            return 0
        if r == 1:
            return 1
        n = abs(r) % MODULUS
        if n // 64 >= self.flag_words:  # never allocated: reads 0 whatever the sign
            return 0
        v = self.flags.get(n, 0)
        return v ^ 1 if r < 0 else v

    def set_flag(self, r, v):
        if r in (0, 1, -1):
            return
        n = abs(r) % MODULUS
        self.flags[n] = v ^ 1 if r < 0 else v
        self.flag_words = max(self.flag_words, n // 64 + 1)

    def present(self):
        """The register's qubits; a qubit beyond them reads as 0 and is never set."""
        return (1 << self.n) - 1

    def holds(self, c):
        return c == 0 or self.get_flag(c) == 1

    def _lists(self, t, to, c, co, neg):
        targets = ([(t, to)] if t else []) + list(self.ext_t)
        conds = ([(c, co)] if c else []) + list(self.ext_c)
        negs = ([(neg, co)] if c else []) + list(self.ext_n)
        return targets, conds, negs

    def _conditions_pass(self, conds, negs):
        return all((_place(c, o) & self.bits) == _place(c ^ n, o) for (c, o), (n, _) in zip(conds, negs))

    def _store(self, targets, first):
        f = first
        for m, o in targets:
            for i in range(64):
                if m >> i & 1:
                    self.set_flag(f, (self.bits >> ((o & ~63) + i)) & 1)
                    f += 1

    def apply(self, r):
        op = int(r["opcode"])
        cc = int(r["classical_condition"])
        t, c = int(r["target_mask"]), int(r["condition_mask"])
        to, co = int(r["target_offset"]), int(r["condition_offset"])
        neg, rf = int(r["negated_condition_mask"]), int(r["result_flag"])
        if op == OP_qc_extend:
            if self.holds(cc):
                if t:
                    self.ext_t.append((t, to))
                if c:
                    self.ext_c.append((c, co))
                    self.ext_n.append((neg, co))
            return
        if op == OP_qc_reset:
            self.n, self.bits, self.measured = t, 0, 0
        elif op == OP_qc_had:
            pass
        elif op in (OP_qc_x, OP_qc_lelbow, OP_qc_relbow, OP_qc_swap, OP_qc_read):
            if self.n == 0:
                raise ModelError(RESET_MESSAGE)
            if self.holds(cc):
                targets, conds, negs = self._lists(t, to, c, co, neg)
                if op == OP_qc_read:
                    if rf:
                        self._store(targets, rf)
                    for m, o in targets:
                        self.measured |= _place(m, o)
                elif self._conditions_pass(conds, negs):
                    if op == OP_qc_swap:
                        self._swap(targets)
                    else:
                        for m, o in targets:
                            self.bits ^= _place(m, o) & self.present()
                            self.measured &= ~_place(m, o)
        elif op in (OP_qc_write, OP_qc_alloc, OP_qc_free):
            value = c if op == OP_qc_write else 0
            check = op == OP_qc_free and self.qubit_debugging and bool(c & FREE_CHECK_BIT)
            self._write(value, t, cc, rf if op == OP_qc_write else 0, to, co, check, rf)
        else:
            raise AssertionError(f"the model has no opcode {op:#x}")
        self.ext_t, self.ext_c, self.ext_n = [], [], []

    def _swap(self, targets):
        qubits = []
        for m, o in targets:
            for i in range(64):
                if m >> i & 1:
                    if len(qubits) == 2:
                        raise ModelError("qc.swap() has more than two target bits, must have exactly two.")
                    qubits.append((o & ~63) + i)
        if len(qubits) < 2:
            raise ModelError("qc.swap() has less than two target bits, must have exactly two.")
        a, b = qubits
        if a >= self.n or b >= self.n:      # a qubit beyond the register: no swap
            return
        if (self.bits >> a & 1) != (self.bits >> b & 1):
            self.bits ^= (1 << a) | (1 << b)
        self.measured &= ~((1 << a) | (1 << b))

    def _write(self, value, t, cc, rf, to, vo, check, check_value):
        if self.n == 0:
            raise ModelError(RESET_MESSAGE)
        if not self.holds(cc):
            return
        targets = ([(t, to)] if t else []) + list(self.ext_t)
        values = ([(value, vo)] if value else []) + list(self.ext_c)
        for m, o in targets:
            word = o >> 6
            v = 0
            for vm, vo2 in values:  # the last pair for the word wins
                if vo2 >> 6 == word:
                    v = vm
            placed = _place(m, o)
            if check and (placed & self.bits & ~self.measured):
                self.events.append(("free_nonzero_qubits", "Error: assert zero check failed.",
                                    check_value & 0xFFFFFFFF))
            self.bits = (self.bits & ~placed) | (_place(v & m, o) & self.present())
            self.measured |= placed
        if rf:
            self._store(targets, rf)

    def run(self, records):
        """Applies a batch in order until a record fails; returns the failure text or None."""
        for r in records:
            try:
                self.apply(r)
            except ModelError as error:
                return str(error)
        return None

    def text(self):
        return "".join(str(self.bits >> q & 1) for q in range(self.n))


def random_program(rng: random.Random, num_qubits, length):
    """A reset to num_qubits followed by random bit operations whose pairs stay inside the
    register, including extension records, conditions on flags and occasional bad swaps."""
    words = (num_qubits + 63) // 64
    flag_refs = [0, 0, 0, 1, -1] + [f for k in range(2, 12) for f in (k, -k)]

    def mask():
        kind = rng.random()
        if kind < 0.6:
            return 1 << rng.randrange(64)
        if kind < 0.9:
            return rng.getrandbits(64) & rng.getrandbits(64)
        return 0

    def offset():
        return rng.randrange(words) * 64 + rng.choice([0, 0, 0, rng.randrange(64)])

    def pair_fields():
        c = mask() if rng.random() < 0.5 else 0
        neg = c & rng.getrandbits(64) if rng.random() < 0.8 else rng.getrandbits(64)
        return dict(target_mask=mask(), target_offset=offset(), condition_mask=c,
                    negated_condition_mask=neg, condition_offset=offset(),
                    classical_condition=rng.choice(flag_refs))

    out = [rec("reset", target_mask=num_qubits)]
    for _ in range(length):
        kind = rng.choice(["x", "x", "lelbow", "relbow", "extend", "extend", "swap", "read",
                           "write", "alloc", "free", "had"])
        fields = pair_fields()
        if kind == "swap":
            a, b = rng.sample(range(num_qubits), 2) if rng.random() < 0.9 else (rng.randrange(num_qubits),) * 2
            if rng.random() < 0.5:
                fields["target_mask"], fields["target_offset"] = 1 << (a % 64), a & ~63
                out.append(rec("extend", target_mask=1 << (b % 64), target_offset=b & ~63))
            else:
                fields["target_mask"], fields["target_offset"] = 0, 0
                for q in (a, b):
                    out.append(rec("extend", target_mask=1 << (q % 64), target_offset=q & ~63))
        if kind in ("read", "write"):
            fields["result_flag"] = rng.choice(flag_refs + [20, -30])
        if kind == "free":
            fields["condition_mask"] |= FREE_CHECK_BIT if rng.random() < 0.7 else 0
            fields["result_flag"] = rng.randrange(1 << 40)
        out.append(rec(kind, **fields))
    return out
