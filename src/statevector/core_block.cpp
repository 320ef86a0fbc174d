// The block's queue: queueing and running tasks, pairing with a buddy, slot binding, and the
// kernel calls with more to do than queue one task. The task bodies are in core_block_ops.cpp.
#include "statevector/core_block.h"

#include <algorithm>
#include <cstdio>

namespace Veltrane {

CoreBlock::CoreBlock(uint64_t index_, uint64_t block_qubits_, CoreBlockStore* store_, bool threaded_,
                     bool verbose_)
    : index(index_),
      slot(index_),
      block_qubits(block_qubits_),
      store(store_),
      threaded(threaded_),
      verbose(verbose_),
      num_terms(uint64_t(1) << block_qubits_),
      deferred(threaded_) {}

CoreBlock::~CoreBlock() { run_queue(); }

// ---------------------------------------------------------------------------------------------
// The queue

void CoreBlock::finish() {
  run_queue();
  for (CoreBlock* b = op_buddy; b != nullptr && b != this; b = b->op_buddy) b->run_queue();
}

void CoreBlock::set_op_buddy(CoreBlock* block) {
  // The pair task will read and write the buddy: what is queued there goes first.
  if (block) block->finish();
  op_buddy = block;
}

void CoreBlock::bind_data(CoreBlock* other) {
  data = store ? store->request_block(slot) : nullptr;
  if (other) other->data = other->store ? other->store->request_block(other->slot) : nullptr;
}

void CoreBlock::swap_blocks(CoreBlock* other) {
  if (!other || other == this) return;
  finish();
  other->finish();
  std::swap(slot, other->slot);
  std::swap(all_zero, other->all_zero);
  bind_data(other);
}

// ---------------------------------------------------------------------------------------------
// Kernel calls beyond queueing one task

void CoreBlock::op_phase(uint64_t mask, double sine, double cosine, uint64_t anti) {
  if (cosine == 1.0) return;
  if (cosine == -1.0) {
    op_cz(mask, anti);
    return;
  }
  submit(block_task::Phase{mask, sine, cosine, anti});
}

void CoreBlock::set_zero() {
  all_zero = true;
  submit(block_task::SetZero{});
}

void CoreBlock::set_random() {
  all_zero = false;
  // The draws come from the one random source: they run now, on the caller's thread, after what
  // is queued, so that the machine draws block after block in a fixed order.
  finish();
  run_now(block_task::SetRandom{}, nullptr);
}

bool CoreBlock::self_check(int line) {
  bind_data();
  if (!data) std::printf("Error: NULL block_data at line %d\n", line);
  if (verbose) {
    // "ocl=0": every kernel runs on the CPU.
    std::printf("Core Block %d ok (ocl=0, %d qubits, %.0f terms, %.3f MB)\n", static_cast<int>(index),
                static_cast<int>(block_qubits), static_cast<double>(num_terms),
                static_cast<double>(num_terms) * 16.0 / 1048576.0);
  }
  if (!all_zero) return true;
  submit(block_task::SelfCheck{line});
  return true;
}

}  // namespace Veltrane
