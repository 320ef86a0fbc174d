// A block's queue of tasks, run in order. A run of consecutive in-block gates whose pairs lie
// inside a tile is applied tile by tile: every gate of the run on one cache-sized tile before the
// next tile, so that the run costs one pass over the block's memory instead of one per gate.
// Each amplitude still sees the same operations in the same order: the kernels compute every
// pair (or amplitude) on its own, so results are bit-identical to gate-by-gate application.
#include <algorithm>

#include "statevector/core_block.h"
#include "statevector/core_block_kernels.h"

namespace Veltrane {

namespace {

// An in-block pair kernel whose target lies inside the tile, or a diagonal kernel.
bool tileable(const QueuedTask& t, uint64_t tile) {
  if (t.buddy != nullptr) return false;
  switch (t.id) {
    case task_op_not:
    case task_op_cnot:
    case task_op_had:
    case task_op_complex2x2:
    case task_op_real2x2:
      return t.args.target < tile;
    case task_op_cz:
    case task_op_cphase:
      return true;
    default:
      return false;
  }
}

// Whether the tile starting at `start` meets the part of a condition (mask, anti) above the tile:
// those bits are the same for every position of the tile.
inline bool tile_meets(uint64_t start, uint64_t tile, uint64_t mask, uint64_t anti) {
  const uint64_t above = mask & ~(tile - 1);
  return (start & above) == (mask & ~anti & above);
}

}  // namespace

void CoreBlock::run_queue() {
  CoreBlock* pending_buddy = op_buddy;
  const uint64_t tile = std::min(num_terms, kTileTerms);
  const size_t count = queue.size();
  for (size_t i = 0; i < count;) {
    size_t end = i;
    if (tile < num_terms)
      while (end < count && tileable(queue[end], tile)) ++end;
    if (end - i >= 2) {
      run_tiled(i, end, tile);
      i = end;
      continue;
    }
    args = queue[i].args;
    op_buddy = queue[i].buddy;
    run_task(queue[i].id);
    ++i;
  }
  queue.clear();
  op_buddy = pending_buddy;
}

void CoreBlock::run_tiled(size_t first, size_t end, uint64_t tile) {
  const BlockKernels& k = active_block_kernels();
  lock(true);
  if (data) {
    const uint64_t low = tile - 1;
    for (uint64_t start = 0; start < num_terms; start += tile) {
      Complex* d = data + start;
      for (size_t i = first; i < end; ++i) {
        const TaskArgs& a = queue[i].args;
        switch (queue[i].id) {
          case task_op_not:
            k.op_not(d, tile, a.target);
            break;
          case task_op_cnot:
            if (tile_meets(start, tile, a.cond, a.anti)) k.op_cnot(d, nullptr, tile, a.target, a.cond & low, a.anti & low);
            break;
          case task_op_had:
            if (tile_meets(start, tile, a.cond, a.anti)) k.op_had(d, nullptr, tile, a.target, a.cond & low, a.anti & low);
            break;
          case task_op_complex2x2:
            if (tile_meets(start, tile, a.cond, a.anti))
              k.op_complex2x2(d, nullptr, tile, a.target, a.cond & low, a.anti & low, a.complex_matrix);
            break;
          case task_op_real2x2:
            if (tile_meets(start, tile, a.cond, a.anti))
              k.op_real2x2(d, nullptr, tile, a.target, a.cond & low, a.anti & low, a.real_matrix);
            break;
          case task_op_cz:
            if (tile_meets(start, tile, a.mask, a.anti)) k.op_cz(d, tile, a.mask & low, a.anti & low);
            break;
          case task_op_cphase:
            if (tile_meets(start, tile, a.mask, a.anti))
              k.op_cphase(d, tile, a.mask & low, a.sine, a.cosine, a.anti & low);
            break;
          default:
            break;
        }
      }
    }
  }
  unlock(true);
}

}  // namespace Veltrane
