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
//   the dispatcher on the lower block with target 0 (Pauli kernels: with the full X mask).
//   Position i of the lower block pairs with position i (Pauli: i ^ in-block X) of the buddy.
//   The lower block's task processes both; the buddy gets no task; op_buddy is cleared once the
//   task has been queued or run.
// - Dispatchers return at once when deferred (threaded blocks are): the task joins the block's
//   queue, with its arguments and buddy, and runs when the block is finished, as one work item
//   of the register's run (see QPU::finish). Otherwise the body runs on the caller's thread
//   before the dispatcher returns. Results written through output pointers (probability sums,
//   sampled positions, Pauli sums) are valid only after `finish`. Matrices are copied into the
//   block, so the caller's matrix need not outlive the call.
// - A queued pair task reads and writes its buddy when it runs: the caller queues nothing on the
//   buddy, and swaps no slots, until the lower block has been finished.
// - The bulk-access operations (get_all_values, set_all_values, check_all_values,
//   peek_n_biggest_terms, get_value) run on the caller's thread; call `finish` first.
// - `all_zero` is a conservative hint: true only after set_zero (or swapping in a true flag).
#include <cstdint>
#include <vector>

#include "statevector/core_block_store.h"
#include "util/complex.h"

namespace Veltrane {

// Accelerator context; never created in this system (every kernel runs on the CPU).
class CoreBlockOpsOCLContext;

enum TaskID : int32_t {
  task_idle = 0,
  task_quit = 1,
  task_self_check = 2,
  task_set_zero = 3,
  task_set_random = 4,
  task_set_zero_mask = 5,
  task_collapse = 6,
  task_peek_read_probability = 7,
  task_get_index_from_probability = 8,
  task_scale_probability = 9,
  task_op_not = 10,
  task_op_x_multi = 11,
  task_op_had = 12,
  task_op_ppr = 13,
  task_op_ppm = 14,
  task_op_pps = 15,
  task_op_complex2x2 = 16,
  task_op_real2x2 = 17,
  task_op_cnot = 18,
  task_op_cphase = 19,
  task_op_cz = 20,
};

class CoreBlock;

// Runs of in-block gates are applied tile by tile, every gate of the run on one tile of this many
// amplitudes (256 KiB, which stays in the core's cache) before the next tile.
constexpr uint64_t kTileTerms = uint64_t(1) << 14;

// The arguments of a task: written by the dispatcher, read by the task body.
struct TaskArgs {
  uint64_t target = 0;
  uint64_t cond = 0;
  uint64_t anti = 0;
  uint64_t mask = 0;
  uint64_t value = 0;
  uint64_t x_mask = 0;
  uint64_t z_mask = 0;
  double sine = 0;
  double cosine = 0;
  double real = 0;  // threshold, target probability or factor
  int outcome = 0;
  int line = 0;
  double* out_double = nullptr;
  uint64_t* out_index = nullptr;
  Complex complex_matrix[4];
  double real_matrix[4] = {0, 0, 0, 0};
};

// A task waiting in a block's queue.
struct QueuedTask {
  TaskID id;
  CoreBlock* buddy;  // pair tasks only
  TaskArgs args;
};

class CoreBlock {
 public:
  CoreBlock(uint64_t index, uint64_t block_qubits, CoreBlockStore* store,
            CoreBlockOpsOCLContext* ocl_context, bool threaded, bool verbose);
  // Runs what is still queued.
  ~CoreBlock();
  CoreBlock(const CoreBlock&) = delete;
  CoreBlock& operator=(const CoreBlock&) = delete;

  // --- worker protocol ---
  // Queues a task with the stored arguments; nothing when not deferred.
  void start_worker(TaskID id);
  // Runs this block's queue, in order, on the calling thread; afterwards the block is idle.
  void wait_for_worker(bool wait_ready);
  // Runs the queue of this block, then of its op buddy, then of that block's buddy, ... until a
  // null buddy.
  void finish();
  bool idle() const { return queue.empty(); }
  void set_op_buddy(CoreBlock* block);
  void lock(bool read, CoreBlock* other = nullptr);
  void unlock(bool write, CoreBlock* other = nullptr);
  // Exchanges storage slots and all_zero flags (after finishing both).
  void swap_blocks(CoreBlock* other);

