#pragma once
// Gate-level utilities on the register that only the tests use: Pauli rotation and measurement
// built from gates (references for ppr and ppm), a quantum Fourier transform and a printout of
// the amplitudes. They use the register's public operations only.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "machine/pauli_basis.h"
#include "statevector/core_register.h"
#include "statevector/core_register_helpers.h"

namespace Veltrane {
namespace register_testing {

// The register's gates for the shared basis change and parity ladder (machine/pauli_basis.h).
struct RegisterGates {
  QPU& q;
  void s_inv(uint64_t m) { q.phase(-90.0, m, 0, 0, 0); }
  void s(uint64_t m) { q.phase(90.0, m, 0, 0, 0); }
  void hadamard(uint64_t m) { q.hadamard(m, 0, 0, 0); }
  void ladder(uint64_t rest, uint64_t top) {
    for (int b = 0; b < 64; ++b)
      if ((rest >> b) & 1) q.cnot(top, uint64_t(1) << b, 0, 0);
  }
  void unladder(uint64_t rest, uint64_t top) {
    for (int b = 63; b >= 0; --b)
      if ((rest >> b) & 1) q.cnot(top, uint64_t(1) << b, 0, 0);
  }
};

// ppr from gates: the product turned into Z on one qubit, an RZ there, and back.
inline void ppr_as_gates(QPU& q, double angle, uint64_t x_mask, uint64_t z_mask, int64_t condition) {
  q.verify_allocated();
  if (!q.condition_holds(condition)) return;
  x_mask &= q.all_mask;
  z_mask &= q.all_mask;
  const uint64_t selected = x_mask | z_mask;
  if (selected == 0) return;
  RegisterGates gates{q};
  const uint64_t h = pauli_to_z(gates, x_mask, z_mask);
  q.rz(2.0 * angle, h, 0, 0, 0);
  z_to_pauli(gates, x_mask, z_mask);
  q.known_classical_mask &= ~selected;
  q.removable_finish();
}

// ppm from gates: the product turned into Z on one qubit, a read there (sign -1: of the flipped
// qubit), and back. Returns the bit read.
inline bool ppm_as_gates(QPU& q, int sign, uint64_t x_mask, uint64_t z_mask, int64_t condition) {
  q.verify_allocated();
  if (!q.condition_holds(condition)) return false;
  x_mask &= q.all_mask;
  z_mask &= q.all_mask;
  const uint64_t selected = x_mask | z_mask;
  if (selected == 0) return false;
  const uint64_t known = q.known_classical_mask;
  RegisterGates gates{q};
  const uint64_t h = pauli_to_z(gates, x_mask, z_mask);
  if (sign == -1) q.op_not(h, 0, 0, 0);
  const bool outcome = q.read(h, 0, 0) != 0;
  if (sign == -1) q.op_not(h, 0, 0, 0);
  z_to_pauli(gates, x_mask, z_mask);
  // As for ppm: the gates in between say nothing; qubits carrying X or Y are no longer known,
  // and a single-qubit Z measurement leaves a known basis value.
  q.known_classical_mask = known & ~x_mask;
  if (register_helpers::popcount(selected) == 1 && x_mask == 0) q.known_classical_mask |= selected;
  q.removable_finish();
  return outcome;
}

// The transform on the qubits of mask, from the lowest (or the highest) one, without the final
// reversal; with measure, each qubit is read once it is done and the bits read are returned.
inline uint64_t QFT(QPU& q, uint64_t mask, bool measure, bool from_high) {
  q.verify_allocated();
  mask &= q.all_mask;
  std::vector<int> order;
  for (int b = 0; b < 64; ++b)
    if ((mask >> b) & 1) order.push_back(b);
  if (from_high) std::reverse(order.begin(), order.end());
  uint64_t result = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint64_t t = uint64_t(1) << order[i];
    q.hadamard(t, 0, 0, 0);
    double alpha = 90.0;
    for (size_t j = i + 1; j < order.size(); ++j) {
      q.phase(alpha, 0, t | (uint64_t(1) << order[j]), 0, 0);
      alpha /= 2.0;
    }
    if (measure) result |= q.read(t, 0, 0);
  }
  q.removable_finish();
  return result;
}

// The amplitudes, one line each, those of probability below threshold left out (threshold > 0),
// at most limit of them.
inline std::string print_state_vector_to_string(QPU& q, int line, double threshold, uint64_t limit) {
  q.verify_allocated();
  q.finish();
  std::ostringstream out;
  if (line < 0)
    out << "  State vector:\n";
  else
    out << "  State vector at line " << line << "\n";
  uint64_t listed = 0;
  for (uint64_t i = 0; i < q.total_terms; ++i) {
    const Complex a = q.get_value(i);
    if (threshold > 0.0) {
      const double p = a.real() * a.real() + a.imag() * a.imag();
      if (register_helpers::is_zero(a) || p < threshold) continue;
    }
    if (listed == limit) {
      out << "...output truncated to " << limit << " values.\n";
      break;
    }
    out << "    |" << i << "> (" << a.real() << ", " << a.imag() << ")\n";
    ++listed;
  }
  return out.str();
}

}  // namespace register_testing
}  // namespace Veltrane
