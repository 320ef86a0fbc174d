// The block worker protocol: tasks, posting and waiting, the dispatchers that store a task's
// arguments, and the task switch. The task bodies are in core_block_ops.cpp.
#include "statevector/core_block.h"

#include <algorithm>
#include <cstdio>

namespace Veltrane {

namespace {

bool is_two_block_task(TaskID id) {
  switch (id) {
    case task_op_cnot:
    case task_op_had:
    case task_op_complex2x2:
    case task_op_real2x2:
    case task_op_ppr:
    case task_op_ppm:
    case task_op_pps:
    case task_op_x_multi:
      return true;
    default:
      return false;
  }
}

}  // namespace

CoreBlock::CoreBlock(uint64_t index_, uint64_t block_qubits_, CoreBlockStore* store_,
                     CoreBlockOpsOCLContext* ocl_context_, bool threaded_, bool verbose_)
    : index(index_),
      slot(index_),
      block_qubits(block_qubits_),
      store(store_),
      ocl_context(ocl_context_),
      threaded(threaded_),
      verbose(verbose_),
      num_terms(uint64_t(1) << block_qubits_),
      deferred(threaded_) {}

CoreBlock::~CoreBlock() { wait_for_worker(true); }

// ---------------------------------------------------------------------------------------------
// Worker protocol

void CoreBlock::start_worker(TaskID id) {
  if (!deferred) return;
  queue.push_back(QueuedTask{id, is_two_block_task(id) ? op_buddy : nullptr, args});
}

void CoreBlock::wait_for_worker(bool) {
  if (!queue.empty()) run_queue();
}

void CoreBlock::finish() {
  wait_for_worker(true);
  for (CoreBlock* b = op_buddy; b != nullptr && b != this; b = b->op_buddy) b->wait_for_worker(true);
}

void CoreBlock::set_op_buddy(CoreBlock* block) {
  // The pair task will read and write the buddy: what is queued there goes first.
  if (block) block->finish();
  op_buddy = block;
}

void CoreBlock::lock(bool, CoreBlock* other) {
  data = store ? store->request_block(slot) : nullptr;
  if (other) other->data = other->store ? other->store->request_block(other->slot) : nullptr;
  ++lock_count;
}

void CoreBlock::unlock(bool, CoreBlock*) { --lock_count; }

void CoreBlock::swap_blocks(CoreBlock* other) {
  if (!other || other == this) return;
  finish();
  other->finish();
  std::swap(slot, other->slot);
  std::swap(all_zero, other->all_zero);
  lock(true, other);
  unlock(false, other);
}

void CoreBlock::begin_dispatch() {}

void CoreBlock::dispatch(TaskID id) {
  if (deferred) {
    start_worker(id);
    // The queued task carries its buddy; the pointer is free for the next pairing.
    if (is_two_block_task(id)) op_buddy = nullptr;
  } else if (!ocl_context) {
    run_task(id);
  }
}

void CoreBlock::run_task(TaskID id) {
  if (id < task_self_check || id > task_op_cz) {
    std::printf("Thread %d got invalid task ID %d.\n", static_cast<int>(index), static_cast<int>(id));
    return;
  }
  const bool two_block = is_two_block_task(id);
  CoreBlock* buddy = two_block ? op_buddy : nullptr;
  task = id;
  lock(true, buddy);
  if (data && (!buddy || buddy->data)) {
    switch (id) {
      case task_self_check: self_check_worker(); break;
      case task_set_zero: set_zero_worker(); break;
      case task_set_random: set_random_worker(); break;
      case task_set_zero_mask: set_zero_mask_worker(); break;
      case task_collapse: collapse_worker(); break;
      case task_peek_read_probability: peek_read_probability_worker(); break;
      case task_get_index_from_probability: get_index_from_probability_worker(); break;
      case task_scale_probability: scale_probability_worker(); break;
      case task_op_not: op_not_worker(); break;
      case task_op_x_multi: op_x_multi_worker(); break;
      case task_op_had: op_had_worker(); break;
      case task_op_ppr: op_ppr_worker(); break;
      case task_op_ppm: op_ppm_worker(); break;
      case task_op_pps: op_pps_worker(); break;
      case task_op_complex2x2: op_complex2x2_worker(); break;
      case task_op_real2x2: op_real2x2_worker(); break;
      case task_op_cnot: op_cnot_worker(); break;
      case task_op_cphase: op_cphase_worker(); break;
      case task_op_cz: op_cz_worker(); break;
      default: break;
    }
  }
  unlock(true, buddy);
  task = task_idle;
  if (buddy) op_buddy = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Dispatchers

// Two-block kernels may write both blocks: neither stays known to be zero.
void CoreBlock::clear_zero_hints_of_pair() {
  if (op_buddy) {
    all_zero = false;
    op_buddy->all_zero = false;
  }
}

void CoreBlock::op_not(uint64_t target) {
  begin_dispatch();
  args.target = target;
  dispatch(task_op_not);
}

void CoreBlock::op_cnot(uint64_t target, uint64_t cond, uint64_t anti) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  args.target = target;
  args.cond = cond;
  args.anti = anti;
  dispatch(task_op_cnot);
}

void CoreBlock::op_hadamard(uint64_t target, uint64_t cond, uint64_t anti) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  args.target = target;
  args.cond = cond;
  args.anti = anti;
  dispatch(task_op_had);
}