  // --- single amplitudes (caller's thread) ---
  void set_value(uint64_t position, const Complex& amplitude);
  Complex get_value(uint64_t position);

  // --- amplitude kernels (worker tasks) ---
  void op_not(uint64_t target);
  void op_cnot(uint64_t target, uint64_t cond, uint64_t anti);
  void op_hadamard(uint64_t target, uint64_t cond, uint64_t anti);
  // matrix: m00, m01, m10, m11 (row-major).
  void op_complex2x2(uint64_t target, uint64_t cond, const Complex* matrix, uint64_t anti);
  void op_real2x2(uint64_t target, uint64_t cond, const double* matrix, uint64_t anti);
  // x <- x * (cosine + i sine) where (pos & mask) == (mask & ~anti); cosine 1 does nothing,
  // cosine -1 becomes op_cz.
  void op_phase(uint64_t mask, double sine, double cosine, uint64_t anti);
  // x <- -x on the same positions; mask 0 negates the whole block.
  void op_cz(uint64_t mask, uint64_t anti);
  void op_ppr(uint64_t x_mask, uint64_t z_mask, uint64_t cond, double sine, double cosine,
              uint64_t anti);
  void op_ppm(uint64_t x_mask, uint64_t z_mask, int outcome);
  void op_pps(uint64_t x_mask, uint64_t z_mask, double* out);
  // X on every qubit of the in-block mask: pos <-> pos ^ mask (two-block: with the buddy).
  void op_x_multi(uint64_t mask);

  // --- block kernels for probabilities and sampling (worker tasks) ---
  void set_zero();
  void set_random();
  void set_zero_mask(uint64_t mask);
  void collapse(uint64_t mask, uint64_t value);
  void peek_read_probability(double* out, uint64_t value, uint64_t mask, double threshold);
  void get_index_from_probability(double target_probability, uint64_t* out);
  void scale_probability(double factor);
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
  CoreBlockOpsOCLContext* ocl_context = nullptr;
  bool threaded = false;
  bool verbose = false;
  Complex* data = nullptr;
  uint64_t num_terms = 0;
  // Deferred: dispatchers queue their tasks (threaded blocks always; the machine may defer the
  // others while it collects a run of gates).
  bool deferred = false;
  TaskID task = task_idle;  // the task being run, idle between tasks
  TaskArgs args;
  std::vector<QueuedTask> queue;

  bool all_zero = false;
  int32_t lock_count = 0;

 private:
  // Runs the body of a task with the stored arguments (on a pool thread or the caller's).
  void run_task(TaskID id);
  // Runs the queued tasks in order; runs of in-block gates go tile by tile (core_block_runs.cpp).
  void run_queue();
  void run_tiled(size_t first, size_t end, uint64_t tile);
  // Every dispatcher: begin_dispatch, store the arguments, dispatch (queue, or run at once when
  // not deferred).
  void begin_dispatch();
  void dispatch(TaskID id);
  // Two-block kernels may write both blocks: neither stays known to be zero.
  void clear_zero_hints_of_pair();

  void self_check_worker();
  void set_zero_worker();
  void set_random_worker();
  void set_zero_mask_worker();
  void collapse_worker();
  void peek_read_probability_worker();
  void get_index_from_probability_worker();
  void scale_probability_worker();
  void op_not_worker();
  void op_x_multi_worker();
  void op_had_worker();
  void op_ppr_worker();
  void op_ppm_worker();
  void op_pps_worker();
  void op_complex2x2_worker();
  void op_real2x2_worker();
  void op_cnot_worker();
  void op_cphase_worker();
  void op_cz_worker();
};

}  // namespace Veltrane
