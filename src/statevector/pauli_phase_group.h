#pragma once
// The Pauli-controlled phase over a group of commuting products (the "pcp" records), shared by
// every machine with the register's operations (the one-process `QPU` and the distributed
// register): members are collected, and the completed group becomes Pauli rotations of the
// machine.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Veltrane {

namespace pauli_phase_detail {

inline int popcount(uint64_t m) { return __builtin_popcountll(m); }

// Product of two Pauli strings in the (x, z) form whose operator is (-i)^|x&z| Z^z X^x.
// `phase` accumulates the exponent of -i of the product's overall factor.
inline void multiply_pauli(uint64_t& x, uint64_t& z, int& phase, uint64_t x2, uint64_t z2) {
  const int k1 = popcount(x & z), k2 = popcount(x2 & z2);
  const int swaps = popcount(x & z2);  // X^x1 moved past Z^z2
  const uint64_t x12 = x ^ x2, z12 = z ^ z2;
  const int k12 = popcount(x12 & z12);
  phase = ((phase + k1 + k2 - k12 + 2 * swaps) % 4 + 4) % 4;
  x = x12;
  z = z12;
}

}  // namespace pauli_phase_detail

// One member of a group: `code` is member index + 1000 * group size. The machine provides
// verify_allocated, condition_holds, all_mask, known_classical_mask, pcp_x_masks, pcp_z_masks and
// ppr(angle, x, z, controls, anti, condition).
template <class Machine>
void pauli_controlled_phase(Machine& m, double code, uint64_t x_mask, uint64_t z_mask, int64_t condition) {
  using pauli_phase_detail::multiply_pauli;
  using pauli_phase_detail::popcount;
  m.verify_allocated();
  if (!m.condition_holds(condition)) return;
  x_mask &= m.all_mask;
  z_mask &= m.all_mask;
  if ((x_mask | z_mask) == 0) return;
  // Anything that is not a finite number in range counts as 0.
  const int64_t code_value = (code >= -9.0e18 && code <= 9.0e18) ? static_cast<int64_t>(code) : 0;
  const int64_t index = code_value % 1000;
  const int64_t n = code_value / 1000;
  std::vector<uint64_t>& xs = m.pcp_x_masks;
  std::vector<uint64_t>& zs = m.pcp_z_masks;
  if (index == 0) {
    xs.clear();
    zs.clear();
  }
  xs.push_back(x_mask);
  zs.push_back(z_mask);
  m.known_classical_mask &= ~(x_mask | z_mask);
  if (index != n - 1 || code_value < 1000) return;
  const size_t members = xs.size();
  if (members != static_cast<size_t>(n)) {
    throw std::runtime_error("Error: qc.pcp() group of " + std::to_string(n) + " products received " +
                             std::to_string(members) + " members.");
  }
  if (n > 62) throw std::runtime_error("Error: qc.pcp() group of " + std::to_string(n) + " products is too large.");
  for (size_t i = 0; i < members; ++i)
    for (size_t j = i + 1; j < members; ++j)
      if (popcount((xs[j] & zs[i]) ^ (zs[j] & xs[i])) % 2 != 0)
        throw std::runtime_error("Error: qc.pcp() masks do not commute.");
  const double alpha = 90.0 / std::ldexp(1.0, static_cast<int>(n - 1));
  const uint64_t subsets = uint64_t(1) << n;
  for (int level = 0; level < n; ++level) {
    const double s = (level % 2 == 0) ? -1.0 : 1.0;
    // The k with `level` bits set, in increasing order (next one by Gosper's rule).
    for (uint64_t k = (uint64_t(1) << level) - 1; k < subsets;) {
      // The product of the included members; commuting members give a Hermitian product whose
      // overall sign turns the rotation around. For members on disjoint qubits it is simply the
      // union of their masks.
      uint64_t x = 0, z = 0;
      int ph = 0;
      for (size_t i = 0; i < members; ++i)
        if (((k >> i) & 1) == 0) multiply_pauli(x, z, ph, xs[i], zs[i]);
      const double direction = ph == 2 ? -1.0 : 1.0;
      m.ppr(direction * s * alpha, x, z, 0, 0, condition);
      if (k == 0) break;
      const uint64_t low = k & (0 - k), ripple = k + low;
      k = ripple | (((k ^ ripple) >> 2) / low);
    }
  }
}

}  // namespace Veltrane
