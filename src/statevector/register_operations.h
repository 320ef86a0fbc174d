#pragma once
// The register's measurement and Pauli products, written once for every machine that holds a
// register (the one-process `QPU` and the distributed register, each deriving from
// RegisterOperations<itself>), on top of its gate set (register_gate_forms.h): both take the very
// same masks, draws and steps, and each provides only what depends on where its amplitudes are.
//
// Besides what the gate set and the read forms (register_read_forms.h) use, the machine provides
// finish, scale_probability and
// - for_pauli_blocks(x_mask, controls, anti, pass, run): run(lower, partner) for every block (or
//   pair of blocks) that a Pauli product over x touches and that is not all zero on both sides;
//   true when pairs of blocks were dispatched (their tasks are carried out before anything else);
// - held_blocks(), first_held_block(): how many blocks it holds, and the `index` of the first
//   (its number in the whole register);
// - whole_register(per_block): one value per held block made one per block of the whole register,
//   in block order;
// - random_draw(): a draw in [0, 1), the same wherever the register's parts are;
// - drawn_position(block, rest): the position inside block `block` of the whole register that the
//   rest of a draw names;
// - set_basis_state(index): the state |index> of the whole register;
// - largest_terms(n, indices, amplitudes): the n largest amplitudes into the zeroed lists.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "statevector/core_block.h"
#include "statevector/core_register_helpers.h"
#include "statevector/pauli_phase_group.h"
#include "statevector/register_gate_forms.h"
#include "statevector/register_read_forms.h"
#include "util/complex.h"

namespace Veltrane {

// What a walk over the blocks of a Pauli product is for: `update` changes the amplitudes of both
// blocks of each pair, `sum` adds a term per pair, which the pair's lower block takes.
enum class PauliPass { update, sum };

template <class Machine>
class RegisterOperations : public RegisterGateForms<Machine> {
 public:
  // ---- Measurement ----
  void collapse(uint64_t mask, uint64_t value_bits) { read_forms::collapse(self(), mask, value_bits); }
  uint64_t read(uint64_t mask, int64_t condition, int64_t first_flag) {
    return read_forms::read(self(), mask, condition, first_flag);
  }
  void write(uint64_t value_bits, uint64_t mask, int64_t condition, int64_t first_flag);
  // An index drawn with the probabilities of the amplitudes (never one of probability 0); the
  // whole mask when every amplitude is 0.
  uint64_t get_random_term_index();
  void postselect_sv(uint64_t value_bits, uint64_t mask);
  double peek_total_probability() {
    self().verify_allocated();
    std::vector<double> totals;
    return block_probabilities(totals);
  }
  double peek_read_probability_sv(uint64_t value_bits, uint64_t mask, double threshold);
  double normalize();
  // The n largest amplitudes by probability, largest first (ties: the lower index first).
  void peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) {
    Machine& m = self();
    m.verify_allocated();
    for (uint64_t i = 0; i < n; ++i) {
      indices[i] = 0;
      amplitudes[i] = Complex(0.0, 0.0);
    }
    m.finish();
    if (n != 0) m.largest_terms(n, indices, amplitudes);
  }
  void assert_value(uint64_t value_bits, uint64_t mask, const std::string& name, uint64_t event_id,
                    int64_t condition) {
    read_forms::assert_value(self(), value_bits, mask, name, event_id, condition);
  }

  // ---- Pauli products ----
  void ppr(double angle, uint64_t x_mask, uint64_t z_mask, uint64_t controls, uint64_t anti, int64_t condition);
  double pps(uint64_t x_mask, uint64_t z_mask);
  bool ppm(int sign, uint64_t x_mask, uint64_t z_mask, int64_t condition, int64_t result_flag);
  void pcp(double code, uint64_t x_mask, uint64_t z_mask, int64_t condition) {
    pauli_controlled_phase(self(), code, x_mask, z_mask, condition);
    self().removable_finish();
  }

