#include "distributed/distributed_register.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "distributed/half_pair_kernels.h"
#include "statevector/core_block.h"
#include "statevector/core_block_store.h"
#include "statevector/core_register_helpers.h"
#include "statevector/qpu_record_dispatch.h"
#include "statevector/work_pool.h"
#include "util/byte_size.h"

namespace Veltrane {

using namespace register_helpers;

namespace {

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A rank-selecting pair moves in pieces of at most 1 MiB (a quarter of a block when blocks are
// smaller, so that every block goes in several): on this machine MPI moves pieces of that size
// faster than larger ones (they stay in the cache), and while one piece travels the one before is
// computed.
constexpr uint64_t kPieceTerms = uint64_t(1) << 16;
// At most this many received pieces wait in the exchange buffer (16 MiB); they are computed a
// quarter of them at a time, so that a job of the work pool is large enough to engage its
// threads while the next quarters travel.
constexpr uint64_t kPiecesInFlight = 16;
// A piece is computed in parts of this many amplitudes, the items of the work pool.
constexpr uint64_t kPartTerms = uint64_t(1) << 14;

// A rank's exchange buffer holds two blocks when that is at most an eighth of its share (the
// second lets a transfer overlap the kernel of the previous pair), otherwise one.
uint64_t shadow_count(uint64_t local_blocks) { return local_blocks >= 16 ? 2 : 1; }

}  // namespace

DistributedQPU::DistributedQPU(OpEventSink* filter_owner) : local(nullptr) {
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

void DistributedQPU::removable_finish() {
  finish_shadows();
  local.removable_finish();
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
  if (sim_params.randomized != 0) {
    throw std::runtime_error(
        "Error: qc.reset() with randomized: the distributed state vector starts from |0...0> only.");
  }
  verbose = sim_params.verbose != 0;
  const bool talk = verbose && world.rank() == 0;
  // The geometry of the one-process register of n qubits, with at least one block per rank.
  const BlockGeometry geometry = choose_block_geometry(n, sim_params.num_block_qubits, sim_params.max_num_threads,
                                                       sim_params.async != 0, talk);
  const uint64_t local_n = n - rank_qubits;
  const uint64_t b = std::min(geometry.block_qubits, local_n);

  // The local register runs with this geometry; it prints nothing (rank 0 speaks for all).
  local.sim_params = sim_params;
  local.sim_params.num_block_qubits = static_cast<int64_t>(b);
  local.sim_params.verbose = 0;
  if (!geometry.threaded) local.sim_params.max_num_threads = 1;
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
    if (slots != 0) shadow_store = std::make_unique<CoreBlockStore>(b, slots, nullptr, false);
    if (shadow_store && !shadow_store->self_check(0)) {
      ok = false;
      failure = "Error: qc.reset() could not set up the exchange buffer: failed to allocate " +
                human_byte_size((slots << b) * 16) + ".";
    } else {
      try {
        for (uint64_t s = 0; s < slots; ++s)
          shadows.push_back(std::make_unique<CoreBlock>(s, b, shadow_store.get(), local.threaded, false));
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
  piece_terms = std::min(kPieceTerms, std::max<uint64_t>(1, (uint64_t(1) << b) / 4));
  buffer_pieces = shadow_store ? std::min(kPiecesInFlight, shadow_store->ram_slots * (uint64_t(1) << b) / piece_terms) : 0;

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

void DistributedQPU::pair_gate(PairKernel kind, unsigned t, uint64_t controls, uint64_t anti,
                               const Complex* cmatrix, const double* rmatrix) {
  t = held_qubit(t);
  controls = held_mask(controls);
  anti = held_mask(anti);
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

// The pieces of the blocks that move in one exchange with the partner rank: piece p of
// blocks[p / pieces_per_block] is received into slot p % buffer_pieces of the exchange buffer,
// and the received pieces are handled a group at a time, in parts spread over the work pool.
struct PieceRing {
  std::vector<CoreBlock*> blocks;  // this rank's blocks that take part, in the same order on both ranks
  uint64_t piece_terms = 0;
  uint64_t pieces_per_block = 0;
  uint64_t pieces = 0;
  Complex* buffer = nullptr;
  uint64_t buffer_pieces = 0;
  uint64_t group = 1;  // pieces handled together, as one job of the work pool
  unsigned threads = 1;
  uint64_t part_terms = 0;
  uint64_t parts_per_piece = 1;
  void (*part)(void*, uint64_t) = nullptr;  // part(this ring, item) handles one part of the group
  uint64_t first = 0;                       // the first piece of the group being handled

  uint64_t offset(uint64_t p) const { return (p % pieces_per_block) * piece_terms; }
  Complex* piece(uint64_t p) const { return blocks[p / pieces_per_block]->data + offset(p); }
  Complex* slot(uint64_t p) const { return buffer + (p % buffer_pieces) * piece_terms; }
  // Part `item` of the group being handled: its piece, and where in the piece it starts.
  uint64_t item_piece(uint64_t item) const { return first + item / parts_per_piece; }
  uint64_t item_at(uint64_t item) const { return (item % parts_per_piece) * part_terms; }
};

namespace {

// Group g of a ring: pieces g * group onward.
void run_group(void* context, uint64_t g) {
  auto* ring = static_cast<PieceRing*>(context);
  ring->first = g * ring->group;
  const uint64_t items = (std::min(ring->pieces, ring->first + ring->group) - ring->first) * ring->parts_per_piece;
  WorkPool::shared().run(items, static_cast<unsigned>(std::min<uint64_t>(ring->threads, items)), ring->part, ring);
}

}  // namespace

void DistributedQPU::plan_ring(PieceRing& ring) const {
  ring.piece_terms = piece_terms;
  ring.pieces_per_block = (in_block_mask + 1) / piece_terms;
  ring.pieces = ring.blocks.size() * ring.pieces_per_block;
  ring.buffer = shadow_store->data;
  ring.buffer_pieces = buffer_pieces;
  // A quarter of the buffer at a time: a job large enough to engage the pool's threads while the
  // next quarters travel.
  ring.group = std::max<uint64_t>(1, buffer_pieces / 4);
  // The ranks on this machine share its CPUs: each works with its part of them, so that no
  // rank's MPI thread waits for a CPU.
  ring.threads = local.threaded ? std::max(1u, WorkPool::cpu_count() / static_cast<unsigned>(world.node_size())) : 1;
  ring.part_terms = std::min(piece_terms, kPartTerms);
  ring.parts_per_piece = piece_terms / ring.part_terms;
}

void DistributedQPU::exchange_pieces(PieceRing& ring, int partner) {
  const uint64_t pieces = ring.pieces;
  const uint64_t group = ring.group;
  const uint64_t groups = (pieces + group - 1) / group;
  const uint64_t piece_bytes = ring.piece_terms * sizeof(Complex);
  auto move = [&](uint64_t p) { world.exchange(ring.piece(p), ring.slot(p), piece_bytes, partner); };
  // With workers and more than one CPU, a thread of its own carries out a group of pieces (on
  // the work pool) while this one moves the next pieces (MPI calls stay on this thread);
  // otherwise (one CPU: a rank bound to one core would only share it) each group is moved, then
  // carried out, here. A piece's slot in the buffer is reused once the group that read it is done.
  const bool overlap = local.threaded && WorkPool::cpu_count() > 1;
  if (pieces != 0 && overlap && steps.open(groups, run_group, &ring)) {
    try {
      for (uint64_t p = 0; p < pieces; ++p) {
        if (p >= ring.buffer_pieces) steps.wait_done((p - ring.buffer_pieces) / group + 1);
        move(p);
        if ((p + 1) % group == 0 || p + 1 == pieces) steps.release(p / group + 1);
      }
    } catch (...) {
      steps.close();
      throw;
    }
    steps.close();
    return;
  }
  for (uint64_t g = 0; g < groups; ++g) {
    for (uint64_t p = g * group; p < std::min(pieces, (g + 1) * group); ++p) move(p);
    run_group(&ring, g);
  }
}

namespace {

// A pair gate's ring: each received piece of the partner's blocks computes the piece of ours it
// pairs with.
struct PairGateRing : PieceRing {
  HalfPair op;
};

void compute_part(void* context, uint64_t item) {
  const auto* ring = static_cast<const PairGateRing*>(static_cast<PieceRing*>(context));
  const uint64_t p = ring->item_piece(item);
  const uint64_t at = ring->item_at(item);
  apply_half_pair(ring->op, ring->piece(p) + at, ring->slot(p) + at, ring->offset(p) + at, ring->part_terms);
}

}  // namespace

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
  const uint64_t sent_before = world.bytes_sent;
  // A controlled NOT without in-block controls exchanges whole blocks, as the one-process register
  // exchanges their slots (with their all-zero hints).
  const bool exchange_only = kind == PairKernel::cnot && inner_controls == 0;
  // What is queued on the blocks goes first; the exchange buffer is free afterwards.
  finish();

  // Both ranks list the same pairs in the same order (by the lower block's number).
  PairGateRing ring;
  std::vector<uint64_t> taking_k;
  for (uint64_t k = 0; k < local_blocks; ++k) {
    const uint64_t number = first_block + k;
    const uint64_t lower_number = lower ? number : number ^ pair_bit;
    if ((lower_number & block_controls) != block_pattern) continue;
    if (block(k)->all_zero && theirs[k] != 0) continue;
    block(k)->bind_data();
    ring.blocks.push_back(block(k));
    taking_k.push_back(k);
  }

  ring.op.upper = !lower;
  ring.op.cond = inner_controls;
  ring.op.anti = inner_anti;
  switch (kind) {
    case PairKernel::hadamard: ring.op.kind = HalfPairKind::hadamard; break;
    case PairKernel::cnot: ring.op.kind = HalfPairKind::cnot; break;
    case PairKernel::complex2x2:
      ring.op.kind = HalfPairKind::complex2x2;
      for (int e = 0; e < 4; ++e) ring.op.complex_matrix[e] = cmatrix[e];
      break;
    case PairKernel::real2x2:
      ring.op.kind = HalfPairKind::real2x2;
      for (int e = 0; e < 4; ++e) ring.op.real_matrix[e] = rmatrix[e];
      break;
  }
  plan_ring(ring);
  ring.part = compute_part;
  exchange_pieces(ring, partner);
  for (size_t i = 0; i < ring.blocks.size(); ++i) {
    // The one-process kernel leaves neither block of a pair known to be zero; a slot exchange
    // carries the hints along.
    ring.blocks[i]->all_zero = exchange_only && theirs[taking_k[i]] != 0;
  }
  report_exchange(world.bytes_sent - sent_before, partner);
}

// ---------------------------------------------------------------------------------------------
// A rank-selecting qubit traded for a local one during a gate run

namespace {

// A trade's pieces: each received piece is copied over the piece of ours it replaces.
void copy_part(void* context, uint64_t item) {
  const auto* ring = static_cast<const PieceRing*>(context);
  const uint64_t p = ring->item_piece(item);
  const uint64_t at = ring->item_at(item);
  std::memcpy(static_cast<void*>(ring->piece(p) + at), ring->slot(p) + at, ring->part_terms * sizeof(Complex));
}

}  // namespace

unsigned DistributedQPU::held_qubit(unsigned q) const {
  if (!away) return q;
  if (q == away_rank_qubit) return away_local_qubit;
  if (q == away_local_qubit) return away_rank_qubit;
  return q;
}

uint64_t DistributedQPU::held_mask(uint64_t mask) const {
  if (!away) return mask;
  const uint64_t r = uint64_t(1) << away_rank_qubit, l = uint64_t(1) << away_local_qubit;
  const bool has_r = (mask & r) != 0, has_l = (mask & l) != 0;
  mask &= ~(r | l);
  if (has_r) mask |= l;
  if (has_l) mask |= r;
  return mask;
}

void DistributedQPU::begin_gate_run(const QPUOp* ops, uint64_t count) {
  if (away || !allocated() || world.size() == 1 || local_blocks < 2 || !shadow_store) return;
  uint64_t used = 0;
  unsigned gates_on[64] = {};
  for (uint64_t i = 0; i < count; ++i) {
    const QPUOp& op = ops[i];
    used |= op.target_mask | op.condition_mask | op.negated_condition_mask;
    if (!is_pair_gate_record(op.opcode)) continue;
    for (uint64_t q = local_qubits; q < num_qubits; ++q)
      if ((op.target_mask >> q) & 1) ++gates_on[q];
  }
  constexpr unsigned none = 64;
  unsigned r = none;
  for (uint64_t q = local_qubits; q < num_qubits; ++q)
    if (gates_on[q] >= 2 && (r == none || gates_on[q] > gates_on[r])) r = static_cast<unsigned>(q);
  if (r == none) return;
  unsigned l = none;
  for (uint64_t q = local_qubits; q-- > block_qubits;) {
    if (((used >> q) & 1) == 0) {
      l = static_cast<unsigned>(q);
      break;
    }
  }
  if (l == none) return;
  // Queued work first: the hints are then final.
  finish();
  bool none_zero = true;
  for (uint64_t k = 0; k < local_blocks; ++k) none_zero = none_zero && !block(k)->all_zero;
  if (!world.all_true(none_zero)) return;
  trade_places(r, l);
  away = true;
  away_rank_qubit = r;
  away_local_qubit = l;
}

void DistributedQPU::end_gate_run() {
  if (!away) return;
  // The map stays until the amplitudes are back, so that a failed move is not taken for done.
  trade_places(away_rank_qubit, away_local_qubit);
  away = false;
}

void DistributedQPU::trade_places(unsigned r, unsigned l) {
  finish();
  const uint64_t rank_bit = uint64_t(1) << (r - local_qubits);
  const int partner = static_cast<int>(static_cast<uint64_t>(world.rank()) ^ rank_bit);
  const bool lower = (static_cast<uint64_t>(world.rank()) & rank_bit) == 0;
  const uint64_t local_bit = uint64_t(1) << (l - block_qubits);  // in this rank's block numbers
  if (verbose && world.rank() == 0) {
    printf("> distributed: qubits %u and %u trade places\n", r, l);
    fflush(stdout);
  }
  const uint64_t sent_before = world.bytes_sent;
  // The lower rank holds (r = 0, l = 1) where the upper holds (r = 1, l = 0): those blocks are
  // exchanged, in the same order on both ranks, a piece at a time into the exchange buffer, and
  // each received piece is copied into place while the next ones travel.
  PieceRing ring;
  for (uint64_t k = 0; k < local_blocks; ++k) {
    if ((k & local_bit) != 0) continue;
    CoreBlock* b = block(lower ? (k | local_bit) : k);
    b->bind_data();
    ring.blocks.push_back(b);
  }
  plan_ring(ring);
  ring.part = copy_part;
  exchange_pieces(ring, partner);
  report_exchange(world.bytes_sent - sent_before, partner);
}

void DistributedQPU::report_exchange(uint64_t bytes, int partner) {
  if (!verbose || world.rank() != 0) return;
  printf("> distributed: rank 0 sent %llu bytes to rank %d (%s)\n", static_cast<unsigned long long>(bytes), partner,
         human_byte_size(bytes).c_str());
  fflush(stdout);
}

void DistributedQPU::not_gate(unsigned t) {
  const unsigned held = held_qubit(t);
  if (held >= local_qubits)
    remote_pair_gate(PairKernel::cnot, held, 0, 0, nullptr, nullptr);
  else
    local.op_not(uint64_t(1) << held, 0, 0, 0);
}

}  // namespace Veltrane
