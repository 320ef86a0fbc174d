#include "statevector/core_register.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/op_event_sink.h"
#include "machine/pauli_basis.h"
#include "statevector/core_block.h"
#include "statevector/core_register_helpers.h"

namespace Veltrane {

using namespace register_helpers;

// ---------------------------------------------------------------------------------------------
// Pauli products

template <typename Run>
bool QPU::for_pauli_blocks(uint64_t x_mask, uint64_t controls, uint64_t anti, PauliPass, Run&& run) {
  settle_run();
  const uint64_t block_controls = controls >> block_qubits;
  const uint64_t block_pattern = block_controls ^ ((controls & anti) >> block_qubits);
  const uint64_t block_x = x_mask >> block_qubits;
  if (block_x == 0) {
    for (uint64_t k = 0; k < num_blocks; ++k)
      if ((k & block_controls) == block_pattern && !blocks[k]->all_zero) run(blocks[k].get(), nullptr);
    return false;
  }
  // Pair tasks read and write both blocks: what is queued goes first.
  finish();
  const uint64_t pivot = lowest_bit_mask(block_x);
  bool dispatched = false;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    if ((k & pivot) != 0 || (k & block_controls) != block_pattern) continue;
    CoreBlock* lower = blocks[k].get();
    CoreBlock* partner = blocks[k ^ block_x].get();
    if (lower->all_zero && partner->all_zero) continue;
    lower->set_op_buddy(partner);
    run(lower, partner);
    dispatched = true;
  }
  return dispatched;
}

// The operations written for both registers, with this register's walk over the blocks.
template class RegisterOperations<QPU>;

// ---------------------------------------------------------------------------------------------
// Gate-level utilities

namespace {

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

}  // namespace

uint64_t QPU::pauli_to_z(uint64_t x_mask, uint64_t z_mask) {
  RegisterGates gates{*this};
  return Veltrane::pauli_to_z(gates, x_mask, z_mask);
}

void QPU::z_to_pauli(uint64_t x_mask, uint64_t z_mask) {
  RegisterGates gates{*this};
  Veltrane::z_to_pauli(gates, x_mask, z_mask);
}

void QPU::ppr_as_gates(double angle, uint64_t x_mask, uint64_t z_mask, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  x_mask &= all_mask;
  z_mask &= all_mask;
  const uint64_t selected = x_mask | z_mask;
  if (selected == 0) return;
  const uint64_t h = pauli_to_z(x_mask, z_mask);
  rz(2.0 * angle, h, 0, 0, 0);
  z_to_pauli(x_mask, z_mask);
  known_classical_mask &= ~selected;
  removable_finish();
}

bool QPU::ppm_as_gates(int sign, uint64_t x_mask, uint64_t z_mask, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return false;
  x_mask &= all_mask;
  z_mask &= all_mask;
  const uint64_t selected = x_mask | z_mask;
  if (selected == 0) return false;
  const uint64_t known = known_classical_mask;
  const uint64_t h = pauli_to_z(x_mask, z_mask);
  if (sign == -1) op_not(h, 0, 0, 0);
  const bool outcome = read(h, 0, 0) != 0;
  if (sign == -1) op_not(h, 0, 0, 0);
  z_to_pauli(x_mask, z_mask);
  // As for ppm: the gates in between say nothing; qubits carrying X or Y are no longer known,
  // and a single-qubit Z measurement leaves a known basis value.
  known_classical_mask = known & ~x_mask;
  if (popcount(selected) == 1 && x_mask == 0) known_classical_mask |= selected;
  removable_finish();
  return outcome;
}

uint64_t QPU::QFT(uint64_t mask, bool measure, bool from_high, bool) {
  verify_allocated();
  mask &= all_mask;
  std::vector<int> order;
  for (int q = 0; q < 64; ++q)
    if ((mask >> q) & 1) order.push_back(q);
  if (from_high) std::reverse(order.begin(), order.end());
  uint64_t result = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint64_t q = uint64_t(1) << order[i];
    hadamard(q, 0, 0, 0);
    double alpha = 90.0;
    for (size_t j = i + 1; j < order.size(); ++j) {
      phase(alpha, 0, q | (uint64_t(1) << order[j]), 0, 0);
      alpha /= 2.0;
    }
    if (measure) result |= read(q, 0, 0);
  }
  removable_finish();
  return result;
}

std::string QPU::print_state_vector_to_string(int line, double threshold, uint64_t limit) {
  verify_allocated();
  finish();
  std::ostringstream out;
  if (line < 0)
    out << "  State vector:\n";
  else
    out << "  State vector at line " << line << "\n";
  uint64_t listed = 0;
  for (uint64_t i = 0; i < total_terms; ++i) {
    const Complex a = get_value(i);
    if (threshold > 0.0) {
      const double p = a.real() * a.real() + a.imag() * a.imag();
      if (is_zero(a) || p < threshold) continue;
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

void QPU::print_state_vector(int line, double threshold, uint64_t limit) {
  const std::string text = print_state_vector_to_string(line, threshold, limit);
  fputs(text.c_str(), stdout);
}
}  // namespace Veltrane
