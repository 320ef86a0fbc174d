"""A small dense state vector and the tableau as rows, for the differential tests of the Clifford
filter. Qubit q is bit q of a basis index."""
import numpy as np

from kxsim import _engine


def tableau(handle):
    """The tableau as (destabilizers, stabilizers), each a list of (phase, xs, zs) with xs[q] and
    zs[q] the bits of qubit q."""
    x, z, phase = _engine.tableau(handle)
    n = len(phase) // 2
    rows = [(int(phase[r]), x[r].tolist(), z[r].tolist()) for r in range(2 * n)]
    return rows[:n], rows[n:]


def gf2_rank(rows):
    """Rank over GF(2) of bit rows given as Python ints."""
    rank, rows = 0, list(rows)
    while rows:
        pivot = rows.pop()
        if pivot == 0:
            continue
        rank += 1
        low = pivot & -pivot
        rows = [r ^ pivot if r & low else r for r in rows]
    return rank


def row_bits(xs, zs):
    n = len(xs)
    return sum(b << q for q, b in enumerate(xs)) | sum(b << (n + q) for q, b in enumerate(zs))


class DenseState:
    """An n-qubit state vector with the gates the Clifford filter accepts."""

    def __init__(self, n):
        self.n = n
        self.psi = np.zeros(1 << n, dtype=complex)
        self.psi[0] = 1
        self.index = np.arange(1 << n)

    def bit(self, q):
        return (self.index >> q) & 1

    def pauli(self, x_mask, z_mask, phase=0, psi=None):
        """i^phase * P applied to psi, where P has X on x_mask, Z on z_mask and Y on both."""
        psi = self.psi if psi is None else psi
        y = bin(x_mask & z_mask).count("1")
        signs = np.array([(-1) ** bin(k & z_mask).count("1") for k in range(1 << self.n)])
        out = np.zeros_like(psi)
        out[self.index ^ x_mask] = psi * signs
        return out * (1j ** ((phase + y) % 4))

    def apply_1q(self, q, u):
        psi = self.psi.reshape([2] * self.n)  # axis 0 is the highest qubit
        axis = self.n - 1 - q
        self.psi = np.moveaxis(np.tensordot(u, psi, axes=([1], [axis])), 0, axis).reshape(-1)

    def x(self, q): self.psi = self.pauli(1 << q, 0)
    def y(self, q): self.psi = self.pauli(1 << q, 1 << q)
    def z(self, q): self.psi = self.pauli(0, 1 << q)
    def h(self, q): self.apply_1q(q, np.array([[1, 1], [1, -1]]) / np.sqrt(2))
    def s(self, q): self.apply_1q(q, np.diag([1, 1j]))
    def s_inv(self, q): self.apply_1q(q, np.diag([1, -1j]))

    def cnot(self, c, t, negated=False):
        on = self.bit(c) == (0 if negated else 1)
        flipped = self.psi[self.index ^ (1 << t)]
        self.psi = np.where(on, flipped, self.psi)

    def cz(self, a, b, negated_a=False, negated_b=False):
        on = (self.bit(a) == (0 if negated_a else 1)) & (self.bit(b) == (0 if negated_b else 1))
        self.psi = np.where(on, -self.psi, self.psi)

    def swap(self, a, b):
        j = self.index ^ ((self.bit(a) ^ self.bit(b)) * ((1 << a) | (1 << b)))
        self.psi = self.psi[j]

    def ppr(self, x_mask, z_mask, degrees):
        theta = np.pi * degrees / 180
        self.psi = np.cos(theta) * self.psi - 1j * np.sin(theta) * self.pauli(x_mask, z_mask)

    def probability_one(self, q):
        return float(np.sum(np.abs(self.psi[self.bit(q) == 1]) ** 2))

    def project(self, q, value):
        """Keeps the part with qubit q = value; returns that part's probability."""
        keep = self.bit(q) == value
        p = float(np.sum(np.abs(self.psi[keep]) ** 2))
        if p > 1e-12:
            self.psi = np.where(keep, self.psi, 0) / np.sqrt(p)
        return p

    def project_pauli(self, x_mask, z_mask, sign, outcome):
        """Projects onto eigenvalue (-1)^outcome of sign*P; returns the probability."""
        p_psi = sign * self.pauli(x_mask, z_mask)
        kept = (self.psi + (-1) ** outcome * p_psi) / 2
        p = float(np.vdot(kept, kept).real)
        if p > 1e-12:
            self.psi = kept / np.sqrt(p)
        return p
