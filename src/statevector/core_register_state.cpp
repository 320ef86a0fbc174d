/*
 * Moves amplitudes in and out of the register: single values, whole states, a range of qubits,
 * comparison, clearing, random filling and cloning. The high bits of a state index select the
 * block and the low bits the place inside it. Gates may still be collected or queued when a call
 * arrives, so settle_run or finish has to come before amplitudes are touched. Code that replaces
 * amplitudes must also keep known_classical_mask truthful, because it records which qubits have a
 * definite value.
 */
#include "statevector/core_register.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "statevector/core_block.h"
#include "statevector/core_register_helpers.h"
#include "statevector/register_read_forms.h"
#include "util/byte_size.h"
#include "util/memory_probe.h"
#include "util/random.h"

namespace Veltrane {

using namespace register_helpers;

double QPU::random_draw() const { return random_zero_to_one(); }

uint64_t QPU::drawn_position(uint64_t block_number, double rest) {
  CoreBlock* block = blocks[block_number].get();
  return read_forms::position_in_block(block, rest, in_block_mask);
}

// Clearing has to come first: set_value changes one amplitude and leaves the others as they are.
void QPU::set_basis_state(uint64_t index) {
  set_zero();
  set_value(index, Complex(1.0, 0.0));
}

void QPU::scale_probability(double factor) {
  verify_allocated();
  settle_run();
  for (auto& block : blocks)
    if (!block->all_zero) block->scale_probability(factor);
}

void QPU::set_value(uint64_t index, Complex amplitude) {
  verify_index(index, "set_value");
  settle_run();
  // With 4 block qubits, index 37 (0b100101) is place 5 of block 2.
  blocks[index >> block_qubits]->set_value(index & in_block_mask, amplitude);
}

Complex QPU::get_value(uint64_t index) {
  verify_index(index, "get_value");
  settle_run();
  CoreBlock* block = blocks[index >> block_qubits].get();
  if (block->all_zero) return Complex(0.0, 0.0);
  // Inside a gate run the block may still hold queued gates (only its own: pair tasks on two
  // blocks are carried out within their gate).
  if (!block->idle()) block->finish();
  return block->get_value(index & in_block_mask);
}

// Runs before an index is split, since an index past the end would select a block that does not
// exist. The operation name only serves the message.
void QPU::verify_index(uint64_t index, const char* operation) const {
  verify_allocated();
  if (index >= total_terms) {
    throw std::runtime_error(std::string("Error: qc.") + operation + "() index " + std::to_string(index) +
                             " is outside the register of " + std::to_string(num_qubits) + " qubits.");
  }
}

Complex QPU::peek_value(uint64_t index, Complex* out) {
  // Checked here although get_value checks again, so that the message names the operation the
  // caller used.
  verify_index(index, "peek_value");
  const Complex amplitude = get_value(index);
  *out = amplitude;
  return amplitude;
}

void QPU::largest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) {
  for (auto& block : blocks) block->peek_n_biggest_terms(n, indices, amplitudes);
  removable_finish();
}

// The buffer may be larger than the state; what lies past total_terms is left untouched. Block k
// goes to k * block_terms, which puts the amplitudes in index order wherever the blocks are
// stored.
void QPU::pull_state_sv(Complex* destination, uint64_t count) {
  verify_allocated();
  if (count < total_terms) {
    throw std::runtime_error("Error: pull_state() dest buffer holds " + std::to_string(count) +
                             " amplitudes, but the state vector has " + std::to_string(total_terms) + ".");
  }
  finish();
  for (uint64_t k = 0; k < num_blocks; ++k) blocks[k]->get_all_values(destination + k * block_terms);
  removable_finish();
}

void QPU::pull_state_specific_sv(std::string& text, Complex* destination, uint64_t mask, uint64_t count) {
  verify_allocated();
  if (mask == 0) {
    pull_state_sv(destination, count);
    return;
  }
  read_forms::pull_specific(
      num_qubits, text, destination, mask, count, [this] { finish(); },
      [this](uint64_t i) { return get_value(i); });
  removable_finish();
}

// With mask 0 the source replaces the whole state. Otherwise the selected qubits are first written
// to 0, and each remaining amplitude is then spread over the source's values, which leaves those
// qubits in a product with the rest.
void QPU::push_state_sv(const Complex* source, uint64_t mask, uint64_t count) {
  verify_allocated();
  finish();
  // The source must match the register exactly: amplitudes past it would be dropped unseen.
  if (mask == 0) {
    if (count != total_terms) {
      throw std::runtime_error("Error: push_state() source buffer holds " + std::to_string(count) +
                               " amplitudes, but the state vector has " + std::to_string(total_terms) + ".");
    }
    for (uint64_t k = 0; k < num_blocks; ++k) blocks[k]->set_all_values(source + k * block_terms);
    // The new state says nothing about which qubits are classical.
    known_classical_mask = 0;
    removable_finish();
    return;
  }
  const uint64_t low = lowest_bit_mask(mask);
  // Mask 0b0110 gives range 3, and 3 & 4 is 0, so it is accepted; 0b0101 gives 5, and 5 & 6 is 4,
  // so it is refused.
  const uint64_t range = mask / low;  // 2^m - 1 when the qubits are consecutive
  if ((mask & ~all_mask) != 0 || (range & (range + 1)) != 0) {
    throw std::runtime_error(
        "Error: push_state() qubit mask must select one range of consecutive qubits inside the register of " +
        std::to_string(num_qubits) + " qubits.");
  }
  const uint64_t sub_terms = range + 1;
  if (count != sub_terms) {
    throw std::runtime_error("Error: push_state() source buffer holds " + std::to_string(count) +
                             " amplitudes, but the qubits selected need " + std::to_string(sub_terms) + ".");
  }
  const unsigned t0 = bit_index(low);
  write(0, mask, 0, 0);
  finish();
  const uint64_t others = all_mask & ~mask;
  uint64_t e = 0;
  while (true) {
    const Complex a = get_value(e);
    if (!is_zero(a)) {
      // The pass for j = 0 overwrites the amplitude at e itself, so the products must use the copy
      // in a.
      for (uint64_t j = 0; j < sub_terms; ++j) set_value(e | (j << t0), multiply(a, source[j]));
    }
    if (e == others) break;
    // Setting the mask bits lets the carry of + 1 pass over them. For mask 0b0110 in 4 qubits e
    // runs through 0, 1, 8 and 9. The end is tested after the body, so a mask of all qubits still
    // gets its single pass.
    e = ((e | mask) + 1) & others;
  }
  // The pushed qubits now hold the caller's state, not the zeros the write left there.
  known_classical_mask &= ~mask;
  removable_finish();
}

