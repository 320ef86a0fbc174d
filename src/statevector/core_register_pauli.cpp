/*
 * Walks the blocks a Pauli product has to touch and hands them to a callback. If the X part flips
 * no block-selecting qubit, each block is worked by itself; otherwise blocks are paired by the
 * flipped bits. The explicit instantiation builds the shared register operations on this walk.
 */
#include "statevector/core_register.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/op_event_sink.h"
#include "statevector/core_block.h"
#include "statevector/core_register_helpers.h"

namespace Veltrane {

using namespace register_helpers;

// ---------------------------------------------------------------------------------------------
// Pauli products

template <typename Run>
bool QPU::for_pauli_blocks(uint64_t x_mask, uint64_t controls, uint64_t anti, PauliPass, Run&& run) {
  settle_run();
  const uint64_t block_controls = controls >> block_qubits;
  // A control needs a 1 in the block number and an anti-control a 0: controls 0b11 with anti 0b01
  // give the pattern 0b10.
  const uint64_t block_pattern = block_controls ^ ((controls & anti) >> block_qubits);
  const uint64_t block_x = x_mask >> block_qubits;
  if (block_x == 0) {
    for (uint64_t k = 0; k < num_blocks; ++k)
      if ((k & block_controls) == block_pattern && !blocks[k]->all_zero) run(blocks[k].get(), nullptr);
    return false;
  }
  // Pair tasks read and write both blocks: what is queued goes first.
  finish();
  // Taking only the k with the pivot bit clear meets each pair once: with four blocks and block_x
  // 0b11, the pairs are 0 with 3 and 2 with 1.
  const uint64_t pivot = lowest_bit_mask(block_x);
  bool dispatched = false;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    if ((k & pivot) != 0 || (k & block_controls) != block_pattern) continue;
    CoreBlock* lower = blocks[k].get();
    CoreBlock* partner = blocks[k ^ block_x].get();
    if (lower->all_zero && partner->all_zero) continue;
    lower->set_op_buddy(partner);
    run(lower, partner);
    dispatched = true;
  }
  return dispatched;
}

// The operations written for both registers, with this register's walk over the blocks.
template class RegisterOperations<QPU>;

}  // namespace Veltrane
