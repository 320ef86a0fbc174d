#pragma once
// One block of the blocked state vector, with its queue of tasks and every kernel.
//
// Calling conventions (for the machine that drives the blocks):
// - Amplitude index i of the register lives in block i >> b at position i & (2^b - 1). Every
//   mask handed to a kernel is an in-block mask (bits below b), except the Z mask of the Pauli
//   kernels (op_ppr, op_ppm, op_pps), which is a full register mask, and their X mask, which may
//   carry block-selecting bits (only its in-block part is used for positions).
// - Conditions: a pair (or amplitude) at lower position i is processed when
//   (i & cond) == (cond & ~anti); `anti` must be a subset of `cond`. cond = 0 processes all.
// - One-block form: target = a single in-block bit; pair (i, i + target) for i without that bit.
// - Two-block form (block-selecting target): call `set_op_buddy(upper)` on the lower block, then
//   the kernel on the lower block with target 0 (Pauli kernels: with the full X mask).
//   Position i of the lower block pairs with position i (Pauli: i ^ in-block X) of the buddy.
//   The lower block's task processes both; the buddy gets no task; op_buddy is cleared once the
//   task has been queued or run.
// - Every kernel call becomes one task (a value of BlockTask, its arguments included). A deferred
//   block (threaded blocks are) queues it with its buddy and returns at once; the queue runs when
//   the block is finished, as one work item of the register's run (see QPU::finish). Otherwise
//   the task runs on the caller's thread before the call returns. Results written through
//   output pointers (probability sums, sampled positions, Pauli sums) are valid only after
//   `finish`. Matrices are copied into the task, so the caller's matrix need not outlive the call.
// - A queued pair task reads and writes its buddy when it runs: the caller queues nothing on the
//   buddy, and swaps no slots, until the lower block has been finished.
// - The bulk-access operations (get_all_values, set_all_values, check_all_values,
//   peek_n_biggest_terms, get_value) run on the caller's thread; call `finish` first.
// - `all_zero` is a conservative hint: true only after set_zero (or swapping in a true flag).
#include <cstdint>
#include <variant>
#include <vector>

#include "statevector/core_block_store.h"
#include "util/complex.h"

