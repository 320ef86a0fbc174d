"""Helpers of the sparse back-end tests: the process generator's draws, and a plain-Python model
of the term list that follows the documented kernel rules (list order, appended terms and the
order of each floating-point operation), so that runs can be compared term by term and bit by bit.
"""
import math
import random

import numpy as np

from kxsim import records as R
from kxsim.records import batch, rec

H = 0.7071067811865475
PI = 3.141592653589793
S_INV = complex(6.123233995736766e-17, -1.0)
S_FACTOR = complex(6.123233995736766e-17, 1.0)
T_INV = complex(0.7071067811865476, -0.7071067811865475)


class MT19937:
    """The 32-bit Mersenne Twister with its standard seeding, and the engine's [0, 1) draw."""

    def __init__(self, seed):
        mt = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            mt.append((1812433253 * (mt[-1] ^ (mt[-1] >> 30)) + i) & 0xFFFFFFFF)
        self.mt, self.index = mt, 624

    def _twist(self):
        mt = self.mt
        for i in range(624):
            y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
            mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
        self.index = 0

    def next_u32(self):
        if self.index >= 624:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)

    def zero_to_one(self):
        r1 = float(self.next_u32())
        r2 = float(self.next_u32())
        x = (r1 + r2 * 4294967296.0) * 5.421010862427522e-20
        return 0.9999999999999999 if x >= 1.0 else x


# Complex arithmetic spelled out as the engine does it (Python's own mixed float/complex products
# would add terms like imag * 0).
def mul(a, b):
    return complex(a.real * b.real - a.imag * b.imag, a.real * b.imag + a.imag * b.real)


def add(a, b):
    return complex(a.real + b.real, a.imag + b.imag)


def scale(a, s):
    return complex(a.real * s, a.imag * s)


def prob(a):
    return a.real * a.real + a.imag * a.imag


def lowest(m):
    return m & -m


def bits_of(m):
    while m:
        yield m & -m
        m &= m - 1


