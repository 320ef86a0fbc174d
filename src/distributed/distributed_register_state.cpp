// The distributed register's draws, state access and walk over the blocks of a Pauli product: every
// sum is gathered from the ranks and added in block order, every draw is made on rank 0 and
// broadcast.
#include "distributed/distributed_register.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "statevector/core_block.h"
#include "statevector/core_register_helpers.h"
#include "statevector/register_read_forms.h"
#include "util/random.h"

namespace Veltrane {

using namespace register_helpers;

// ---------------------------------------------------------------------------------------------
// Measurement and state access

double DistributedQPU::random_draw() { return world.broadcast(world.rank() == 0 ? random_zero_to_one() : 0.0, 0); }

uint64_t DistributedQPU::drawn_position(uint64_t block_number, double rest) {
  const int holder = static_cast<int>(block_number / local_blocks);
  uint64_t position = 0;
  if (world.rank() == holder)
    position = read_forms::position_in_block(block(block_number - first_block), rest, in_block_mask);
  return world.broadcast(position, holder);
}

void DistributedQPU::set_basis_state(uint64_t index) {
  local.set_zero();
  if ((index >> local_qubits) == static_cast<uint64_t>(world.rank()))
    local.set_value(index & local_mask, Complex(1.0, 0.0));
}

void DistributedQPU::scale_probability(double factor) { local.scale_probability(factor); }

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

void DistributedQPU::largest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) {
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
  const std::vector<double> all = world.all_gather(packed.data(), packed.size());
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
// one-process register does; a partner on another rank is a copy in the exchange buffer. An
// update gives both ranks of a remote pair the pair, and each keeps its own half; a sum gives it
// only to the rank of the lower block.
template <typename Run>
bool DistributedQPU::for_pauli_blocks(uint64_t x_mask, uint64_t controls, uint64_t anti, PauliPass pass,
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
  const bool both_halves = pass == PauliPass::update;
  uint64_t step = 0;
  for (const auto& [lower_number, k] : pairs) {
    CoreBlock* mine = block(k);
    const uint64_t number = first_block + k;
    const bool lower = number == lower_number;
    CoreBlock* shadow = shadow_for(step++, number ^ block_x);
    mine->finish();
    mine->bind_data();
    shadow->bind_data();
    if (both_halves)
      world.exchange(mine->data, shadow->data, bytes, partner_rank);
    else if (lower)
      world.receive(shadow->data, bytes, partner_rank);
    else
      world.send(mine->data, bytes, partner_rank);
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

// The operations written for both registers, with this register's walk over the blocks.
template class RegisterOperations<DistributedQPU>;

}  // namespace Veltrane
