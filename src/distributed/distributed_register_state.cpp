// The distributed register's measurement, state access and Pauli products: every sum is gathered
// from the ranks and added in block order, every draw is made on rank 0 and broadcast.
#include "distributed/distributed_register.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "statevector/core_block.h"
#include "statevector/core_block_store.h"
#include "statevector/core_register_helpers.h"
#include "statevector/pauli_phase_group.h"
#include "statevector/register_gate_forms.h"
#include "statevector/register_read_forms.h"
#include "util/byte_size.h"
#include "util/random.h"

namespace Veltrane {

using namespace register_helpers;

// ---------------------------------------------------------------------------------------------
// Measurement and state access

std::vector<double> DistributedQPU::gathered(const std::vector<double>& mine) {
  return world.all_gather(mine.data(), mine.size());
}

// Every block's probability (zero blocks 0), on every rank, in block order; returns their sum
// in that order.
double DistributedQPU::block_probabilities(std::vector<double>& totals) {
  std::vector<double> mine(local_blocks, 0.0);
  for (uint64_t k = 0; k < local_blocks; ++k)
    if (!block(k)->all_zero) block(k)->peek_read_probability(&mine[k], 0, 0, 0.0);
  // Each block's sum is its own task: they run side by side on the work pool.
  local.finish();
  totals = gathered(mine);
  double total = 0.0;
  for (double t : totals) total += t;
  return total;
}

uint64_t DistributedQPU::get_random_term_index() {
  verify_allocated();
  std::vector<double> totals;
  const double total = block_probabilities(totals);
  const double draw = world.broadcast(world.rank() == 0 ? random_zero_to_one() : 0.0, 0);
  double r = draw * total;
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
  if (chosen == num_blocks && last_positive != num_blocks) {
    chosen = last_positive;
    r = totals[chosen];
  }
  if (chosen == num_blocks) return all_mask;
  const int holder = static_cast<int>(chosen / local_blocks);
  uint64_t position = 0;
  if (world.rank() == holder) {
    CoreBlock* b = block(chosen - first_block);
    b->get_index_from_probability(r, &position);
    b->finish();
    position &= in_block_mask;
    // As in one process: never an amplitude of probability 0.
    auto probable = [b](uint64_t p) {
      const Complex a = b->get_value(p);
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
  }
  position = world.broadcast(position, holder);
  return (chosen << block_qubits) | position;
}

void DistributedQPU::collapse(uint64_t mask, uint64_t value_bits) {
  read_forms::collapse(*this, mask, value_bits);
}

uint64_t DistributedQPU::read(uint64_t mask, int64_t condition, int64_t first_flag) {
  return read_forms::read(*this, mask, condition, first_flag);
}

void DistributedQPU::write(uint64_t value_bits, uint64_t mask, int64_t condition, int64_t first_flag) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  mask &= all_mask;
  if (mask == all_mask) {
    local.set_zero();
    const uint64_t index = value_bits & all_mask;
    if ((index >> local_qubits) == static_cast<uint64_t>(world.rank()))
      local.set_value(index & local_mask, Complex(1.0, 0.0));
  } else {
    const uint64_t found = read(mask, 0, first_flag);
    const uint64_t flip = (found ^ value_bits) & mask;
    if (flip != 0) op_not(flip, 0, 0, 0);
  }
  known_classical_mask |= mask;
  finish();
}

void DistributedQPU::postselect_sv(uint64_t value_bits, uint64_t mask) {
  verify_allocated();
  mask &= all_mask;
  collapse(mask, value_bits & mask);
  finish();
  const double p = normalize();
  if (p == 0.0) throw std::runtime_error("Error: qc.postselect() no nonzero terms match desired value.");
}

double DistributedQPU::peek_total_probability() {
  verify_allocated();
  std::vector<double> totals;
  return block_probabilities(totals);
}

double DistributedQPU::peek_read_probability_sv(uint64_t value_bits, uint64_t mask, double threshold) {
  verify_allocated();
  std::vector<double> mine(local_blocks, 0.0);
  const uint64_t block_mask = mask & block_select_mask;
  for (uint64_t k = 0; k < local_blocks; ++k) {
    if ((block_mask & (value_bits ^ ((first_block + k) << block_qubits))) != 0 || block(k)->all_zero) continue;
    block(k)->peek_read_probability(&mine[k], value_bits & in_block_mask, mask & in_block_mask, threshold);
  }
  local.finish();
  double total = 0.0;
  for (double s : gathered(mine)) total += s;
  finish();
  return total;
}

double DistributedQPU::normalize() {
  verify_allocated();
  const double p = peek_total_probability();
  finish();
  if (p != 1.0 && p != 0.0) {
    local.scale_probability(1.0 / std::sqrt(p));
    finish();
  }
  return p;
}

Complex DistributedQPU::get_value(uint64_t index) {
  verify_allocated();
  if (index > all_mask) {
    throw std::runtime_error("Error: qc.get_value() index " + std::to_string(index) + " is outside the register of " +
                             std::to_string(num_qubits) + " qubits.");
  }
  const int holder = static_cast<int>(index >> local_qubits);
  double parts[2] = {0.0, 0.0};
  if (world.rank() == holder) {
    const Complex a = local.get_value(index & local_mask);
    parts[0] = a.real();
    parts[1] = a.imag();
  }
  parts[0] = world.broadcast(parts[0], holder);
  parts[1] = world.broadcast(parts[1], holder);
  return Complex(parts[0], parts[1]);
}

void DistributedQPU::pull_state_sv(Complex* destination, uint64_t count) {
  verify_allocated();
  const uint64_t total_terms = all_mask + 1;
  if (count < total_terms) {
    throw std::runtime_error("Error: pull_state() dest buffer holds " + std::to_string(count) +
                             " amplitudes, but the state vector has " + std::to_string(total_terms) + ".");
  }
  finish();
  const uint64_t terms = in_block_mask + 1;
  const uint64_t bytes = terms * 16;
  if (world.rank() == 0) {
    for (uint64_t k = 0; k < local_blocks; ++k) block(k)->get_all_values(destination + k * terms);
    for (int q = 1; q < world.size(); ++q)
      for (uint64_t k = 0; k < local_blocks; ++k)
        world.receive(destination + (static_cast<uint64_t>(q) * local_blocks + k) * terms, bytes, q);
  } else {
    std::vector<Complex> staging(terms);
    for (uint64_t k = 0; k < local_blocks; ++k) {
      block(k)->get_all_values(staging.data());
      world.send(staging.data(), bytes, 0);
    }
  }
  finish();
}

void DistributedQPU::peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) {
  verify_allocated();
  for (uint64_t i = 0; i < n; ++i) {
    indices[i] = 0;
    amplitudes[i] = Complex(0.0, 0.0);
  }
  finish();
  if (n == 0) return;
  // Each rank's list over its blocks in order, then every rank's candidates merged in block
  // order with the same rule: ties keep the earlier index ahead, as one pass over all blocks.
  std::vector<uint64_t> my_indices(n, 0);
  std::vector<Complex> my_values(n, Complex(0.0, 0.0));
  for (uint64_t k = 0; k < local_blocks; ++k) block(k)->peek_n_biggest_terms(n, my_indices.data(), my_values.data());
  std::vector<double> packed(3 * n);
  for (uint64_t i = 0; i < n; ++i) {
    std::memcpy(&packed[3 * i], &my_indices[i], sizeof(double));
    packed[3 * i + 1] = my_values[i].real();
    packed[3 * i + 2] = my_values[i].imag();
  }
  const std::vector<double> all = gathered(packed);
  std::vector<double> best(n, 0.0);
  for (int q = 0; q < world.size(); ++q) {
    for (uint64_t i = 0; i < n; ++i) {
      const double* entry = &all[(static_cast<uint64_t>(q) * n + i) * 3];
      const Complex a(entry[1], entry[2]);
      const double p = a.real() * a.real() + a.imag() * a.imag();
      if (!(p > best[n - 1])) continue;
      uint64_t at = 0;
      while (!(best[at] < p)) ++at;
      for (uint64_t j = n - 1; j > at; --j) {
        best[j] = best[j - 1];
        indices[j] = indices[j - 1];
        amplitudes[j] = amplitudes[j - 1];
      }
      best[at] = p;
      std::memcpy(&indices[at], entry, sizeof(uint64_t));
      amplitudes[at] = a;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Pauli products

// Runs `run(lower, partner)` for every block pair (or block) the product over x touches, as the
// one-process register does; a partner on another rank is a copy in the exchange buffer. With
// both_halves, both ranks of a remote pair get the pair and each keeps its own half; otherwise
// only the rank of the lower block does (sums).
template <typename Run>
bool DistributedQPU::for_pauli_blocks(uint64_t x_mask, uint64_t controls, uint64_t anti, bool both_halves,
                                      Run&& run) {
  // The gates the local register has collected come first: the exchange below reads the blocks'
  // amplitudes directly.
  local.finish();
  const uint64_t block_controls = controls >> block_qubits;
  const uint64_t block_pattern = block_controls ^ ((controls & anti) >> block_qubits);
  const uint64_t block_x = x_mask >> block_qubits;
  if (block_x == 0) {
    for (uint64_t k = 0; k < local_blocks; ++k)
      if (((first_block + k) & block_controls) == block_pattern && !block(k)->all_zero) run(block(k), nullptr);
    return false;
  }
  const uint64_t pivot = lowest_bit_mask(block_x);
  const uint64_t rank_x = block_x / local_blocks;
  const uint64_t local_x = block_x & (local_blocks - 1);
  bool dispatched = false;
  if (rank_x == 0) {
    for (uint64_t k = 0; k < local_blocks; ++k) {
      const uint64_t number = first_block + k;
      if ((number & pivot) != 0 || (number & block_controls) != block_pattern) continue;
      CoreBlock* lower = block(k);
      CoreBlock* partner = block(k ^ local_x);
      if (lower->all_zero && partner->all_zero) continue;
      lower->set_op_buddy(partner);
      run(lower, partner);
      dispatched = true;
    }
    return dispatched;
  }
  const int partner_rank = static_cast<int>(static_cast<uint64_t>(world.rank()) ^ rank_x);
  const std::vector<uint8_t> theirs = partner_zero_hints(partner_rank);
  // Both ranks walk the pairs in the order of their lower block numbers, so that each transfer
  // meets its counterpart.
  std::vector<std::pair<uint64_t, uint64_t>> pairs;  // (lower block number, local block)
  for (uint64_t k = 0; k < local_blocks; ++k) {
    const uint64_t number = first_block + k;
    const uint64_t lower_number = (number & pivot) == 0 ? number : number ^ block_x;
    if ((lower_number & block_controls) != block_pattern) continue;
    if (block(k)->all_zero && theirs[k ^ local_x] != 0) continue;
    pairs.emplace_back(lower_number, k);
  }
  std::sort(pairs.begin(), pairs.end());
  const uint64_t bytes = uint64_t(16) << block_qubits;
  const uint64_t sent_before = world.bytes_sent;
  uint64_t step = 0;
  for (const auto& [lower_number, k] : pairs) {
    CoreBlock* mine = block(k);
    const uint64_t number = first_block + k;
    const bool lower = number == lower_number;
    CoreBlock* shadow = shadow_for(step++, number ^ block_x);
    mine->finish();
    mine->lock(true);
    shadow->lock(false);
    if (both_halves)
      world.exchange(mine->data, shadow->data, bytes, partner_rank);
    else if (lower)
      world.receive(shadow->data, bytes, partner_rank);
    else
      world.send(mine->data, bytes, partner_rank);
    shadow->unlock(true);
    mine->unlock(true);
    if (!both_halves && !lower) continue;
    CoreBlock* lo = lower ? mine : shadow;
    CoreBlock* hi = lower ? shadow : mine;
    if (local.threaded) lo->finish();
    lo->set_op_buddy(hi);
    run(lo, hi);
    shadow_users[static_cast<size_t>((step - 1) % shadows.size())] = lo;
    dispatched = true;
  }
  report_exchange(world.bytes_sent - sent_before, partner_rank);
  return dispatched;
}

void DistributedQPU::ppr(double angle, uint64_t x_mask, uint64_t z_mask, uint64_t controls, uint64_t anti,
                         int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  x_mask &= all_mask;
  z_mask &= all_mask;
  controls &= all_mask;
  if ((x_mask | z_mask) == 0) return;
  known_classical_mask &= ~(x_mask | z_mask);
  const double theta = radians(angle);
  const double sine = std::sin(theta), cosine = std::cos(theta);
  const uint64_t inner_controls = controls & in_block_mask;
  const uint64_t inner_anti = controls & anti & in_block_mask;
  for_pauli_blocks(x_mask, controls, anti, true, [&](CoreBlock* b, CoreBlock*) {
    b->op_ppr(x_mask, z_mask, inner_controls, sine, cosine, inner_anti);
  });
  finish();
}

double DistributedQPU::pps(uint64_t x_mask, uint64_t z_mask) {
  verify_allocated();
  x_mask &= all_mask;
  z_mask &= all_mask;
  if ((x_mask | z_mask) == 0) return 0.0;
  std::vector<double> slots(local_blocks, 0.0);
  for_pauli_blocks(x_mask, 0, 0, false, [&](CoreBlock* b, CoreBlock*) {
    // A lower block is always one of this rank's own (a copy is only ever the partner here).
    b->op_pps(x_mask, z_mask, &slots[b->index - first_block]);
  });
  finish();
  double total = 0.0;
  for (double s : gathered(slots)) total += s;
  return total;
}

bool DistributedQPU::ppm(int sign, uint64_t x_mask, uint64_t z_mask, int64_t condition, int64_t result_flag) {
  verify_allocated();
  if (!condition_holds(condition)) return false;
  x_mask &= all_mask;
  z_mask &= all_mask;
  int outcome = 0;
  if ((x_mask | z_mask) != 0) {
    const double p = pps(x_mask, z_mask);
    const double r = world.broadcast(world.rank() == 0 ? random_zero_to_one() : 0.0, 0);
    outcome = p <= r ? 1 : 0;
    for_pauli_blocks(x_mask, 0, 0, true, [&](CoreBlock* b, CoreBlock*) { b->op_ppm(x_mask, z_mask, outcome); });
    finish();
    normalize();
    finish();
  }
  if (sign == -1) outcome ^= 1;
  if (result_flag != 0) set_read_flag(result_flag, outcome);
  known_classical_mask &= ~x_mask;
  if (popcount(x_mask | z_mask) == 1 && x_mask == 0) known_classical_mask |= z_mask;
  return outcome != 0;
}

void DistributedQPU::pcp(double code, uint64_t x_mask, uint64_t z_mask, int64_t condition) {
  pauli_controlled_phase(*this, code, x_mask, z_mask, condition);
  finish();
}

void DistributedQPU::assert_value(uint64_t value_bits, uint64_t mask, const std::string& name, uint64_t event_id,
                                  int64_t condition) {
  read_forms::assert_value(*this, value_bits, mask, name, event_id, condition);
}

}  // namespace Veltrane