class SparseModel:
    """The term list as a list of [key, amplitude]; keys are basis index << 1."""

    def __init__(self, seed):
        self.rng = MT19937(seed)
        self.terms = []
        self.qubit_mask = 0
        self.flag_words = 0
        self.flags = {}

    # ---- flags ----
    def get_flag(self, ref):
        if ref in (0, -1):
            return 0
        if ref == 1:
            return 1
        n = abs(ref) % 100000000
        if n // 64 >= self.flag_words:  # a flag word that was never written reads 0 both ways
            return 0
        bit = self.flags.get(n, 0)
        return bit ^ 1 if ref < 0 else bit

    def set_flag(self, ref, value):
        if ref in (0, 1, -1):
            return
        n = abs(ref) % 100000000
        self.flag_words = max(self.flag_words, n // 64 + 1)
        self.flags[n] = (value ^ 1 if ref < 0 else value) & 1

    def holds(self, c):
        return c == 0 or self.get_flag(c) == 1

    # ---- helpers ----
    def km(self, mask):
        return (mask & self.qubit_mask) << 1

    @staticmethod
    def sel(key, C, N):
        return (~(key ^ N) & C) == 0

    def reset(self, n):
        self.qubit_mask = (1 << n) - 1
        self.terms = [[0, complex(1.0, 0.0)]]

    # ---- kernels (masks in key form) ----
    def bit_flip(self, T, C, N):
        if T and not (T & C & ~N):  # controls on targets are tested with the target at 0
            C &= ~T
            for t in self.terms:
                if self.sel(t[0], C, N):
                    t[0] ^= T

    def phase(self, T, C, N, factor, negate=False):
        if T == 0 and C == 0:
            return
        if T == 0:
            T = lowest(C)
            C &= ~T
        for t in bits_of(T):
            for term in self.terms:
                if (~(term[0] ^ N) & (C | t)) == 0:
                    a = term[1]
                    term[1] = complex(-a.real, -a.imag) if negate else mul(a, factor)

    def phase_angle(self, T, C, N, degrees):
        if (T == 0 and C == 0) or degrees == 0.0:
            return
        th = degrees * PI / 180.0
        self.phase(T, C, N, complex(math.cos(th), math.sin(th)))

    def pairing(self, T, C, N, m=None):
        """m = (m00, m01, m10, m11), or None for the Hadamard form."""
        for t in bits_of(T):
            mark = t | 1
            for term in self.terms:
                if term[0] & t:
                    term[0] ^= mark
            self.terms.sort(key=lambda term: term[0])
            n = len(self.terms)
            i = 0
            while i < n:
                key, a = self.terms[i]
                if not self.sel(key, C, N):
                    if key & 1:
                        self.terms[i][0] = key ^ mark
                    i += 1
                    continue
                if key & 1:
                    one = key ^ mark
                    if m is None:
                        stay, new = complex(-(a.real * H), -(a.imag * H)), scale(a, H)
                    else:
                        stay, new = mul(m[3], a), mul(m[1], a)
                    self.terms[i] = [one, stay]
                    self.terms.append([one ^ t, new])
                elif i + 1 < n and self.terms[i + 1][0] == key | 1:
                    b = self.terms[i + 1][1]
                    if m is None:
                        zero = complex((a.real + b.real) * H, (a.imag + b.imag) * H)
                        one = complex((a.real - b.real) * H, (a.imag - b.imag) * H)
                    else:
                        zero = add(mul(m[0], a), mul(m[1], b))
                        one = add(mul(m[2], a), mul(m[3], b))
                    self.terms[i][1] = zero
                    self.terms[i + 1] = [key | t, one]
                    i += 1
                else:
                    if m is None:
                        stay = new = scale(a, H)
                    else:
                        stay, new = mul(m[0], a), mul(m[2], a)
                    self.terms[i][1] = stay
                    self.terms.append([key | t, new])
                i += 1

    def swap(self, targets, C, N):
        low = lowest(targets)
        L, Rm = self.km(low), self.km(targets & ~low)
        Cs, N = self.km(C | low), self.km(N)
        if Rm & Cs & ~N:  # the middle flip would be controlled on its own target: never happens
            return
        Cs &= ~Rm
        for term in self.terms:
            if term[0] & Rm == Rm:
                term[0] ^= L
        if Rm:
            for term in self.terms:
                if self.sel(term[0], Cs, N):
                    term[0] ^= Rm
        for term in self.terms:
            if term[0] & Rm == Rm:
                term[0] ^= L

    # ---- measurement ----
    def sample(self, bits):
        """The drawn term; `bits` are the key bits the collapse will test."""
        r = self.rng.zero_to_one()
        total = 0.0
        for i, (_, a) in enumerate(self.terms):
            total += prob(a)
            if total >= r:
                return i
        # past the total: the last term, unless its outcome has no weight; then the last that has
        last = len(self.terms) - 1
        outcome = self.terms[last][0] & bits
        if sum(prob(a) for key, a in self.terms if key & bits == outcome) != 0.0:
            return last
        return next((i for i in range(last - 1, -1, -1) if prob(self.terms[i][1]) > 0.0), last)

    def postselect(self, value, mask):
        M, V = self.km(mask), self.km(value)
        p = 0.0
        for term in self.terms:
            if term[0] & M == V:
                p += prob(term[1])
            else:
                term[1] = complex(0.0, 0.0)
        if math.isnan(p):
            return
        assert p != 0.0, "the model never collapses onto nothing"
        s = 1.0 / math.sqrt(p)
        for term in self.terms:
            term[1] = scale(term[1], s)

    def store(self, values, mask, first):
        if first == 0:
            return
        for k, b in enumerate(bits_of(mask)):
            self.set_flag(first + k, 1 if values & b else 0)

    def write(self, value, targets, store, first):
        targets &= self.qubit_mask
        value &= self.qubit_mask
        if targets == self.qubit_mask:
            self.terms = [[value << 1, complex(1.0, 0.0)]]
            return
        if targets == 0:
            return
        m = (self.terms[self.sample(targets << 1)][0] & (targets << 1)) >> 1
        self.postselect(m, targets)
        if store:
            self.store(m, targets, first)
        for term in self.terms:
            term[0] ^= ((m ^ value) & targets) << 1

    def ladder(self, below, Hk):
        for b in bits_of(below):
            for term in self.terms:
                if term[0] & b:
                    term[0] ^= Hk

    def ppr(self, degrees, x, z, C, N):
        x, z = x & self.qubit_mask, z & self.qubit_mask
        s = x | z
        if s == 0:
            return
        y, xo = x & z, x & ~z
        h = 1 << (s.bit_length() - 1)
        below = (s & ~h) << 1
        if y:
            self.phase_angle(y << 1, 0, 0, -90.0)
            self.pairing(y << 1, 0, 0)
        if xo:
            self.pairing(xo << 1, 0, 0)
        self.ladder(below, h << 1)
        phi = degrees * PI / 180.0
        c, sn = math.cos(phi), math.sin(phi)
        self.pairing(h << 1, self.km(C), self.km(N), (complex(c, -sn), 0j, 0j, complex(c, sn)))
        for b in reversed(list(bits_of(below))):
            self.ladder(b, h << 1)
        if xo:
            self.pairing(xo << 1, 0, 0)
        if y:
            self.pairing(y << 1, 0, 0)
            self.phase_angle(y << 1, 0, 0, 90.0)

    def ppm(self, sign, x, z):
        s = x | z
        if s == 0:
            return 0
        y, xo = x & z, x & ~z
        h = 1 << (s.bit_length() - 1)
        below = (s & ~h) << 1
        if y:
            self.phase(y << 1, 0, 0, S_INV)
            self.pairing(y << 1, 0, 0)
        if xo:
            self.pairing(xo << 1, 0, 0)
        self.ladder(below, h << 1)
        if sign == -1:
            for term in self.terms:
                term[0] ^= h << 1
        o = 1 if self.terms[self.sample(h << 1)][0] & (h << 1) else 0
        self.postselect(h if o else 0, h)
        if sign == -1:
            for term in self.terms:
                term[0] ^= h << 1
        for b in reversed(list(bits_of(below))):
            self.ladder(b, h << 1)
        if xo:
            self.pairing(xo << 1, 0, 0)
        if y:
            self.pairing(y << 1, 0, 0)
            self.phase(y << 1, 0, 0, S_FACTOR)
        return o

    # ---- records ----
    def apply(self, r):
        op = int(r["opcode"])
        cc = int(r["classical_condition"])
        if op == R.OP_qc_reset:
            return self.reset(int(r["target_mask"]))
        if not self.holds(cc):
            return
        tm, cm, nm = int(r["target_mask"]), int(r["condition_mask"]), int(r["negated_condition_mask"])
        T, C, N = self.km(tm), self.km(cm), self.km(nm)
        angle = float(r["angle"])
        rf = int(r["result_flag"])
        half = angle * PI / 180.0 * 0.5
        c, s = math.cos(half), math.sin(half)
        matrices = {
            R.OP_qc_y: (0j, complex(0, -1), complex(0, 1), 0j),
            R.OP_qc_rx: (complex(c, 0), complex(0, -s), complex(0, -s), complex(c, 0)),
            R.OP_qc_ry: (complex(c, 0), complex(-s, 0), complex(s, 0), complex(c, 0)),
            R.OP_qc_rz: (complex(c, -s), 0j, 0j, complex(c, s)),
            R.OP_qc_rootx: (0.5 + 0.5j, 0.5 - 0.5j, 0.5 - 0.5j, 0.5 + 0.5j),
            R.OP_qc_rooty: (0.5 + 0.5j, -0.5 - 0.5j, 0.5 + 0.5j, 0.5 + 0.5j),
            R.OP_qc_rootx_inv: (0.5 - 0.5j, 0.5 + 0.5j, 0.5 + 0.5j, 0.5 - 0.5j),
            R.OP_qc_rooty_inv: (0.5 - 0.5j, 0.5 - 0.5j, -0.5 + 0.5j, 0.5 - 0.5j),
        }
        if op in (R.OP_qc_x, R.OP_qc_lelbow, R.OP_qc_relbow):
            self.bit_flip(T, C, N)
        elif op in matrices:
            self.pairing(T, C, N, matrices[op])
        elif op == R.OP_qc_had:
            self.pairing(T, C, N)
        elif op == R.OP_qc_z:
            self.phase(T, C, N, None, negate=True)
        elif op in (R.OP_qc_phase, R.OP_qc_t, R.OP_qc_s):
            self.phase_angle(T, C, N, {R.OP_qc_phase: angle, R.OP_qc_t: 45.0, R.OP_qc_s: 90.0}[op])
        elif op == R.OP_qc_t_inv:
            self.phase(T, C, N, T_INV)
        elif op == R.OP_qc_s_inv:
            self.phase(T, C, N, S_INV)
        elif op == R.OP_qc_swap:
            self.swap(tm, cm, nm)
        elif op == R.OP_qc_read:
            if T:
                v = (self.terms[self.sample(T)][0] & T) >> 1
                self.postselect(v, tm & self.qubit_mask)
                self.store(v, tm & self.qubit_mask, rf)
        elif op == R.OP_qc_write:
            self.write(cm, tm, True, rf)
        elif op in (R.OP_qc_alloc, R.OP_qc_free):
            self.write(0, tm, False, 0)
        elif op == R.OP_qc_ppr:
            self.ppr(angle, tm, cm, rf, nm)
        elif op == R.OP_qc_ppm:
            o = self.ppm(int(angle), tm & self.qubit_mask, cm & self.qubit_mask)
            if rf:
                self.set_flag(rf, o)
        else:
            raise ValueError(f"the model does not cover opcode {op:#x}")


# ------------------------------------------------------------------------------------------------
# Random circuits

GATES_1Q = ["x", "y", "z", "had", "s", "s_inv", "t", "t_inv", "rootx", "rootx_inv", "rooty",
            "rooty_inv", "lelbow", "relbow"]
GATES_ANGLE = ["phase", "rx", "ry", "rz"]


def random_circuit(rng, n, length, measure=False, wide_targets=True):
    """Records on n qubits: every gate with controls and anti-controls (disjoint from the
    targets), swaps and Pauli-product rotations; with `measure`, also reads, writes, initialise,
    free and Pauli measurements, and conditions on the flags they set."""
    out = [rec("reset", target_mask=n)]
    qubits = list(range(n))
    written = []
    for _ in range(length):
        kind = rng.random()
        cond = 0
        if measure and written and rng.random() < 0.2:
            cond = rng.choice(written) * rng.choice([1, -1])
        if kind < 0.55:
            name = rng.choice(GATES_1Q + GATES_ANGLE)
            k = min(n, rng.choice([1, 1, 1, 2])) if wide_targets else 1
            targets = rng.sample(qubits, k)
            rest = [q for q in qubits if q not in targets]
            controls = rng.sample(rest, min(len(rest), rng.choice([0, 0, 1, 2])))
            anti = [q for q in controls if rng.random() < 0.4]
            angle = rng.choice([rng.uniform(-360, 360), 45.0, 90.0, 180.0, 0.0])
            out.append(rec(name, target_mask=R.mask(*targets), condition_mask=R.mask(*controls),
                           negated_condition_mask=R.mask(*anti), angle=angle, classical_condition=cond))
        elif kind < 0.6 and n >= 2:
            # the diagonal gates with no target: the lowest control serves as the target
            name = rng.choice(["z", "s", "t_inv", "phase"])
            controls = rng.sample(qubits, rng.randint(2, min(3, n)) if n >= 3 else 2)
            anti = [q for q in controls if rng.random() < 0.4]
            out.append(rec(name, target_mask=0, condition_mask=R.mask(*controls), angle=rng.uniform(-180, 180),
                           negated_condition_mask=R.mask(*anti), classical_condition=cond))
        elif kind < 0.68 and n >= 2:
            pair = rng.sample(qubits, 2)
            rest = [q for q in qubits if q not in pair]
            controls = rng.sample(rest, min(len(rest), rng.choice([0, 1])))
            anti = [q for q in controls if rng.random() < 0.5]
            out.append(rec("swap", target_mask=R.mask(*pair), condition_mask=R.mask(*controls),
                           negated_condition_mask=R.mask(*anti), classical_condition=cond))
        elif kind < 0.8 or not measure:
            support = rng.sample(qubits, rng.randint(1, min(3, n)))
            x = z = 0
            for q in support:
                letter = rng.choice("XYZ")
                x |= (1 << q) if letter in "XY" else 0
                z |= (1 << q) if letter in "YZ" else 0
            rest = [q for q in qubits if q not in support]
            controls = rng.sample(rest, min(len(rest), rng.choice([0, 0, 1])))
            anti = [q for q in controls if rng.random() < 0.5]
            out.append(rec("ppr", target_mask=x, condition_mask=z, angle=rng.uniform(-180, 180),
                           result_flag=R.mask(*controls), negated_condition_mask=R.mask(*anti),
                           classical_condition=cond))
        else:
            flag = rng.randint(2, 40)
            which = rng.random()
            targets = R.mask(*rng.sample(qubits, rng.randint(1, min(2, n))))
            if which < 0.4:
                out.append(rec("read", target_mask=targets, result_flag=flag, classical_condition=cond))
            elif which < 0.6:
                out.append(rec("write", target_mask=targets, condition_mask=rng.getrandbits(n),
                               result_flag=flag, classical_condition=cond))
            elif which < 0.7:
                out.append(rec(rng.choice(["alloc", "free"]), target_mask=targets, classical_condition=cond))
            else:
                x, z = rng.getrandbits(n), rng.getrandbits(n)
                if x | z == 0:
                    z = 1
                out.append(rec("ppm", target_mask=x, condition_mask=z, angle=rng.choice([1.0, -1.0]),
                               result_flag=flag, classical_condition=cond))
            written.append(flag)
    return out


def adder_records(n, a, b, superposed=0):
    """A ripple-carry (Cuccaro) adder of two n-bit registers on 2n + 2 qubits: a on qubits
    0..n-1, b on n..2n-1, the carry out on 2n, the carry-in ancilla on 2n+1. It leaves a + b in
    qubits n..2n. With `superposed` = k, Hadamards on the k lowest bits of a come first, so that
    2^k sums are computed at once. Only X records with controls, so the term count never grows."""
    A = list(range(n))
    B = list(range(n, 2 * n))
    z, c0 = 2 * n, 2 * n + 1

    def cx(c, t):
        return rec("x", target_mask=1 << t, condition_mask=1 << c)

    def ccx(c1, c2, t):
        return rec("x", target_mask=1 << t, condition_mask=(1 << c1) | (1 << c2))

    out = [rec("reset", target_mask=2 * n + 2)]
    if a:
        out.append(rec("x", target_mask=a))
    if b:
        out.append(rec("x", target_mask=b << n))
    if superposed:
        out.append(rec("had", target_mask=(1 << superposed) - 1))
    carry = [c0] + A[:-1]
    for i in range(n):  # MAJ(carry_i, b_i, a_i)
        out += [cx(A[i], B[i]), cx(A[i], carry[i]), ccx(carry[i], B[i], A[i])]
    out.append(cx(A[n - 1], z))
    for i in reversed(range(n)):  # UMA(carry_i, b_i, a_i)
        out += [ccx(carry[i], B[i], A[i]), cx(A[i], carry[i]), cx(carry[i], B[i])]
    return batch(*out)


def model_run(seed, records):
    model = SparseModel(seed)
    for r in records:
        model.apply(r)
    return model


def as_vector(terms, n):
    psi = np.zeros(1 << n, dtype=complex)
    for key, a in terms:
        psi[key >> 1] = a
    return psi


def seeded(seed):
    return random.Random(seed)