 protected:
  // Every block's probability (zero blocks 0), in block order over the whole register; returns
  // their sum in that order.
  double block_probabilities(std::vector<double>& totals);

 private:
  Machine& self() { return static_cast<Machine&>(*this); }
  double sum_in_block_order(const std::vector<double>& held) {
    double total = 0.0;
    for (double v : self().whole_register(held)) total += v;
    return total;
  }
};

template <class Machine>
void RegisterOperations<Machine>::write(uint64_t value_bits, uint64_t mask, int64_t condition, int64_t first_flag) {
  Machine& m = self();
  m.verify_allocated();
  if (!m.condition_holds(condition)) return;
  const uint64_t named = mask;  // the read stores 0 for a qubit beyond the register
  mask &= m.all_mask;
  if (mask == m.all_mask) {
    m.set_basis_state(value_bits & m.all_mask);
  } else {
    const uint64_t found = read(named, 0, first_flag);
    const uint64_t flip = (found ^ value_bits) & mask;
    if (flip != 0) m.op_not(flip, 0, 0, 0);
  }
  m.known_classical_mask |= mask;
  m.removable_finish();
}

template <class Machine>
double RegisterOperations<Machine>::block_probabilities(std::vector<double>& totals) {
  Machine& m = self();
  std::vector<double> held(m.held_blocks(), 0.0);
  const uint64_t first = m.first_held_block();
  m.for_each_block([&](uint64_t, CoreBlock* block) {
    if (!block->all_zero) block->peek_read_probability(&held[block->index - first], 0, 0, 0.0);
  });
  // Each block's sum is its own task: they run side by side.
  m.finish();
  totals = m.whole_register(held);
  double total = 0.0;
  for (double t : totals) total += t;
  return total;
}

template <class Machine>
uint64_t RegisterOperations<Machine>::get_random_term_index() {
  Machine& m = self();
  m.verify_allocated();
  std::vector<double> totals;
  const double total = block_probabilities(totals);
  double r = m.random_draw() * total;
  const uint64_t num_blocks = totals.size();
  uint64_t chosen = num_blocks, last_positive = num_blocks;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    if (!(totals[k] > 0.0)) continue;
    last_positive = k;
    if (r <= totals[k]) {
      chosen = k;
      break;
    }
    r -= totals[k];
  }
  // Rounding in the running subtraction can leave r a hair above the last block's total; the draw
  // then belongs to the last block that holds any probability, never to an empty index.
  if (chosen == num_blocks && last_positive != num_blocks) {
    chosen = last_positive;
    r = totals[chosen];
  }
  if (chosen == num_blocks) return m.all_mask;
  return (chosen << m.block_qubits) | m.drawn_position(chosen, r);
}

template <class Machine>
void RegisterOperations<Machine>::postselect_sv(uint64_t value_bits, uint64_t mask) {
  Machine& m = self();
  m.verify_allocated();
  mask &= m.all_mask;
  collapse(mask, value_bits & mask);
  m.finish();
  const double p = normalize();
  if (p == 0.0) throw std::runtime_error("Error: qc.postselect() no nonzero terms match desired value.");
}

template <class Machine>
double RegisterOperations<Machine>::peek_read_probability_sv(uint64_t value_bits, uint64_t mask, double threshold) {
  Machine& m = self();
  m.verify_allocated();
  std::vector<double> sums(m.held_blocks(), 0.0);
  const uint64_t first = m.first_held_block();
  const uint64_t block_mask = mask & m.block_select_mask;
  m.for_each_block([&](uint64_t k, CoreBlock* block) {
    if ((block_mask & (value_bits ^ (k << m.block_qubits))) != 0 || block->all_zero) return;
    block->peek_read_probability(&sums[block->index - first], value_bits & m.in_block_mask, mask & m.in_block_mask,
                                 threshold);
  });
  m.finish();
  const double total = sum_in_block_order(sums);
  m.removable_finish();
  return total;
}

