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

using namespace block_task;

// Whether the tile starting at `start` meets the part of a condition (mask, anti) above the tile:
// those bits are the same for every position of the tile.
inline bool tile_meets(uint64_t start, uint64_t tile, uint64_t mask, uint64_t anti) {
  const uint64_t above = mask & ~(tile - 1);
  return (start & above) == (mask & ~anti & above);
}

// One tile of the block's amplitudes: `tileable` says whether a queued task can run tile by tile
// (an in-block pair kernel whose target lies inside the tile, or a diagonal kernel); `run`
// applies it to the tile. Other tasks never reach `run`.
struct Tile {
  const BlockKernels& k;
  uint64_t size;   // amplitudes in a tile
  uint64_t start;  // the tile's first position in the block
  Complex* d;      // the tile's amplitudes

  static bool tileable(const Not& t, uint64_t tile) { return t.target < tile; }
  static bool tileable(const Cnot& t, uint64_t tile) { return t.target < tile; }
  static bool tileable(const Hadamard& t, uint64_t tile) { return t.target < tile; }
  static bool tileable(const Complex2x2& t, uint64_t tile) { return t.target < tile; }
  static bool tileable(const Real2x2& t, uint64_t tile) { return t.target < tile; }
  static bool tileable(const Cz&, uint64_t) { return true; }
  static bool tileable(const Phase&, uint64_t) { return true; }
  template <class Task>
  static bool tileable(const Task&, uint64_t) {
    return false;
  }

  bool meets(uint64_t mask, uint64_t anti) const { return tile_meets(start, size, mask, anti); }
  uint64_t low() const { return size - 1; }

  void operator()(const Not& t) const { k.op_not(d, size, t.target); }
  void operator()(const Cnot& t) const {
    if (meets(t.cond, t.anti)) k.op_cnot(d, nullptr, size, t.target, t.cond & low(), t.anti & low());
  }
  void operator()(const Hadamard& t) const {
    if (meets(t.cond, t.anti)) k.op_had(d, nullptr, size, t.target, t.cond & low(), t.anti & low());
  }
  void operator()(const Complex2x2& t) const {
    if (meets(t.cond, t.anti)) k.op_complex2x2(d, nullptr, size, t.target, t.cond & low(), t.anti & low(), t.matrix);
  }
  void operator()(const Real2x2& t) const {
    if (meets(t.cond, t.anti)) k.op_real2x2(d, nullptr, size, t.target, t.cond & low(), t.anti & low(), t.matrix);
  }
  void operator()(const Cz& t) const {
    if (meets(t.mask, t.anti)) k.op_cz(d, size, t.mask & low(), t.anti & low());
  }
  void operator()(const Phase& t) const {
    if (meets(t.mask, t.anti)) k.op_cphase(d, size, t.mask & low(), t.sine, t.cosine, t.anti & low());
  }
  template <class Task>
  void operator()(const Task&) const {}
};

bool tileable(const QueuedTask& t, uint64_t tile) {
  return t.buddy == nullptr && std::visit([tile](const auto& task) { return Tile::tileable(task, tile); }, t.task);
}

}  // namespace

void CoreBlock::run_queue() {
  if (queue.empty()) return;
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
    CoreBlock* const buddy = queue[i].buddy;
    std::visit([this, buddy](const auto& task) { run_now(task, buddy); }, queue[i].task);
    ++i;
  }
  queue.clear();
}

void CoreBlock::run_tiled(size_t first, size_t end, uint64_t tile) {
  const BlockKernels& k = active_block_kernels();
  bind_data();
  if (!data) return;
  for (uint64_t start = 0; start < num_terms; start += tile) {
    const Tile on{k, tile, start, data + start};
    for (size_t i = first; i < end; ++i) std::visit(on, queue[i].task);
  }
}

}  // namespace Veltrane
