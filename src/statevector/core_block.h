#pragma once
// One block of the blocked state vector, with its optional worker thread and every kernel.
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
//   The lower block's worker processes both; the buddy gets no task; the body clears op_buddy.
// - Dispatchers return at once when threaded (the worker runs the body); otherwise the body runs
//   on the caller's thread before the dispatcher returns. Results written through output
//   pointers (probability sums, sampled positions, Pauli sums) are valid only after `finish`.
//   Matrices are copied into the block, so the caller's matrix need not outlive the call.
// - The bulk-access operations (get_all_values, set_all_values, check_all_values,
//   peek_n_biggest_terms, get_value) run on the caller's thread; call `finish` first.
// - `all_zero` is a conservative hint: true only after set_zero (or swapping in a true flag).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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

class CoreBlock {
 public:
  CoreBlock(uint64_t index, uint64_t block_qubits, CoreBlockStore* store,
            CoreBlockOpsOCLContext* ocl_context, bool threaded, bool verbose);
  // Threaded: waits for a running kernel, then tells the worker to quit and joins it.
  ~CoreBlock();
  CoreBlock(const CoreBlock&) = delete;
  CoreBlock& operator=(const CoreBlock&) = delete;

  // --- worker protocol ---
  // Posts a task (polls every 10 us until the worker is idle); nothing when not threaded.
  void start_worker(TaskID id);
  // Polls every 10 us until the worker is idle (and, with wait_ready, has entered its loop).
  void wait_for_worker(bool wait_ready);
  // Waits for this block, then its op buddy, then that block's buddy, ... until a null buddy.
  void finish();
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
  std::thread worker;
  std::mutex mutex;
  std::condition_variable wake;
  TaskID task = task_idle;

  // Task arguments: written by the dispatcher before posting, read by the worker.
  uint64_t arg_target = 0;
  uint64_t arg_cond = 0;
  uint64_t arg_anti = 0;
  uint64_t arg_mask = 0;
  uint64_t arg_value = 0;
  uint64_t arg_x_mask = 0;
  uint64_t arg_z_mask = 0;
  double arg_sine = 0;
  double arg_cosine = 0;
  double arg_real = 0;  // threshold, target probability or factor
  int arg_outcome = 0;
  int arg_line = 0;
  double* arg_out_double = nullptr;
  uint64_t* arg_out_index = nullptr;
  Complex arg_complex_matrix[4];
  double arg_real_matrix[4] = {0, 0, 0, 0};

  bool ready = false;
  bool all_zero = false;
  int32_t lock_count = 0;

 private:
  void worker_loop();
  // Runs the body of a task with the stored arguments (on the worker or the caller's thread).
  void run_task(TaskID id);
  // Every dispatcher: begin_dispatch (wait until this block and its buddies are idle), store
  // the arguments, dispatch (hand to the worker, or run at once when not threaded).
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