template <class Machine>
double RegisterOperations<Machine>::normalize() {
  Machine& m = self();
  m.verify_allocated();
  const double p = peek_total_probability();
  m.finish();
  if (p != 1.0 && p != 0.0) {
    m.scale_probability(1.0 / std::sqrt(p));
    m.finish();
  }
  return p;
}

template <class Machine>
void RegisterOperations<Machine>::ppr(double angle, uint64_t x_mask, uint64_t z_mask, uint64_t controls,
                                      uint64_t anti, int64_t condition) {
  Machine& m = self();
  m.verify_allocated();
  if (!m.condition_holds(condition)) return;
  x_mask &= m.all_mask;
  z_mask &= m.all_mask;
  controls &= m.all_mask;
  if ((x_mask | z_mask) == 0) return;
  m.known_classical_mask &= ~(x_mask | z_mask);
  const double theta = register_helpers::radians(angle);
  const double sine = std::sin(theta), cosine = std::cos(theta);
  const uint64_t inner_controls = controls & m.in_block_mask;
  const uint64_t inner_anti = controls & anti & m.in_block_mask;
  if (m.for_pauli_blocks(x_mask, controls, anti, PauliPass::update, [&](CoreBlock* block, CoreBlock*) {
        block->op_ppr(x_mask, z_mask, inner_controls, sine, cosine, inner_anti);
      }))
    m.finish();
  m.removable_finish();
}

template <class Machine>
double RegisterOperations<Machine>::pps(uint64_t x_mask, uint64_t z_mask) {
  Machine& m = self();
  m.verify_allocated();
  x_mask &= m.all_mask;
  z_mask &= m.all_mask;
  if ((x_mask | z_mask) == 0) return 0.0;
  std::vector<double> slots(m.held_blocks(), 0.0);
  const uint64_t first = m.first_held_block();
  // The lower block of a pair is always one the machine holds.
  m.for_pauli_blocks(x_mask, 0, 0, PauliPass::sum, [&](CoreBlock* block, CoreBlock*) {
    block->op_pps(x_mask, z_mask, &slots[block->index - first]);
  });
  m.finish();
  const double total = sum_in_block_order(slots);
  m.removable_finish();
  return total;
}

template <class Machine>
bool RegisterOperations<Machine>::ppm(int sign, uint64_t x_mask, uint64_t z_mask, int64_t condition,
                                      int64_t result_flag) {
  Machine& m = self();
  m.verify_allocated();
  if (!m.condition_holds(condition)) return false;
  x_mask &= m.all_mask;
  z_mask &= m.all_mask;
  int outcome = 0;
  if ((x_mask | z_mask) != 0) {
    const double p = pps(x_mask, z_mask);
    const double r = m.random_draw();
    outcome = p <= r ? 1 : 0;
    m.for_pauli_blocks(x_mask, 0, 0, PauliPass::update,
                       [&](CoreBlock* block, CoreBlock*) { block->op_ppm(x_mask, z_mask, outcome); });
    m.finish();
    normalize();
    m.finish();
  }
  // The identity product (no qubit selected) has the single eigenvalue +1: outcome 0, state kept.
  if (sign == -1) outcome ^= 1;
  if (result_flag != 0) m.set_read_flag(result_flag, outcome);
  // Only a Z measurement leaves its qubit in a basis state; after X or Y it is in |+>, |-> or the
  // like, which a release must still check. A qubit carrying X or Y may leave the basis value it
  // was known to hold (a qubit carrying only Z keeps it), so it is no longer known.
  m.known_classical_mask &= ~x_mask;
  if (register_helpers::popcount(x_mask | z_mask) == 1 && x_mask == 0) m.known_classical_mask |= z_mask;
  m.removable_finish();
  return outcome != 0;
}

}  // namespace Veltrane
