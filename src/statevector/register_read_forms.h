#pragma once
// The collapse and the read of the register, written once for every machine with the register's
// operations (the one-process `QPU` and the distributed register). Besides the members the gate
// forms use, the machine provides block_select_mask, get_random_term_index, collapse, normalize,
// finish, set_read_flag, peek_read_probability_sv and owner.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/op_event_sink.h"
#include "statevector/core_block.h"
#include "statevector/core_register_helpers.h"
#include "util/bits.h"
#include "util/complex.h"

namespace Veltrane {
namespace read_forms {

// The position in `block` where a draw's rest, after the totals of the blocks before it, falls.
// The walk inside the block adds re^2 + im^2 per amplitude, the block total adds the squares
// separately; when the rest sits at the total, the walk can end a hair short and name the block's
// last position. Never an amplitude of probability 0: then the last one that is not.
inline uint64_t position_in_block(CoreBlock* block, double rest, uint64_t in_block_mask) {
  uint64_t position = 0;
  block->get_index_from_probability(rest, &position);
  block->finish();
  position &= in_block_mask;
  auto probable = [block](uint64_t p) {
    const Complex a = block->get_value(p);
    return a.real() * a.real() + a.imag() * a.imag() > 0.0;
  };
  if (!probable(position)) {
    for (uint64_t p = in_block_mask + 1; p-- > 0;) {
      if (probable(p)) {
        position = p;
        break;
      }
    }
  }
  return position;
}

// Keeps only the amplitudes whose qubits in mask equal value_bits.
template <class M>
void collapse(M& m, uint64_t mask, uint64_t value_bits) {
  m.verify_allocated();
  mask &= m.all_mask;
  value_bits &= mask;
  const uint64_t block_mask = mask & m.block_select_mask;
  const uint64_t inner_mask = mask & m.in_block_mask;
  const uint64_t inner_value = value_bits & m.in_block_mask;
  m.for_each_block([&](uint64_t k, CoreBlock* block) {
    if (block->all_zero) return;
    if (((k << m.block_qubits) ^ value_bits) & block_mask)
      block->set_zero();
    else if (inner_mask != 0)
      block->collapse(inner_mask, inner_value);
  });
}

// Measures the qubits of mask with one draw; outcome bit k goes to flag first_flag + k.
template <class M>
uint64_t read(M& m, uint64_t mask, int64_t condition, int64_t first_flag) {
  m.verify_allocated();
  if (!m.condition_holds(condition)) return 0;
  const uint64_t x = m.get_random_term_index();
  // A qubit beyond the register reads as 0 and gets its flag like the others (after them, as
  // it lies above them).
  const uint64_t named = mask;
  mask &= m.all_mask;
  const uint64_t outcome = x & mask;
  m.collapse(mask, outcome);
  m.normalize();
  m.finish();
  if (first_flag != 0) {
    uint64_t k = 0;
    for (uint64_t rest = named; rest != 0; rest &= rest - 1, ++k) {
      const uint64_t q = lowest_bit_index(rest);
      m.set_read_flag(register_helpers::flag_offset(first_flag, k), static_cast<int>((outcome >> q) & 1));
    }
  }
  m.known_classical_mask |= mask;
  return outcome;
}

// Records an event when the qubits of mask are not certain to hold value_bits.
template <class M>
void assert_value(M& m, uint64_t value_bits, uint64_t mask, const std::string& name, uint64_t event_id,
                  int64_t condition) {
  m.verify_allocated();
  if (!m.condition_holds(condition)) return;
  const double p = m.peek_read_probability_sv(value_bits, mask, 1.0);
  if (p < 0.99999) {
    char text[96];
    std::snprintf(text, sizeof text, "Error: assert check failed: mask:%llx expected value:%llx",
                  static_cast<unsigned long long>(mask), static_cast<unsigned long long>(value_bits));
    if (m.owner != nullptr) m.owner->record_event(name, text, event_id);
  }
}

// pull_state_specific() of a register of num_qubits qubits (mask nonzero): the sub-state of the
// qubits `mask` in the heaviest slice of the other qubits (on a tie, the one with more nonzero
// amplitudes), and " entangled ..." added to text where the slices disagree. `finish` applies
// what the register holds back, `amplitude(i)` reads amplitude i.
template <class Finish, class Read>
void pull_specific(uint64_t num_qubits, std::string& text, Complex* destination, uint64_t mask, uint64_t count,
                   Finish&& finish, Read&& amplitude) {
  using register_helpers::is_zero;
  const uint64_t all_mask = (uint64_t(1) << num_qubits) - 1;
  if ((mask & ~all_mask) != 0) {
    throw std::runtime_error("Error: pull_state_specific() qubit mask selects qubits outside the register of " +
                             std::to_string(num_qubits) + " qubits.");
  }
  const uint64_t sub_terms = uint64_t(1) << register_helpers::popcount(mask);
  if (count < sub_terms) {
    throw std::runtime_error("Error: pull_state_specific() dest buffer holds " + std::to_string(count) +
                             " amplitudes, but the qubits selected need " + std::to_string(sub_terms) + ".");
  }
  finish();
  std::vector<uint64_t> offsets(sub_terms);
  for (uint64_t j = 0; j < sub_terms; ++j) offsets[j] = register_helpers::deposit_bits(j, mask);

  std::vector<Complex> reference(sub_terms), current(sub_terms);
  double reference_weight = -1.0;
  uint64_t reference_count = 0;
  bool entangled = false;
  const uint64_t others = all_mask & ~mask;
  uint64_t r = 0;
  while (true) {
    double weight = 0.0;
    uint64_t nonzero = 0;
    for (uint64_t j = 0; j < sub_terms; ++j) {
      const Complex a = amplitude(r | offsets[j]);
      current[j] = a;
      weight += a.real() * a.real() + a.imag() * a.imag();
      if (!is_zero(a)) ++nonzero;
    }
    if (!entangled && reference_weight > 0.0 && weight > 0.0) {
      for (uint64_t j = 0; j < sub_terms; ++j) {
        const Complex s = current[j], f = reference[j];
        const double mine = (s.real() * s.real() + s.imag() * s.imag()) / weight;
        const double theirs = (f.real() * f.real() + f.imag() * f.imag()) / reference_weight;
        if (std::fabs(mine - theirs) > 1e-5 && mine + theirs > 1e-5) {
          entangled = true;
          break;
        }
      }
    }
    if (weight > reference_weight || (weight == reference_weight && nonzero > reference_count)) {
      reference.swap(current);
      reference_weight = weight;
      reference_count = nonzero;
    }
    if (r == others) break;
    r = ((r | mask) + 1) & others;  // next index of the other qubits
  }
  for (uint64_t j = 0; j < sub_terms; ++j) destination[j] = reference[j];
  if (entangled) text += " entangled with the overall state of the circuit.";
}

}  // namespace read_forms
}  // namespace Veltrane