namespace Veltrane {

class CoreBlock;

// Runs of in-block gates are applied tile by tile, every gate of the run on one tile of this many
// amplitudes (256 KiB, which stays in the core's cache) before the next tile.
constexpr uint64_t kTileTerms = uint64_t(1) << 14;

// The tasks of a block: each carries its arguments and runs on `block` (bound to its slot) and,
// for a two-block task with a buddy, on `buddy` as well. `two_block` says whether the task may
// pair with the block's op buddy.
namespace block_task {

struct SelfCheck {
  static constexpr bool two_block = false;
  int line;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct SetZero {
  static constexpr bool two_block = false;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct SetRandom {
  static constexpr bool two_block = false;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct SetZeroMask {
  static constexpr bool two_block = false;
  uint64_t mask;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct Collapse {
  static constexpr bool two_block = false;
  uint64_t mask, value;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct PeekReadProbability {
  static constexpr bool two_block = false;
  double* out;
  uint64_t value, mask;
  double threshold;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct GetIndexFromProbability {
  static constexpr bool two_block = false;
  double target_probability;
  uint64_t* out;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct ScaleProbability {
  static constexpr bool two_block = false;
  double factor;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct Not {
  static constexpr bool two_block = false;
  uint64_t target;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct Hadamard {
  static constexpr bool two_block = true;
  uint64_t target, cond, anti;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct Cnot {
  static constexpr bool two_block = true;
  uint64_t target, cond, anti;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct Complex2x2 {
  static constexpr bool two_block = true;
  uint64_t target, cond, anti;
  Complex matrix[4];
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct Real2x2 {
  static constexpr bool two_block = true;
  uint64_t target, cond, anti;
  double matrix[4];
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct Phase {
  static constexpr bool two_block = false;
  uint64_t mask;
  double sine, cosine;
  uint64_t anti;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct Cz {
  static constexpr bool two_block = false;
  uint64_t mask, anti;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct Ppr {
  static constexpr bool two_block = true;
  uint64_t x_mask, z_mask, cond;
  double sine, cosine;
  uint64_t anti;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct Ppm {
  static constexpr bool two_block = true;
  uint64_t x_mask, z_mask;
  int outcome;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};
struct Pps {
  static constexpr bool two_block = true;
  uint64_t x_mask, z_mask;
  double* out;
  void run(CoreBlock& block, CoreBlock* buddy) const;
};

}  // namespace block_task

using BlockTask =
    std::variant<block_task::SelfCheck, block_task::SetZero, block_task::SetRandom, block_task::SetZeroMask,
                 block_task::Collapse, block_task::PeekReadProbability, block_task::GetIndexFromProbability,
                 block_task::ScaleProbability, block_task::Not, block_task::Hadamard, block_task::Cnot,
                 block_task::Complex2x2, block_task::Real2x2, block_task::Phase, block_task::Cz, block_task::Ppr,
                 block_task::Ppm, block_task::Pps>;

// A task waiting in a block's queue.
struct QueuedTask {
  BlockTask task;
  CoreBlock* buddy;  // two-block tasks only
};

class CoreBlock {
 public:
  CoreBlock(uint64_t index, uint64_t block_qubits, CoreBlockStore* store, bool threaded, bool verbose);
  // Runs what is still queued.
  ~CoreBlock();
  CoreBlock(const CoreBlock&) = delete;
  CoreBlock& operator=(const CoreBlock&) = delete;

  // --- the queue ---
  // Runs this block's queue, in order, on the calling thread; afterwards the block is idle.
  void run_queue();
  // Runs the queue of this block, then of its op buddy, then of that block's buddy, ... until a
  // null buddy.
  void finish();
  bool idle() const { return queue.empty(); }
  void set_op_buddy(CoreBlock* block);
  // Points `data` (and other's `data`, when given) at the start of the block's slot.
  void bind_data(CoreBlock* other = nullptr);
  // Exchanges storage slots and all_zero flags (after finishing both).
  void swap_blocks(CoreBlock* other);

  // --- single amplitudes (caller's thread) ---
  void set_value(uint64_t position, const Complex& amplitude);
  Complex get_value(uint64_t position);

  // --- amplitude kernels ---
  void op_not(uint64_t target) { submit(block_task::Not{target}); }
  void op_cnot(uint64_t target, uint64_t cond, uint64_t anti) { submit(block_task::Cnot{target, cond, anti}); }
  void op_hadamard(uint64_t target, uint64_t cond, uint64_t anti) {
    submit(block_task::Hadamard{target, cond, anti});
  }
  // matrix: m00, m01, m10, m11 (row-major).
  void op_complex2x2(uint64_t target, uint64_t cond, const Complex* matrix, uint64_t anti) {
    submit(block_task::Complex2x2{target, cond, anti, {matrix[0], matrix[1], matrix[2], matrix[3]}});
  }
  void op_real2x2(uint64_t target, uint64_t cond, const double* matrix, uint64_t anti) {
    submit(block_task::Real2x2{target, cond, anti, {matrix[0], matrix[1], matrix[2], matrix[3]}});
  }
  // x <- x * (cosine + i sine) where (pos & mask) == (mask & ~anti); cosine 1 does nothing,
  // cosine -1 becomes op_cz.
  void op_phase(uint64_t mask, double sine, double cosine, uint64_t anti);
  // x <- -x on the same positions; mask 0 negates the whole block.
  void op_cz(uint64_t mask, uint64_t anti) { submit(block_task::Cz{mask, anti}); }
  void op_ppr(uint64_t x_mask, uint64_t z_mask, uint64_t cond, double sine, double cosine, uint64_t anti) {
    submit(block_task::Ppr{x_mask, z_mask, cond, sine, cosine, anti});
  }
  void op_ppm(uint64_t x_mask, uint64_t z_mask, int outcome) { submit(block_task::Ppm{x_mask, z_mask, outcome}); }
  void op_pps(uint64_t x_mask, uint64_t z_mask, double* out) { submit(block_task::Pps{x_mask, z_mask, out}); }

  // --- block kernels for probabilities and sampling ---
  void set_zero();
  void set_random();
  void set_zero_mask(uint64_t mask) { submit(block_task::SetZeroMask{mask}); }
  void collapse(uint64_t mask, uint64_t value) { submit(block_task::Collapse{mask, value}); }
  void peek_read_probability(double* out, uint64_t value, uint64_t mask, double threshold) {
    submit(block_task::PeekReadProbability{out, value, mask, threshold});
  }
  void get_index_from_probability(double target_probability, uint64_t* out) {
    submit(block_task::GetIndexFromProbability{target_probability, out});
  }
  void scale_probability(double factor) { submit(block_task::ScaleProbability{factor}); }
  bool self_check(int line);

  // --- bulk state access (caller's thread, after finish) ---
  void get_all_values(Complex* dst);
  void set_all_values(const Complex* src);
  bool check_all_values(const Complex* expected, double tolerance);
  void peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* values);

  // --- members ---
  uint64_t index = 0;
  uint64_t slot = 0;
  CoreBlock* op_buddy = nullptr;
  uint64_t block_qubits = 0;
  CoreBlockStore* store = nullptr;
  // Made for a threaded register: the block starts deferred.
  bool threaded = false;
  bool verbose = false;
  Complex* data = nullptr;
  uint64_t num_terms = 0;
  // Deferred: kernel calls queue their tasks (threaded blocks always; the machine may defer the
  // others while it collects a run of gates).
  bool deferred = false;
  std::vector<QueuedTask> queue;

  bool all_zero = false;

 private:
  // Queues the task (deferred) or runs it at once. A two-block task takes the op buddy along,
  // which is then free for the next pairing; it may write both blocks, so neither stays known
  // to be zero.
  template <class Task>
  void submit(const Task& task) {
    CoreBlock* const buddy = Task::two_block ? op_buddy : nullptr;
    if (buddy) {
      all_zero = false;
      buddy->all_zero = false;
    }
    if (deferred) {
      queue.push_back(QueuedTask{task, buddy});
    } else {
      run_now(task, buddy);
    }
    if (buddy) op_buddy = nullptr;
  }
  // Runs a task with the block (and its buddy) bound to their slots; nothing without storage.
  template <class Task>
  void run_now(const Task& task, CoreBlock* buddy) {
    bind_data(buddy);
    if (data && (!buddy || buddy->data)) task.run(*this, buddy);
  }
  // Runs the queued tasks in order; runs of in-block gates go tile by tile (core_block_runs.cpp).
  void run_tiled(size_t first, size_t end, uint64_t tile);
};

}  // namespace Veltrane
