"""A small dense state-vector reference, written from the gate definitions of the instruction set.

It keeps all 2^n amplitudes in one NumPy array (bit q of an index is qubit q) and applies each
operation by its mathematical definition: a 2x2 matrix on the amplitude pairs that differ in the
target bit, diagonal phases, Pauli-product rotations and projections. It knows nothing about
blocks, threads or kernels, so it can check the engine under every block geometry.

Conventions shared with the engine's instruction records:
- masks: T targets, C controls, A anti-controls (controls that must be 0); controls are tested on
  the index whose target bit is 0;
- angles in degrees;
- a Pauli product is given by an X mask and a Z mask (a qubit in both carries Y) and acts as
  (P psi)[y] = (-i)^k (-1)^popcount(Z & y) psi[y ^ X], k = popcount(X & Z).
"""
import math

import numpy as np

from kxsim import records as R

S = 0.7071067811865475
HADAMARD = np.array([[S, S], [S, -S]], dtype=complex)
PAULI_X = np.array([[0, 1], [1, 0]], dtype=complex)
PAULI_Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
ROOT_X = 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]])
ROOT_Y = 0.5 * np.array([[1 + 1j, -1 - 1j], [1 + 1j, 1 + 1j]])


def radians(degrees):
    return degrees * math.pi / 180.0


