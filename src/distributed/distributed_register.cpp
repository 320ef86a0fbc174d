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
#include "util/byte_size.h"
#include "util/random.h"

namespace Veltrane {

using namespace register_helpers;

namespace {

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A rank's exchange buffer holds two blocks when that is at most an eighth of its share (the
// second lets a transfer overlap the kernel of the previous pair), otherwise one.
uint64_t shadow_count(uint64_t local_blocks) { return local_blocks >= 16 ? 2 : 1; }

}  // namespace

DistributedQPU::DistributedQPU(OpEventSink* filter_owner) : local(0, nullptr) {
  owner = filter_owner;
  const uint64_t ranks = static_cast<uint64_t>(world.size());
  if (!is_power_of_two(ranks)) {
    throw std::runtime_error("Error: the distributed state vector needs a power of two of MPI ranks, not " +
                             std::to_string(ranks) + ".");
  }
  rank_qubits = static_cast<uint64_t>(__builtin_ctzll(ranks));
}

DistributedQPU::~DistributedQPU() {
  shadows.clear();
  shadow_store.reset();
}

CoreBlock* DistributedQPU::block(uint64_t k) const { return local.blocks[k].get(); }

void DistributedQPU::verify_allocated() const { local.verify_allocated(); }

void DistributedQPU::finish() {
  finish_shadows();
  local.finish();
}

void DistributedQPU::finish_shadows() {
  for (size_t s = 0; s < shadows.size(); ++s) {
    if (shadow_users[s] != nullptr) shadow_users[s]->finish();
    shadows[s]->finish();
    shadow_users[s] = nullptr;
  }
}

bool DistributedQPU::rank_matches(uint64_t controls, uint64_t anti) const {
  const uint64_t rank_controls = controls >> local_qubits;
  const uint64_t pattern = (controls & ~anti) >> local_qubits;
  return (static_cast<uint64_t>(world.rank()) & rank_controls) == pattern;
}

// ---------------------------------------------------------------------------------------------
// Register

bool DistributedQPU::reset(uint64_t n, Complex* buffer) {
  if (buffer != nullptr)
    throw std::runtime_error("Error: the distributed state vector cannot take a caller's buffer as its state.");
  if (n >= 64) {
    throw std::runtime_error("Error: qc.reset() of " + std::to_string(n) +
                             " qubits: the state-vector simulator handles fewer than 64 qubits.");
  }
  if (n < rank_qubits) {
    throw std::runtime_error("Error: qc.reset() of " + std::to_string(n) + " qubits on " +
                             std::to_string(world.size()) + " ranks: the distributed state vector needs at least " +
                             std::to_string(rank_qubits) + " qubits, one per rank-selecting qubit.");
  }
  auto param = [this](const char* key) -> int64_t { return sim_params[key]; };
  if (param("randomized") != 0) {
    throw std::runtime_error(
        "Error: qc.reset() with randomized: the distributed state vector starts from |0...0> only.");
  }
  verbose = param("verbose") != 0;
  const bool talk = verbose && world.rank() == 0;
  // The geometry of the one-process register of n qubits, with at least one block per rank.
  const BlockGeometry geometry = choose_block_geometry(n, param("num_block_qubits"), param("max_num_threads"),
                                                       param("async") != 0, talk);
  const uint64_t local_n = n - rank_qubits;
  const uint64_t b = std::min(geometry.block_qubits, local_n);

  // The local register runs with this geometry; it prints nothing (rank 0 speaks for all).
  local.sim_params = sim_params;
  local.sim_params["num_block_qubits"] = static_cast<int64_t>(b);
  local.sim_params["verbose"] = 0;
  if (!geometry.threaded) local.sim_params["max_num_threads"] = 1;
  const bool reuse = local.allocated() && local_n == local.num_qubits && b == local.block_qubits;
  local.block_index_base = static_cast<uint64_t>(world.rank()) << (local_n - b);
  if (talk) {
    printf("Distributing quantum register (qubits: %d, ranks: %d, blocks per rank: %llu, share: %s)\n",
           static_cast<int>(n), world.size(), static_cast<unsigned long long>(uint64_t(1) << (local_n - b)),
           human_byte_size(uint64_t(16) << local_n).c_str());
  }

  // An allocation may fail on one rank only: every rank learns of it before anything else runs.
  std::string failure;
  bool ok = false;
  try {
    shadows.clear();
    shadow_store.reset();
    ok = local.reset(local_n, nullptr);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (ok) {
    const uint64_t nb = uint64_t(1) << (local_n - b);
    // One rank has no partner to exchange with.
    const uint64_t slots = world.size() > 1 ? shadow_count(nb) : 0;
    if (slots != 0) shadow_store = std::make_unique<CoreBlockStore>(b, slots, 0, nullptr, local.threaded, false);
    if (shadow_store && !shadow_store->self_check(0)) {
      ok = false;
    } else {
      try {
        for (uint64_t s = 0; s < slots; ++s)
          shadows.push_back(std::make_unique<CoreBlock>(s, b, shadow_store.get(), nullptr, local.threaded, false));
      } catch (const std::exception& error) {
        ok = false;
        failure = std::string("Error: qc.reset() could not set up the exchange buffer: ") + error.what();
      }
    }
  }
  const std::string first_failure = world.first_text(failure);
  const bool all_ok = world.all_true(ok && failure.empty());
  if (!all_ok) {
    shadows.clear();
    shadow_store.reset();
    local.deallocate();
    if (!first_failure.empty()) throw std::runtime_error(first_failure);
    return false;
  }
  shadow_users.assign(shadows.size(), nullptr);

  num_qubits = n;
  qints.resize(n);
  clear_all_qints();
  if (!reuse) known_classical_mask = 0;
  local_qubits = local_n;
  block_qubits = b;
  local_blocks = uint64_t(1) << (local_n - b);
  first_block = local.block_index_base;
  all_mask = (uint64_t(1) << n) - 1;
  local_mask = (uint64_t(1) << local_n) - 1;
  in_block_mask = (uint64_t(1) << b) - 1;
  block_select_mask = all_mask & ~in_block_mask;
  // The local reset left |0...0> on every rank; amplitude 0 lives on rank 0 only.
  if (world.rank() != 0) local.set_zero();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Exchange with a partner rank

std::vector<uint8_t> DistributedQPU::partner_zero_hints(int partner) {
  std::vector<uint8_t> mine(local_blocks), theirs(local_blocks);
  for (uint64_t k = 0; k < local_blocks; ++k) mine[k] = block(k)->all_zero ? 1 : 0;
  world.exchange(mine.data(), theirs.data(), local_blocks, partner);
  return theirs;
}

CoreBlock* DistributedQPU::shadow_for(uint64_t step, uint64_t index) {
  const size_t s = static_cast<size_t>(step % shadows.size());
  if (shadow_users[s] != nullptr) shadow_users[s]->finish();
  shadow_users[s] = nullptr;
  CoreBlock* shadow = shadows[s].get();
  shadow->finish();
  // The Pauli kernels take the signs of the partner block from its number.
  shadow->index = index;
  return shadow;
}

// ---------------------------------------------------------------------------------------------
// Pair gates

void DistributedQPU::pair_gate_on_targets(PairKernel kind, uint64_t targets, uint64_t controls, uint64_t anti,
                                          int64_t condition, const Complex* cmatrix, const double* rmatrix) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  targets &= all_mask;
  controls &= all_mask;
  anti &= controls;
  known_classical_mask &= ~targets;
  for (int t = 63; t >= 0; --t)
    if ((targets >> t) & 1) pair_gate(kind, static_cast<unsigned>(t), controls, anti, cmatrix, rmatrix);
  finish();
}

void DistributedQPU::pair_gate(PairKernel kind, unsigned t, uint64_t controls, uint64_t anti,
                               const Complex* cmatrix, const double* rmatrix) {
  if (t >= local_qubits) {
    remote_pair_gate(kind, t, controls, anti, cmatrix, rmatrix);
    return;
  }
  // A local target: the rank-selecting controls decide whether this rank takes part at all; the
  // local register then sees exactly the blocks and in-block masks the whole register would.
  if (!rank_matches(controls, anti)) return;
  const uint64_t target = uint64_t(1) << t;
  const uint64_t c = controls & local_mask, a = anti & local_mask;
  switch (kind) {
    case PairKernel::hadamard: local.hadamard(target, c, a, 0); break;
    case PairKernel::cnot: local.cnot(target, c, a, 0); break;
    case PairKernel::complex2x2: local.complex2x2(cmatrix, target, c, a, 0); break;
    case PairKernel::real2x2: local.real2x2(rmatrix, target, c, a, 0); break;
  }
}

void DistributedQPU::remote_pair_gate(PairKernel kind, unsigned t, uint64_t controls, uint64_t anti,
                                      const Complex* cmatrix, const double* rmatrix) {
  const uint64_t rank_bit = uint64_t(1) << (t - local_qubits);
  const int partner = static_cast<int>(static_cast<uint64_t>(world.rank()) ^ rank_bit);
  const bool lower = (static_cast<uint64_t>(world.rank()) & rank_bit) == 0;
  const uint64_t pair_bit = uint64_t(1) << (t - block_qubits);  // in block numbers
  const uint64_t block_controls = controls >> block_qubits;
  const uint64_t block_pattern = (controls & ~anti) >> block_qubits;
  const uint64_t inner_controls = controls & in_block_mask;
  const uint64_t inner_anti = anti & controls & in_block_mask;
  const std::vector<uint8_t> theirs = partner_zero_hints(partner);
  const uint64_t bytes = (uint64_t(16) << block_qubits);
  const uint64_t sent_before = world.bytes_sent;
  // A controlled NOT without in-block controls exchanges whole blocks, as the one-process register
  // exchanges their slots (with their all-zero hints).
  const bool exchange_only = kind == PairKernel::cnot && inner_controls == 0;
  uint64_t step = 0;
  for (uint64_t k = 0; k < local_blocks; ++k) {
    CoreBlock* mine = block(k);
    const uint64_t number = first_block + k;
    const uint64_t lower_number = lower ? number : number ^ pair_bit;
    if ((lower_number & block_controls) != block_pattern) continue;
    if (mine->all_zero && theirs[k] != 0) continue;
    CoreBlock* shadow = shadow_for(step++, number ^ pair_bit);
    mine->finish();
    mine->lock(true);
    shadow->lock(false);
    world.exchange(mine->data, shadow->data, bytes, partner);
    if (exchange_only) {
      std::memcpy(static_cast<void*>(mine->data), shadow->data, bytes);
      mine->all_zero = theirs[k] != 0;
    }
    shadow->unlock(true);
    mine->unlock(true);
    if (exchange_only) continue;
    CoreBlock* lo = lower ? mine : shadow;
    CoreBlock* hi = lower ? shadow : mine;
    if (local.threaded) lo->finish();
    lo->set_op_buddy(hi);
    switch (kind) {
      case PairKernel::hadamard: lo->op_hadamard(0, inner_controls, inner_anti); break;
      case PairKernel::cnot: lo->op_cnot(0, inner_controls, inner_anti); break;
      case PairKernel::complex2x2: lo->op_complex2x2(0, inner_controls, cmatrix, inner_anti); break;
      case PairKernel::real2x2: lo->op_real2x2(0, inner_controls, rmatrix, inner_anti); break;
    }
    shadow_users[static_cast<size_t>((step - 1) % shadows.size())] = lo;
  }
  finish();
  report_exchange(world.bytes_sent - sent_before, partner);
}

void DistributedQPU::report_exchange(uint64_t bytes, int partner) {
  if (!verbose || world.rank() != 0) return;
  printf("> distributed: rank 0 sent %llu bytes to rank %d (%s)\n", static_cast<unsigned long long>(bytes), partner,
         human_byte_size(bytes).c_str());
  fflush(stdout);
}

void DistributedQPU::hadamard(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  pair_gate_on_targets(PairKernel::hadamard, targets, controls, anti, condition, nullptr, nullptr);
}

void DistributedQPU::op_not(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  if (controls != 0) {
    cnot(targets, controls, anti, 0);
    return;
  }
  targets &= all_mask;
  known_classical_mask &= ~targets;
  for (int t = 63; t >= 0; --t) {
    if (((targets >> t) & 1) == 0) continue;
    if (static_cast<uint64_t>(t) >= local_qubits)
      remote_pair_gate(PairKernel::cnot, static_cast<unsigned>(t), 0, 0, nullptr, nullptr);
    else
      local.op_not(uint64_t(1) << t, 0, 0, 0);
  }
  finish();
}

void DistributedQPU::cnot(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  if ((controls & all_mask) == 0) {
    op_not(targets & all_mask, 0, 0, 0);
    return;
  }
  pair_gate_on_targets(PairKernel::cnot, targets, controls, anti, 0, nullptr, nullptr);
}

void DistributedQPU::lelbow(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  gate_forms::elbow(*this, targets, controls, anti, condition);
}

void DistributedQPU::relbow(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  gate_forms::elbow(*this, targets, controls, anti, condition);
}

void DistributedQPU::y(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  gate_forms::y(*this, targets, controls, anti, condition);
}

void DistributedQPU::rootx(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  gate_forms::rootx(*this, targets, controls, anti, condition);
}

void DistributedQPU::rootx_inv(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  gate_forms::rootx_inv(*this, targets, controls, anti, condition);
}

void DistributedQPU::rooty(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  gate_forms::rooty(*this, targets, controls, anti, condition);
}

void DistributedQPU::rooty_inv(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  gate_forms::rooty_inv(*this, targets, controls, anti, condition);
}

void DistributedQPU::rx(double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  gate_forms::rx(*this, angle, targets, controls, anti, condition);
}

void DistributedQPU::ry(double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  gate_forms::ry(*this, angle, targets, controls, anti, condition);
}

void DistributedQPU::rz(double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  gate_forms::rz(*this, angle, targets, controls, anti, condition);
}

void DistributedQPU::complex2x2(const Complex* matrix, uint64_t targets, uint64_t controls, uint64_t anti,
                                int64_t condition) {
  pair_gate_on_targets(PairKernel::complex2x2, targets, controls, anti, condition, matrix, nullptr);
}

void DistributedQPU::real2x2(const double* matrix, uint64_t targets, uint64_t controls, uint64_t anti,
                             int64_t condition) {
  pair_gate_on_targets(PairKernel::real2x2, targets, controls, anti, condition, nullptr, matrix);
}

// ---------------------------------------------------------------------------------------------
// Diagonal gates: every block decides from its number alone, as in one process.

void DistributedQPU::cz(uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  targets &= all_mask;
  controls &= all_mask;
  if (targets == 0) {
    if (controls == 0) return;
    targets = lowest_bit_mask(controls);
    controls &= ~targets;
  }
  for (uint64_t rest = targets; rest != 0; rest &= rest - 1) {
    const uint64_t group = controls | lowest_bit_mask(rest);
    const uint64_t block_bits = group >> block_qubits;
    const uint64_t block_pattern = (group & ~anti) >> block_qubits;
    const uint64_t inner = group & in_block_mask;
    const uint64_t inner_anti = anti & group & in_block_mask;
    for (uint64_t k = 0; k < local_blocks; ++k)
      if (((first_block + k) & block_bits) == block_pattern && !block(k)->all_zero) block(k)->op_cz(inner, inner_anti);
  }
  finish();
}

void DistributedQPU::phase(double angle, uint64_t targets, uint64_t controls, uint64_t anti, int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  if ((targets | controls) == 0) return;
  targets &= all_mask;
  controls &= all_mask;
  if (targets == 0) {
    if (controls == 0) {
      finish();
      return;
    }
    targets = lowest_bit_mask(controls);
    controls &= ~targets;
  }
  const double theta = radians(angle);
  const double sine = std::sin(theta), cosine = std::cos(theta);
  const uint64_t call_anti = anti & (targets | controls);
  for (uint64_t rest = targets; rest != 0; rest &= rest - 1) {
    const uint64_t group = controls | lowest_bit_mask(rest);
    if ((call_anti & ~group) != 0) continue;
    const uint64_t block_bits = group >> block_qubits;
    const uint64_t block_pattern = block_bits ^ (call_anti >> block_qubits);
    const uint64_t inner = group & in_block_mask;
    const uint64_t inner_anti = call_anti & in_block_mask;
    for (uint64_t k = 0; k < local_blocks; ++k)
      if (((first_block + k) & block_bits) == block_pattern && !block(k)->all_zero)
        block(k)->op_phase(inner, sine, cosine, inner_anti);
  }
  finish();
}

void DistributedQPU::cswap(uint64_t pair, uint64_t controls, uint64_t anti, int64_t condition) {
  gate_forms::cswap(*this, pair, controls, anti, condition);
}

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
  for (uint64_t k = 0; k < local_blocks; ++k) block(k)->finish();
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
  verify_allocated();
  mask &= all_mask;
  value_bits &= mask;
  const uint64_t block_mask = mask & block_select_mask;
  const uint64_t inner_mask = mask & in_block_mask;
  const uint64_t inner_value = value_bits & in_block_mask;
  for (uint64_t k = 0; k < local_blocks; ++k) {
    CoreBlock* b = block(k);
    if (b->all_zero) continue;
    if ((((first_block + k) << block_qubits) ^ value_bits) & block_mask)
      b->set_zero();
    else if (inner_mask != 0)
      b->collapse(inner_mask, inner_value);
  }
}

uint64_t DistributedQPU::read(uint64_t mask, int64_t condition, int64_t first_flag) {
  verify_allocated();
  if (!condition_holds(condition)) return 0;
  const uint64_t x = get_random_term_index();
  mask &= all_mask;
  const uint64_t outcome = x & mask;
  collapse(mask, outcome);
  normalize();
  finish();
  if (first_flag != 0) {
    uint64_t k = 0;
    for (uint64_t rest = mask; rest != 0; rest &= rest - 1, ++k) {
      const uint64_t q = bit_index(lowest_bit_mask(rest));
      set_read_flag(flag_offset(first_flag, k), static_cast<int>((outcome >> q) & 1));
    }
  }
  known_classical_mask |= mask;
  return outcome;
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
  for (uint64_t k = 0; k < local_blocks; ++k) block(k)->finish();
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
  verify_allocated();
  if (!condition_holds(condition)) return;
  const double p = peek_read_probability_sv(value_bits, mask, 1.0);
  if (p < 0.99999) {
    char text[96];
    snprintf(text, sizeof text, "Error: assert check failed: mask:%llx expected value:%llx",
             static_cast<unsigned long long>(mask), static_cast<unsigned long long>(value_bits));
    if (owner != nullptr) owner->record_event(name, text, event_id);
  }
}

}  // namespace Veltrane