void CoreBlock::op_complex2x2(uint64_t target, uint64_t cond, const Complex* matrix, uint64_t anti) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  args.target = target;
  args.cond = cond;
  args.anti = anti;
  for (int k = 0; k < 4; ++k) args.complex_matrix[k] = matrix[k];
  dispatch(task_op_complex2x2);
}

void CoreBlock::op_real2x2(uint64_t target, uint64_t cond, const double* matrix, uint64_t anti) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  args.target = target;
  args.cond = cond;
  args.anti = anti;
  for (int k = 0; k < 4; ++k) args.real_matrix[k] = matrix[k];
  dispatch(task_op_real2x2);
}

void CoreBlock::op_phase(uint64_t mask, double sine, double cosine, uint64_t anti) {
  if (cosine == 1.0) return;
  if (cosine == -1.0) {
    op_cz(mask, anti);
    return;
  }
  begin_dispatch();
  args.mask = mask;
  args.anti = anti;
  args.sine = sine;
  args.cosine = cosine;
  dispatch(task_op_cphase);
}

void CoreBlock::op_cz(uint64_t mask, uint64_t anti) {
  begin_dispatch();
  args.mask = mask;
  args.anti = anti;
  dispatch(task_op_cz);
}

void CoreBlock::op_ppr(uint64_t x_mask, uint64_t z_mask, uint64_t cond, double sine, double cosine,
                       uint64_t anti) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  args.x_mask = x_mask;
  args.z_mask = z_mask;
  args.cond = cond;
  args.anti = anti;
  args.sine = sine;
  args.cosine = cosine;
  dispatch(task_op_ppr);
}

void CoreBlock::op_ppm(uint64_t x_mask, uint64_t z_mask, int outcome) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  args.x_mask = x_mask;
  args.z_mask = z_mask;
  args.outcome = outcome;
  dispatch(task_op_ppm);
}

void CoreBlock::op_pps(uint64_t x_mask, uint64_t z_mask, double* out) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  args.x_mask = x_mask;
  args.z_mask = z_mask;
  args.out_double = out;
  dispatch(task_op_pps);
}

void CoreBlock::op_x_multi(uint64_t mask) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  args.mask = mask;
  dispatch(task_op_x_multi);
}

void CoreBlock::set_zero() {
  all_zero = true;
  begin_dispatch();
  dispatch(task_set_zero);
}

void CoreBlock::set_random() {
  all_zero = false;
  // The draws come from the one random source: they run now, on the caller's thread, after what
  // is queued, so that the machine draws block after block in a fixed order.
  finish();
  run_task(task_set_random);
}

void CoreBlock::set_zero_mask(uint64_t mask) {
  begin_dispatch();
  args.mask = mask;
  dispatch(task_set_zero_mask);
}

void CoreBlock::collapse(uint64_t mask, uint64_t value) {
  begin_dispatch();
  args.mask = mask;
  args.value = value;
  dispatch(task_collapse);
}

void CoreBlock::peek_read_probability(double* out, uint64_t value, uint64_t mask, double threshold) {
  begin_dispatch();
  args.out_double = out;
  args.value = value;
  args.mask = mask;
  args.real = threshold;
  dispatch(task_peek_read_probability);
}

void CoreBlock::get_index_from_probability(double target_probability, uint64_t* out) {
  begin_dispatch();
  args.real = target_probability;
  args.out_index = out;
  dispatch(task_get_index_from_probability);
}

void CoreBlock::scale_probability(double factor) {
  begin_dispatch();
  args.real = factor;
  dispatch(task_scale_probability);
}

bool CoreBlock::self_check(int line) {
  lock(true);
  if (!data && !ocl_context) std::printf("Error: NULL block_data at line %d\n", line);
  if (verbose) {
    std::printf("Core Block %d ok (ocl=%d, %d qubits, %.0f terms, %.3f MB)\n", static_cast<int>(index),
                ocl_context ? 1 : 0, static_cast<int>(block_qubits), static_cast<double>(num_terms),
                static_cast<double>(num_terms) * 16.0 / 1048576.0);
  }
  unlock(false);
  if (!all_zero) return true;
  begin_dispatch();
  args.line = line;
  dispatch(task_self_check);
  return true;
}

}  // namespace Veltrane
