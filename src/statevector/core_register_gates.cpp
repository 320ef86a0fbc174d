#include "statevector/core_register.h"

#include <cmath>

#include "statevector/core_block.h"
#include "statevector/core_block_store.h"
#include "statevector/core_register_helpers.h"

namespace Veltrane {

using namespace register_helpers;

void QPU::dispatch_pair(PairKernel kind, CoreBlock* block, uint64_t target, uint64_t controls, uint64_t anti,
                        const Complex* cmatrix, const double* rmatrix) {
  switch (kind) {
    case PairKernel::hadamard:
      block->op_hadamard(target, controls, anti);
      break;
    case PairKernel::cnot:
      block->op_cnot(target, controls, anti);
      break;
    case PairKernel::complex2x2:
      block->op_complex2x2(target, controls, cmatrix, anti);
      break;
    case PairKernel::real2x2:
      block->op_real2x2(target, controls, rmatrix, anti);
      break;
  }
}

void QPU::pair_gate(PairKernel kind, unsigned t, uint64_t controls, uint64_t anti, const Complex* cmatrix,
                    const double* rmatrix) {
  if (kind == PairKernel::cnot && t >= block_qubits && (controls & in_block_mask) == 0)
    swap_block_pairs(t, controls, anti);
  else
    apply_pair(kind, t, controls, anti, cmatrix, rmatrix);
}

void QPU::apply_pair(PairKernel kind, unsigned t, uint64_t controls, uint64_t anti, const Complex* cmatrix,
                     const double* rmatrix) {
  if (collect_pair(kind, uint64_t(1) << t, controls, anti & controls, cmatrix, rmatrix)) return;
  settle_run();
  const uint64_t block_controls = controls >> block_qubits;
  const uint64_t block_pattern = (controls & ~anti) >> block_qubits;
  const uint64_t inner_controls = controls & in_block_mask;
  const uint64_t inner_anti = anti & controls & in_block_mask;
  if (t < block_qubits) {
    // Queued in every block (or run at once without workers): consecutive in-block gates reach
    // each block as one run.
    const uint64_t target = uint64_t(1) << t;
    for (uint64_t k = 0; k < num_blocks; ++k) {
      if ((k & block_controls) != block_pattern || blocks[k]->all_zero) continue;
      dispatch_pair(kind, blocks[k].get(), target, inner_controls, inner_anti, cmatrix, rmatrix);
    }
    return;
  }
  // The pair tasks read and write both blocks of a pair: what is queued goes first, and the
  // pairs are carried out before anything else is queued.
  finish();
  const uint64_t j = uint64_t(1) << (t - block_qubits);
  bool dispatched = false;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    if ((k & j) != 0 || (k & block_controls) != block_pattern) continue;
    CoreBlock* lower = blocks[k].get();
    CoreBlock* upper = blocks[k + j].get();
    if (lower->all_zero && upper->all_zero) continue;
    lower->set_op_buddy(upper);
    dispatch_pair(kind, lower, 0, inner_controls, inner_anti, cmatrix, rmatrix);
    dispatched = true;
  }
  if (dispatched) finish();
}

void QPU::swap_block_pairs(unsigned t, uint64_t controls, uint64_t anti) {
  // A caller's buffer must keep holding the state in index order, so there the amplitudes move
  // instead of the slots.
  if (store->external) {
    apply_pair(PairKernel::cnot, t, controls, anti, nullptr, nullptr);
    return;
  }
  // In a collecting run the amplitudes move in the tiles (the same bits as moving the slots).
  if (collect_pair(PairKernel::cnot, uint64_t(1) << t, controls, anti & controls, nullptr, nullptr)) return;
  // Slots change hands only between runs: queued tasks act on the slot they were queued for.
  finish();
  const uint64_t block_controls = controls >> block_qubits;
  const uint64_t block_pattern = (controls & ~anti) >> block_qubits;
  const uint64_t j = uint64_t(1) << (t - block_qubits);
  for (uint64_t k = 0; k < num_blocks; ++k) {
    if ((k & j) != 0 || (k & block_controls) != block_pattern) continue;
    if (blocks[k]->all_zero && blocks[k + j]->all_zero) continue;
    blocks[k]->swap_blocks(blocks[k + j].get());
  }
}

void QPU::not_gate(unsigned t) {
  if (t >= block_qubits) {
    // An X on a block-selecting qubit exchanges storage slots instead of amplitudes.
    swap_block_pairs(t, 0, 0);
  } else if (!collect_pair(PairKernel::cnot, uint64_t(1) << t, 0, 0, nullptr, nullptr)) {
    settle_run();
    for (auto& block : blocks)
      if (!block->all_zero) block->op_not(uint64_t(1) << t);
  }
}

// ---------------------------------------------------------------------------------------------
// Gates collected in an open run (collected_run.h)

bool QPU::collect_gate(uint64_t qubits) {
  if (gate_runs == 0 || !collect_runs || !collected.can_hold(qubits)) return false;
  if (collected.empty()) {
    for (const auto& block : blocks)
      if (block->all_zero) return false;
    // What the blocks have queued comes first.
    finish_blocks();
  } else if (!collected.fits(qubits)) {
    settle_run();
  }
  return true;
}

bool QPU::collect_pair(PairKernel kind, uint64_t target, uint64_t controls, uint64_t anti, const Complex* cmatrix,
                       const double* rmatrix) {
  if (!collect_gate(target | controls)) return false;
  collected.add_pair(kind, target, controls, anti, cmatrix, rmatrix);
  return true;
}

bool QPU::collect_diagonal(uint64_t mask, uint64_t anti, double sine, double cosine) {
  // A phase of 1 changes nothing, in a run or not.
  if (cosine == 1.0) return true;
  if (!collect_gate(mask)) return false;
  collected.add_diagonal(mask, anti, sine, cosine);
  return true;
}

}  // namespace Veltrane