bool QPU::check_state(const Complex* expected, double tolerance, bool, uint64_t count) {
  verify_allocated();
  if (count < total_terms) {
    throw std::runtime_error("Error: check_state() buffer holds " + std::to_string(count) +
                             " amplitudes, but the state vector has " + std::to_string(total_terms) + ".");
  }
  finish();
  bool same = true;
  for (uint64_t k = 0; k < num_blocks && same; ++k)
    same = blocks[k]->check_all_values(expected + k * block_terms, tolerance);
  removable_finish();
  return same;
}

void QPU::set_random(bool normalise) {
  verify_allocated();
  known_classical_mask = 0;
  settle_run();
  for (auto& block : blocks) block->set_random();
  // The whole state must be filled before normalize works out its scale.
  finish();
  if (normalise) normalize();
  removable_finish();
}

// Leaves a vector of total probability 0, which is no valid state until the caller sets an
// amplitude.
void QPU::set_zero() {
  verify_allocated();
  settle_run();
  for (uint64_t k = 0; k < num_blocks; ++k) {
    CoreBlock* block = blocks[k].get();
    if (block == nullptr) {
      printf("ERROR at %s:%d: block %d is NULL\n", __FILE__, __LINE__, static_cast<int>(k));
      throw std::runtime_error("Error: NULL state vector block");
    }
    if (!block->all_zero) block->set_zero();
  }
  finish();
}

// Clears every amplitude whose index has at least one bit of mask set, without rescaling the rest.
// With 2 block qubits and mask 0b100001, blocks 8 to 15 are cleared whole and the others lose
// their odd places.
void QPU::set_zero_mask(uint64_t mask) {
  verify_allocated();
  mask &= all_mask;
  settle_run();
  const uint64_t block_mask = mask & block_select_mask;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    CoreBlock* block = blocks[k].get();
    if (block->all_zero) continue;
    if ((k << block_qubits) & block_mask)
      block->set_zero();
    else if (mask & in_block_mask)
      block->set_zero_mask(mask & in_block_mask);
  }
  removable_finish();
}

void QPU::copy_state_from(QPU& source) {
  source.finish();
  collect_runs = source.collect_runs;
  if (!source.allocated()) {
    deallocate();
    copy_classical_from(source);
    known_classical_mask = source.known_classical_mask;
    return;
  }
  // An amplitude is two doubles, 16 bytes, so 20 qubits need 16 MiB. The check stands before reset
  // so that a refusal leaves this register's amplitudes in place.
  const uint64_t bytes = 16 * source.total_terms;
  if (!memory_can_hold(bytes))
    throw std::runtime_error("Error: clone() of " + std::to_string(source.num_qubits) + " qubits needs " +
                             human_byte_size(bytes) + " for a second state, more than the memory available.");
  // The copy's own allocation neither prints nor draws random amplitudes: it is overwritten below.
  sim_params = source.sim_params;
  sim_params.verbose = 0;
  sim_params.randomized = 0;
  reset(source.num_qubits, nullptr);
  copy_classical_from(source);
  // The copy below goes block by block, so both the number and the size of the blocks must agree.
  if (num_blocks != source.num_blocks || block_qubits != source.block_qubits) {
    deallocate();
    throw std::runtime_error("Error: clone() found a register geometry it cannot reproduce.");
  }
  for (uint64_t k = 0; k < num_blocks; ++k) {
    CoreBlock* from = source.blocks[k].get();
    CoreBlock* to = blocks[k].get();
    if (from->all_zero) {
      // After reset block 0 holds the amplitude 1 of |0>, which must go if the source has nothing
      // there.
      if (!to->all_zero) to->set_zero();
      continue;
    }
    from->bind_data();
    to->bind_data();
    if (from->data && to->data) std::memcpy(static_cast<void*>(to->data), from->data, block_terms * sizeof(Complex));
    // The memcpy bypasses the block's own setters, so the flag has to be lowered by hand;
    // otherwise reads and gates would pass over the copied amplitudes.
    to->all_zero = false;
  }
  finish();
  known_classical_mask = source.known_classical_mask;
  pcp_x_masks = source.pcp_x_masks;
  pcp_z_masks = source.pcp_z_masks;
}

}  // namespace Veltrane