def rx_matrix(degrees):
    c, s = math.cos(radians(degrees) / 2), math.sin(radians(degrees) / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def ry_matrix(degrees):
    c, s = math.cos(radians(degrees) / 2), math.sin(radians(degrees) / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def rz_matrix(degrees):
    t = radians(degrees) / 2
    return np.array([[np.exp(-1j * t), 0], [0, np.exp(1j * t)]])


def bits(mask):
    return [q for q in range(64) if (mask >> q) & 1]


def popcount(x):
    return bin(x).count("1")


class Reference:
    def __init__(self, n):
        self.n = n
        self.psi = np.zeros(1 << n, dtype=complex)
        self.psi[0] = 1
        self.index = np.arange(1 << n, dtype=np.int64)
        self.pcp_group = []

    @property
    def all_mask(self):
        return (1 << self.n) - 1

    def controls_hold(self, controls, anti):
        """Boolean array: the controls hold at each index (anti-controls must be 0)."""
        controls &= self.all_mask
        anti &= controls
        return (self.index & controls) == (controls & ~anti)

    # ---- gates ----
    def gate(self, matrix, targets, controls=0, anti=0):
        """A 2x2 matrix on every target qubit, highest first, under the controls."""
        for t in sorted(bits(targets & self.all_mask), reverse=True):
            bit = 1 << t
            lo = self.index[((self.index & bit) == 0) & self.controls_hold(controls, anti)]
            hi = lo | bit
            a, b = self.psi[lo].copy(), self.psi[hi].copy()
            self.psi[lo] = matrix[0, 0] * a + matrix[0, 1] * b
            self.psi[hi] = matrix[1, 0] * a + matrix[1, 1] * b

    def cz(self, targets, controls=0, anti=0):
        targets &= self.all_mask
        controls &= self.all_mask
        if targets == 0:
            if controls == 0:
                return
            targets = controls & -controls
            controls &= ~targets
        for e in bits(targets):
            group = controls | (1 << e)
            hit = (self.index & group) == (group & ~anti)
            self.psi[hit] *= -1

    def phase(self, degrees, targets, controls=0, anti=0):
        targets &= self.all_mask
        controls &= self.all_mask
        if targets == 0:
            if controls == 0:
                return
            targets = controls & -controls
            controls &= ~targets
        call_anti = anti & (targets | controls)
        factor = np.exp(1j * radians(degrees))
        for g in bits(targets):
            group = controls | (1 << g)
            if call_anti & ~group:
                continue  # an anti-control on another target removes this target's phase
            hit = (self.index & group) == (group & ~call_anti)
            self.psi[hit] *= factor

    def swap(self, pair, controls=0, anti=0):
        qs = bits(pair & self.all_mask)
        if len(qs) < 2:
            return
        e, u = 1 << qs[0], 1 << qs[1]
        hold = self.controls_hold(controls, anti)
        src = self.index.copy()
        differ = (((self.index & e) != 0) != ((self.index & u) != 0)) & hold
        src[differ] ^= e | u
        self.psi = self.psi[src]

    # ---- Pauli products ----
    def pauli_apply(self, x, z, psi=None):
        psi = self.psi if psi is None else psi
        k = popcount(x & z) % 4
        parity = np.zeros(len(self.index), dtype=np.int64)
        for q in bits(z):
            parity ^= (self.index >> q) & 1
        signs = 1 - 2 * parity
        return ((-1j) ** k) * signs * psi[self.index ^ x]

    def ppr(self, degrees, x, z, controls=0, anti=0):
        x &= self.all_mask
        z &= self.all_mask
        if (x | z) == 0:
            return
        th = radians(degrees)
        rotated = math.cos(th) * self.psi - 1j * math.sin(th) * self.pauli_apply(x, z)
        hold = self.controls_hold(controls, anti)
        self.psi = np.where(hold, rotated, self.psi)

    def project_pauli(self, x, z, outcome):
        """Projects onto the +1 (outcome 0) or -1 (outcome 1) eigenspace of P; returns the
        probability of that outcome and renormalises."""
        sigma = 1 if outcome == 0 else -1
        projected = 0.5 * (self.psi + sigma * self.pauli_apply(x, z))
        p = float(np.vdot(projected, projected).real)
        if p > 0:
            self.psi = projected / math.sqrt(p)
        return p

    def pps(self, x, z):
        x &= self.all_mask
        z &= self.all_mask
        if (x | z) == 0:
            return 0.0
        projected = 0.5 * (self.psi + self.pauli_apply(x, z))
        return float(np.vdot(projected, projected).real)

    def pcp_phase(self, members):
        """-1 on the joint -1 eigenspace of commuting products (by eigen-decomposition)."""
        dim = 1 << self.n
        projector = np.eye(dim, dtype=complex)
        for x, z in members:
            p_matrix = np.column_stack([self.pauli_apply(x, z, np.eye(dim, dtype=complex)[:, j])
                                        for j in range(dim)])
            projector = projector @ (0.5 * (np.eye(dim) - p_matrix))
        self.psi = (np.eye(dim) - 2 * projector) @ self.psi

    # ---- measurement ----
    def probability(self, value, mask):
        mask &= self.all_mask
        hit = (self.index & mask) == (value & mask)
        return float(np.sum(np.abs(self.psi[hit]) ** 2))

    def collapse(self, value, mask):
        """Keeps the amplitudes whose mask bits equal value; returns the kept probability."""
        mask &= self.all_mask
        hit = (self.index & mask) == (value & mask)
        self.psi[~hit] = 0
        p = float(np.vdot(self.psi, self.psi).real)
        if p > 0:
            self.psi /= math.sqrt(p)
        return p

    def write(self, value, mask, observed):
        """Forces the mask qubits to value, given the values the measurement found."""
        self.collapse(observed, mask)
        flip = (observed ^ value) & mask & self.all_mask
        if flip:
            self.gate(PAULI_X, flip)

    # ---- records ----
    def apply(self, r, outcome=None):
        """Applies one record. Measurement records need the outcome the engine produced (the
        measured bits for a read, 0 or 1 for a Pauli measurement); the probability of that
        outcome before the collapse is returned."""
        op = int(r["opcode"])
        condition = int(r["classical_condition"])
        if condition not in (0, 1, -1):
            raise ValueError("the reference models only the constant conditions 0, 1 and -1")
        if condition == -1:
            return None
        T, C = int(r["target_mask"]), int(r["condition_mask"])
        A = int(r["negated_condition_mask"])
        angle = float(r["angle"])
        if op in (R.OP_qc_x, R.OP_qc_lelbow, R.OP_qc_relbow):
            self.gate(PAULI_X, T, C, A)
        elif op == R.OP_qc_y:
            self.gate(PAULI_Y, T, C, A)
        elif op == R.OP_qc_z:
            self.cz(T, C, A)
        elif op == R.OP_qc_had:
            self.gate(HADAMARD, T, C, A)
        elif op in (R.OP_qc_phase, R.OP_qc_t, R.OP_qc_s, R.OP_qc_t_inv, R.OP_qc_s_inv):
            degrees = {R.OP_qc_phase: angle, R.OP_qc_t: 45.0, R.OP_qc_s: 90.0,
                       R.OP_qc_t_inv: -45.0, R.OP_qc_s_inv: -90.0}[op]
            self.phase(degrees, T, C, A)
        elif op == R.OP_qc_rx:
            self.gate(rx_matrix(angle), T, C, A)
        elif op == R.OP_qc_ry:
            self.gate(ry_matrix(angle), T, C, A)
        elif op == R.OP_qc_rz:
            self.gate(rz_matrix(angle), T, C, A)
        elif op == R.OP_qc_rootx:
            self.gate(ROOT_X, T, C, A)
        elif op == R.OP_qc_rootx_inv:
            self.gate(ROOT_X.conj().T, T, C, A)
        elif op == R.OP_qc_rooty:
            self.gate(ROOT_Y, T, C, A)
        elif op == R.OP_qc_rooty_inv:
            self.gate(ROOT_Y.conj().T, T, C, A)
        elif op == R.OP_qc_swap:
            self.swap(T, C, A)
        elif op == R.OP_qc_ppr:
            self.ppr(angle, T, C, int(r["result_flag"]), A)
        elif op == R.OP_qc_ppm:
            measured = outcome ^ 1 if int(angle) == -1 else outcome
            return self.project_pauli(T & self.all_mask, C & self.all_mask, measured)
        elif op == R.OP_qc_read:
            p = self.probability(outcome, T)
            self.collapse(outcome, T)
            return p
        elif op == R.OP_qc_pcp:
            code = int(angle)
            index, size = code % 1000, code // 1000
            if index == 0:
                self.pcp_group = []
            self.pcp_group.append((T & self.all_mask, C & self.all_mask))
            if size >= 1 and index == size - 1:
                self.pcp_phase(self.pcp_group)
        else:
            raise ValueError(f"the reference does not model opcode {op:#x}")
        return None
