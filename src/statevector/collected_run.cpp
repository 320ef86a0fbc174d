// Gates collected across the whole register during a gate run and applied tile by tile.
//
// Inside a gate run the register keeps the gates (pair gates and diagonal gates, controls and
// anti-controls as masks) instead of handing each to the blocks, as long as the qubits they touch
// fit in one tile of 2^14 amplitudes (fewer at 15 to 17 qubits; below 15 the whole state is the
// one tile). When the run ends, or a gate no longer fits, the collected gates are applied tile by
// tile: a tile is the 2^14 amplitudes that share the values of every
// qubit outside the tile's qubits (the touched ones, padded with the lowest others), gathered from
// the blocks into a contiguous buffer, every gate applied there in order while it stays in the
// core's cache, and scattered back. So a run costs one pass over the state instead of one per
// gate.
//
// The results are those of gate-by-gate application to the last bit: every pair (or amplitude)
// gets the same kernel with the same matrix in the same gate order, and the kernels compute each
// pair on its own. Runs are collected only while no block is known to be all zero, because those
// hints make gate-by-gate application skip a block (which then keeps +0.0 where computing it
// could give -0.0); gates leave the hints as they are, so they stay valid through the run.
#include "statevector/collected_run.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "statevector/core_block.h"
#include "statevector/core_block_kernels.h"
#include "statevector/core_block_store.h"
#include "statevector/core_register_helpers.h"
#include "statevector/fused_kernels.h"
#include "statevector/gate_fusion.h"
#include "statevector/work_pool.h"
#include "util/bits.h"
#include "util/cpu_relax.h"

namespace Veltrane {

using namespace register_helpers;

namespace {

// 2^14 amplitudes, 256 KiB: a tile and its gates stay in the core's own cache.
constexpr unsigned kRunTileQubits = 14;
constexpr uint64_t kRunTileTerms = uint64_t(1) << kRunTileQubits;
// A register has at least 2^4 tiles (smaller ones where needed), so that a small register still
// keeps several threads busy.
constexpr unsigned kRunMinTileSplit = 4;
// Fused runs: 2^3 tiles. Measured (load about 20, 8 layers of H, a CNOT ladder and RZ, 4-qubit
// fusion, threaded, best of 5), in us per gate with 2^4 / 2^3 / 2^2 tiles: 13 qubits 7.7 / 5.8 /
// 5.6, 14 qubits 9.4 / 6.8 / 4.9, 15 qubits 10.2 / 7.3 / 8.3, 16 qubits 24.3 / 13.2 / 18.9.
constexpr unsigned kRunFusedMinTileSplit = 3;
// Tiles are handed to the threads in chunks of up to 2^4 consecutive tiles (neighbours share the
// cache lines of the lowest qubits outside a tile).
constexpr unsigned kRunChunkQubits = 4;
// Qubits 0 and 1 are always among a tile's qubits, so that a tile takes whole 64-byte cache
// lines (four amplitudes) from the blocks; otherwise the tiles that share a line each fetch it.
constexpr uint64_t kRunLineQubits = 0b11;
// Gates per run; a longer run is applied in parts.
constexpr size_t kRunCapacity = 2048;
// As for the blocks' queues: a thread gets at least this many amplitude updates.
constexpr uint64_t kRunWorkPerThread = uint64_t(1) << 18;
// Registers below this many amplitudes run their tiles on the calling thread, however long the
// run. Measured on a 15-core 2.0 GHz Xeon (shared, load about 15), 20 layers of H on every qubit,
// a CNOT ladder and RZ on every qubit in one gate run, best of 7, before small registers collected
// runs: the automatic geometry with workers / max_num_threads 1 (one block, the calling thread),
// in ms: 13 qubits 8.5 / 4.9, 15 qubits 27.7 / 22.6, 16 qubits 49.1 / 40.6, 17 qubits 94.1 / 138,
// 18 qubits 113 / 296. Since: 14 qubits 9.5 / 9.7, 15 qubits 27.0 / 28.1, 16 qubits 61.7 / 69.9
// (load about 25).
constexpr uint64_t kRunThreadedTerms = uint64_t(1) << 17;
// Fused runs do several times the arithmetic per amplitude of a pass, which pays for the threads
// from 2^13 amplitudes on (the first size of more than one block). Measured on the same machine
// (load about 28), 10 layers of the same circuit with 4-qubit fusion, one thread / threaded,
// in us per gate: 13 qubits 8.9 / 6.9, 14 qubits 18.6 / 10.0, 15 qubits 35.5 / 25.7,
// 16 qubits 72.6 / 33.6.
constexpr uint64_t kRunFusedThreadedTerms = uint64_t(1) << 13;

// Fused runs on registers of these sizes go over the whole register in place (a register of a
// few MB stays in the caches of the cores that share it): each matrix is one pass shared by the
// threads, and a run of matrices on qubits below a part's is applied part by part without waiting
// between them. All of a run's passes are one job of the pool, so its threads are woken once per
// run, not per pass.
constexpr unsigned kWholeMinQubits = 12;
constexpr unsigned kWholeMaxQubits = 18;
// The gates fused and applied in one job (the matrices of one job share the fusion's room).
constexpr size_t kWholePiece = 512;
// Amplitudes per part at the least (2^11, at 12 qubits 2^10: four parts), which also bounds the
// threads, and parts per thread. Measured (15-core Xeon shared with other work, load about 15,
// best of 1.5 s of the layered circuit) in us per gate with parts of at least 2^9 / 2^10 / 2^11
// amplitudes: 12 qubits 1.54 / 1.42 / 1.54, 14 qubits 3.63 / 2.96 / 2.39.
constexpr unsigned kWholeMinPartQubits = 11;
constexpr unsigned kWholePartsPerThread = 2;

unsigned whole_min_part_qubits(uint64_t num_qubits) {
  return static_cast<unsigned>(std::min<uint64_t>(kWholeMinPartQubits, num_qubits - 2));
}


}  // namespace

// The shape of one application of a run, shared by the threads.
struct RunTiles {
  const BlockKernels* kernels;
  const CollectedRun::Gate* gates;
  size_t gate_count;
  const FusedKernels* fused_kernels;
  const GateFusion* fusion;  // null: every gate on its own
  Complex* const* block_data;  // per block
  Complex* scratch;            // kRunTileTerms per item
  uint64_t tile_terms;
  unsigned block_qubits;
  uint64_t in_block_mask;
  uint64_t outside;     // the qubits that select a tile
  uint64_t upper;       // the tile's qubits above its contiguous low ones
  uint64_t run_terms;   // consecutive amplitudes that stay consecutive in a tile
  bool in_place;        // the tile is the low 14 qubits of a block: no copy
  uint64_t chunk_tiles;
  uint64_t chunks;
  std::atomic<uint64_t> next_chunk{0};

  Complex* at(uint64_t index) const { return block_data[index >> block_qubits] + (index & in_block_mask); }

  void apply_gates(Complex* tile) const {
    if (fusion != nullptr) {
      const Complex* matrices = fusion->matrices();
      for (const GateFusion::Op& op : fusion->ops()) {
        if (op.width == 0)
          apply_gate(tile, gates[op.gate]);
        else
          fused_kernels->apply(tile, tile_terms, op.width, op.qubits, matrices + op.matrix);
      }
      return;
    }
    for (size_t i = 0; i < gate_count; ++i) apply_gate(tile, gates[i]);
  }

  void apply_gate(Complex* tile, const CollectedRun::Gate& g) const {
    const BlockKernels& k = *kernels;
    switch (g.kind) {
      case CollectedRun::Kind::cnot: k.op_cnot(tile, nullptr, tile_terms, g.target, g.cond, g.anti); break;
      case CollectedRun::Kind::hadamard: k.op_had(tile, nullptr, tile_terms, g.target, g.cond, g.anti); break;
      case CollectedRun::Kind::complex2x2:
        k.op_complex2x2(tile, nullptr, tile_terms, g.target, g.cond, g.anti, g.cmatrix);
        break;
      case CollectedRun::Kind::real2x2:
        k.op_real2x2(tile, nullptr, tile_terms, g.target, g.cond, g.anti, g.rmatrix);
        break;
      case CollectedRun::Kind::cz: k.op_cz(tile, tile_terms, g.target, g.anti); break;
      case CollectedRun::Kind::phase: k.op_cphase(tile, tile_terms, g.target, g.sine, g.cosine, g.anti); break;
    }
  }

  // Moves the tile's amplitudes between the blocks and the buffer, in tile order. The runs of a
  // tile lie far apart, where the hardware does not fetch ahead: the gather asks for the run
  // kLookahead places on while it copies.
  static constexpr int kLookahead = 16;
  static constexpr uint64_t kShortRun = 16;
  template <bool kGather>
  void move(uint64_t base, Complex* buffer) const {
    uint64_t sub = 0;
    uint64_t ahead = 0;
    if (kGather)
      for (int k = 0; k < kLookahead; ++k) ahead = ((ahead | ~upper) + 1) & upper;
    Complex* p = buffer;
    if (run_terms == 1) {
      do {
        if (kGather) {
          __builtin_prefetch(at(base | ahead));
          ahead = ((ahead | ~upper) + 1) & upper;
        }
        Complex* a = at(base | sub);
        if (kGather)
          *p = *a;
        else
          *a = *p;
        ++p;
        sub = ((sub | ~upper) + 1) & upper;
      } while (sub != 0);
      return;
    }
    const size_t bytes = run_terms * sizeof(Complex);
    do {
      if (kGather) {
        // The first lines; the hardware follows a longer run by itself.
        const char* next = reinterpret_cast<const char*>(at(base | ahead));
        for (size_t line = 0; line < bytes && line < 256; line += 64) __builtin_prefetch(next + line);
        ahead = ((ahead | ~upper) + 1) & upper;
      }
      Complex* a = at(base | sub);
      if (run_terms <= kShortRun) {
        // Short runs are copied in place of a call per run.
        for (uint64_t j = 0; j < run_terms; ++j) {
          if (kGather)
            p[j] = a[j];
          else
            a[j] = p[j];
        }
      } else if (kGather) {
        std::memcpy(static_cast<void*>(p), a, bytes);
      } else {
        std::memcpy(static_cast<void*>(a), p, bytes);
      }
      p += run_terms;
      sub = ((sub | ~upper) + 1) & upper;
    } while (sub != 0);
  }

  void tile(uint64_t t, Complex* buffer) const {
    const uint64_t base = deposit_bits(t, outside);
    if (in_place) {
      apply_gates(at(base));
      return;
    }
    move<true>(base, buffer);
    apply_gates(buffer);
    move<false>(base, buffer);
  }

  static void work(void* context, uint64_t item) {
    RunTiles& r = *static_cast<RunTiles*>(context);
    Complex* buffer = r.scratch + item * kRunTileTerms;
    for (;;) {
      const uint64_t c = r.next_chunk.fetch_add(1, std::memory_order_relaxed);
      if (c >= r.chunks) return;
      for (uint64_t t = c * r.chunk_tiles, end = t + r.chunk_tiles; t < end; ++t) r.tile(t, buffer);
    }
  }
};

// One pass of a whole-register job: the ops [first, end) of the fusion, in parts that threads
// claim. In a local pass every op stays within a part's amplitudes, so a part takes all its ops
// at once; otherwise the pass is one op, its groups split between the parts.
struct WholePass {
  uint32_t first, end;
  uint32_t parts;
  bool local;
};

struct WholePlan {
  std::vector<WholePass> passes;
  std::vector<uint32_t> matrices;  // the ops that have a matrix to fill
  // Per pass, and the matrices' own stage in front: parts claimed and parts done.
  std::unique_ptr<std::atomic<uint32_t>[]> claimed, done;
  size_t counters = 0;
};

void CollectedRun::WholeFree::operator()(WholePlan* p) const { delete p; }

namespace {

struct WholeRun {
  const BlockKernels* kernels;
  const FusedKernels* fused_kernels;
  GateFusion* fusion;
  const CollectedRun::Gate* gates;
  WholePlan* plan;
  Complex* data;
  uint64_t terms;
  unsigned part_qubits;

  void apply_gate(Complex* x, uint64_t n, const CollectedRun::Gate& g) const {
    const BlockKernels& k = *kernels;
    switch (g.kind) {
      case CollectedRun::Kind::cnot: k.op_cnot(x, nullptr, n, g.target, g.cond, g.anti); break;
      case CollectedRun::Kind::hadamard: k.op_had(x, nullptr, n, g.target, g.cond, g.anti); break;
      case CollectedRun::Kind::complex2x2: k.op_complex2x2(x, nullptr, n, g.target, g.cond, g.anti, g.cmatrix); break;
      case CollectedRun::Kind::real2x2: k.op_real2x2(x, nullptr, n, g.target, g.cond, g.anti, g.rmatrix); break;
      case CollectedRun::Kind::cz: k.op_cz(x, n, g.target, g.anti); break;
      case CollectedRun::Kind::phase: k.op_cphase(x, n, g.target, g.sine, g.cosine, g.anti); break;
    }
  }

  void apply_op(Complex* x, uint64_t n, const GateFusion::Op& op) const {
    if (op.width == 0)
      apply_gate(x, n, gates[op.gate]);
    else
      fused_kernels->apply(x, n, op.width, op.qubits, fusion->matrices() + op.matrix);
  }

  void part(const WholePass& pass, uint32_t j) const {
    const GateFusion::Op* ops = fusion->ops().data();
    if (pass.local) {
      const uint64_t n = uint64_t(1) << part_qubits;
      Complex* x = data + uint64_t(j) * n;
      for (uint32_t o = pass.first; o < pass.end; ++o) apply_op(x, n, ops[o]);
      return;
    }
    const GateFusion::Op& op = ops[pass.first];
    if (op.width == 0 || pass.parts == 1) {
      apply_op(data, terms, op);
      return;
    }
    const uint64_t groups = terms >> op.width;
    const uint64_t first = groups * j / pass.parts, end = groups * (j + 1) / pass.parts;
    fused_kernels->apply_groups(data, terms, op.width, op.qubits, fusion->matrices() + op.matrix, first, end - first);
  }

  // Claims parts of stage s until none is left, then waits until every claimed part is done: a
  // thread waits only on parts that running threads hold, so however many threads take part
  // (the calling thread alone among them), the job ends.
  template <class Part>
  void stage(size_t s, uint32_t parts, const Part& run_part) const {
    std::atomic<uint32_t>& claimed = plan->claimed[s];
    std::atomic<uint32_t>& done = plan->done[s];
    for (;;) {
      const uint32_t j = claimed.fetch_add(1, std::memory_order_relaxed);
      if (j >= parts) break;
      run_part(j);
      done.fetch_add(1, std::memory_order_acq_rel);
    }
    for (unsigned spins = 0; done.load(std::memory_order_acquire) < parts; ++spins) {
      // A thread that holds a part may have lost its CPU to another process: give ours away
      // rather than spin against it.
      if (spins < 4096)
        cpu_relax();
      else
        std::this_thread::yield();
    }
  }

  static void work(void* context, uint64_t) {
    const WholeRun& r = *static_cast<WholeRun*>(context);
    WholePlan& plan = *r.plan;
    const uint32_t* matrices = plan.matrices.data();
    r.stage(0, static_cast<uint32_t>(plan.matrices.size()),
            [&](uint32_t j) { r.fusion->fill_matrix(r.gates, matrices[j]); });
    for (size_t p = 0; p < plan.passes.size(); ++p) {
      const WholePass& pass = plan.passes[p];
      r.stage(p + 1, pass.parts, [&](uint32_t j) { r.part(pass, j); });
    }
  }
};

}  // namespace

void CollectedRun::ScratchFree::operator()(Complex* p) const { std::free(p); }

void CollectedRun::FusionFree::operator()(GateFusion* p) const { delete p; }

bool CollectedRun::whole_register_fusion(uint64_t num_qubits, unsigned fusion_qubits, unsigned threads) {
  return fusion_qubits != 0 && threads > 1 && num_qubits >= kWholeMinQubits && num_qubits <= kWholeMaxQubits;
}

void CollectedRun::prepare(uint64_t num_qubits, uint64_t num_blocks, bool threaded, unsigned fusion_qubits,
                           unsigned whole_threads) {
  gates_.clear();
  tile_gates_.clear();
  qubits_ = 0;
  fusion_qubits_ = std::min(fusion_qubits, kMaxFusedQubits);
  fused_matrices_ = 0;
  whole_threads_ = 0;
  if (whole_register_fusion(num_qubits, fusion_qubits_, whole_threads)) {
    try {
      gates_.reserve(kRunCapacity);
      block_data_.assign(num_blocks, nullptr);
      if (!fusion_) fusion_.reset(new GateFusion);
      if (!whole_) whole_.reset(new WholePlan);
      whole_->passes.reserve(kWholePiece);
      whole_->matrices.reserve(kWholePiece);
      if (whole_->counters < kWholePiece + 1) {
        whole_->claimed.reset(new std::atomic<uint32_t>[kWholePiece + 1]);
        whole_->done.reset(new std::atomic<uint32_t>[kWholePiece + 1]);
        whole_->counters = kWholePiece + 1;
      }
    } catch (const std::bad_alloc&) {
      fusion_qubits_ = 0;
    }
    if (fusion_qubits_ != 0 && fusion_->reserve(kWholePiece)) {
      tile_qubits_ = static_cast<unsigned>(num_qubits);
      const uint64_t parts_cap = uint64_t(1) << (num_qubits - whole_min_part_qubits(num_qubits));
      whole_threads_ = static_cast<unsigned>(std::min<uint64_t>({whole_threads, WorkPool::cpu_count(), parts_cap}));
      scratch_.reset();
      scratch_tiles_ = 0;
      return;
    }
    // Without the room the gates go to the block one by one.
    scratch_.reset();
    scratch_tiles_ = 0;
    fusion_qubits_ = 0;
    return;
  }
  // Threads for the tiles: as for the block queues, at most one per block.
  unsigned want = threaded ? static_cast<unsigned>(std::min<uint64_t>(WorkPool::cpu_count(), num_blocks)) : 1;
  const bool fusing = fusion_qubits_ != 0;
  const unsigned split = fusing ? kRunFusedMinTileSplit : kRunMinTileSplit;
  tile_qubits_ = static_cast<unsigned>(std::min<uint64_t>(kRunTileQubits, num_qubits > split ? num_qubits - split : 0));
  if (num_qubits < 2) {
    // Nothing to gain on two amplitudes.
    scratch_.reset();
    scratch_tiles_ = 0;
    fusion_qubits_ = 0;
    return;
  }
  // Without threads to share them, the smaller tiles of a threaded run are no gain.
  threaded_terms_ = fusing && want > 1 ? kRunFusedThreadedTerms : kRunThreadedTerms;
  if ((uint64_t(1) << num_qubits) < threaded_terms_) {
    // Tiles of the full size (below 15 qubits the whole state is the one tile), on the calling
    // thread: a run of gates then costs no hand-over to the blocks' queues (nor, on blocks of a
    // register this small, the pair tasks and waits of gates on block-selecting qubits), and
    // fused matrices get the widest choice of qubits.
    tile_qubits_ = static_cast<unsigned>(std::min<uint64_t>(kRunTileQubits, num_qubits));
    want = 1;
  } else if (!fusing && want < 2) {
    // One thread, whose own stream through memory keeps up with the gates: there gathering tiles
    // costs more than it saves (the in-block runs of the block queues stay). Fused runs do less
    // work per amplitude in the tiles, which pays for the gathering.
    scratch_.reset();
    scratch_tiles_ = 0;
    fusion_qubits_ = 0;
    return;
  }
  try {
    gates_.reserve(kRunCapacity);
    tile_gates_.reserve(kRunCapacity);
    block_data_.assign(num_blocks, nullptr);
    if (fusing && !fusion_) fusion_.reset(new GateFusion);
    if (fusing && !schedule_) schedule_.reset(new GateFusion);
    if (fusing) {
      pass_order_.reserve(kRunCapacity);
      pass_bounds_.reserve(kRunCapacity + 1);
      pass_qubits_.reserve(kRunCapacity);
    }
  } catch (const std::bad_alloc&) {
    // Without the room the gates simply go to the blocks one by one.
    scratch_.reset();
    scratch_tiles_ = 0;
    fusion_qubits_ = 0;
    return;
  }
  if (fusing && (!fusion_->reserve(kRunCapacity) || !schedule_->reserve(kRunCapacity, false))) fusion_qubits_ = 0;
  if (scratch_tiles_ < want) {
    scratch_.reset();
    scratch_tiles_ = 0;
    // Without the buffers the gates simply go to the blocks one by one.
    void* p = std::aligned_alloc(64, want * kRunTileTerms * sizeof(Complex));
    if (p != nullptr) {
      scratch_.reset(static_cast<Complex*>(p));
      scratch_tiles_ = want;
    }
  }
}

bool CollectedRun::can_hold(uint64_t qubits) const {
  return (scratch_tiles_ != 0 || whole_threads_ != 0) &&
         popcount(qubits | kRunLineQubits) <= static_cast<int>(tile_qubits_);
}

bool CollectedRun::fits(uint64_t qubits) const {
  if (gates_.size() == gates_.capacity()) return false;
  // Fused runs are scheduled into passes of a tile's qubits when they are applied.
  return fusion_qubits_ != 0 || popcount(qubits_ | qubits | kRunLineQubits) <= static_cast<int>(tile_qubits_);
}

void CollectedRun::add(const Gate& g) {
  qubits_ |= g.target | g.cond;
  gates_.push_back(g);
}

void CollectedRun::add_pair(PairKernel kind, uint64_t target, uint64_t controls, uint64_t anti,
                            const Complex* cmatrix, const double* rmatrix) {
  Gate g{};
  switch (kind) {
    case PairKernel::hadamard: g.kind = Kind::hadamard; break;
    case PairKernel::cnot: g.kind = Kind::cnot; break;
    case PairKernel::complex2x2:
      g.kind = Kind::complex2x2;
      for (int k = 0; k < 4; ++k) g.cmatrix[k] = cmatrix[k];
      break;
    case PairKernel::real2x2:
      g.kind = Kind::real2x2;
      for (int k = 0; k < 4; ++k) g.rmatrix[k] = rmatrix[k];
      break;
  }
  g.target = target;
  g.cond = controls;
  g.anti = anti;
  add(g);
}

void CollectedRun::add_diagonal(uint64_t mask, uint64_t anti, double sine, double cosine) {
  Gate g{};
  if (cosine == -1.0) {
    g.kind = Kind::cz;
  } else {
    g.kind = Kind::phase;
    g.sine = sine;
    g.cosine = cosine;
  }
  g.target = mask;
  g.anti = anti;
  add(g);
}

void CollectedRun::apply(const std::vector<std::unique_ptr<CoreBlock>>& blocks, CoreBlockStore& store,
                         uint64_t num_qubits, uint64_t block_qubits) {
  const uint64_t num_blocks = blocks.size();
  if (whole_threads_ != 0) {
    // The whole register in index order, block k in slot k: the amplitudes of blocks whose slots
    // an X on a block-selecting qubit exchanged go back in place (nothing is queued in a run).
    const uint64_t block_terms = uint64_t(1) << block_qubits;
    for (uint64_t k = 0; k < num_blocks; ++k) {
      if (blocks[k]->slot == k) continue;
      uint64_t m = k + 1;
      while (blocks[m]->slot != k) ++m;
      Complex* mine = store.request_block(blocks[k]->slot);
      Complex* there = store.request_block(k);
      if (mine == nullptr || there == nullptr) break;
      std::swap_ranges(mine, mine + block_terms, there);
      blocks[m]->slot = blocks[k]->slot;
      blocks[k]->slot = k;
      blocks[k]->bind_data(blocks[m].get());
    }
  }
  bool held = true;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    block_data_[k] = store.request_block(blocks[k]->slot);
    held = held && block_data_[k] != nullptr;
  }
  for (uint64_t k = 0; k < num_blocks && whole_threads_ != 0; ++k) held = held && blocks[k]->slot == k;
  if (held && whole_threads_ != 0) {
    apply_whole(block_data_[0], num_qubits);
  } else if (held && whole_threads_ == 0) {
    if (fusion_qubits_ != 0) {
      schedule_->schedule(gates_.data(), gates_.size(), tile_qubits_, kRunLineQubits, pass_order_, pass_bounds_,
                          pass_qubits_);
      for (size_t p = 0; p + 1 < pass_bounds_.size(); ++p)
        apply_pass(pass_order_.data() + pass_bounds_[p], pass_bounds_[p + 1] - pass_bounds_[p], pass_qubits_[p],
                   num_qubits, num_blocks, block_qubits);
    } else {
      apply_pass(nullptr, gates_.size(), qubits_, num_qubits, num_blocks, block_qubits);
    }
  }
  gates_.clear();
  qubits_ = 0;
}

void CollectedRun::apply_pass(const uint32_t* order, size_t gate_count, uint64_t qubits, uint64_t num_qubits,
                              uint64_t num_blocks, uint64_t block_qubits) {
  const uint64_t block_terms = uint64_t(1) << block_qubits;
  const uint64_t in_block_mask = block_terms - 1;
  const uint64_t total_terms = uint64_t(1) << num_qubits;
  // The tile's qubits: those of the gates, then the lowest others, so that runs of consecutive
  // amplitudes move together.
  uint64_t active = qubits;
  for (unsigned b = 0; popcount(active) < static_cast<int>(tile_qubits_); ++b) active |= uint64_t(1) << b;
  tile_gates_.clear();
  for (size_t i = 0; i < gate_count; ++i) {
    const Gate& g = gates_[order != nullptr ? order[i] : i];
    Gate t = g;
    t.target = compress_bits(g.target, active);
    t.cond = compress_bits(g.cond, active);
    t.anti = compress_bits(g.anti, active);
    tile_gates_.push_back(t);
  }

  unsigned low = static_cast<unsigned>(__builtin_ctzll(~active));
  if (low > block_qubits) low = static_cast<unsigned>(block_qubits);
  const uint64_t tile_terms = uint64_t(1) << tile_qubits_;
  const uint64_t tiles = uint64_t(1) << (num_qubits - tile_qubits_);
  const uint64_t work = gate_count * total_terms;
  unsigned threads = static_cast<unsigned>(
      std::min<uint64_t>({work / kRunWorkPerThread + 1, scratch_tiles_, num_blocks, WorkPool::cpu_count()}));
  if (total_terms < threaded_terms_) threads = 1;
  // Chunks of up to 2^4 tiles, but at least four chunks per thread, so that the threads finish
  // together on a small register.
  uint64_t chunk_tiles = uint64_t(1) << kRunChunkQubits;
  while (chunk_tiles > 1 && tiles / chunk_tiles < 4 * uint64_t(threads)) chunk_tiles /= 2;
  threads = static_cast<unsigned>(std::min<uint64_t>(threads, tiles / chunk_tiles));

  RunTiles r;
  r.kernels = &active_block_kernels();
  r.gates = tile_gates_.data();
  r.gate_count = gate_count;
  r.fused_kernels = &active_fused_kernels();
  r.fusion = nullptr;
  if (fusion_qubits_ != 0 && gate_count > 1) {
    fusion_->build(tile_gates_.data(), gate_count, fusion_qubits_);
    r.fusion = fusion_.get();
    for (const GateFusion::Op& op : fusion_->ops()) fused_matrices_ += op.width != 0;
  }
  r.block_data = block_data_.data();
  r.scratch = scratch_.get();
  r.block_qubits = static_cast<unsigned>(block_qubits);
  r.in_block_mask = in_block_mask;
  r.outside = (total_terms - 1) & ~active;
  r.run_terms = uint64_t(1) << low;
  r.upper = active & ~(r.run_terms - 1);
  r.in_place = active == tile_terms - 1 && block_terms >= tile_terms;
  r.tile_terms = tile_terms;
  r.chunk_tiles = chunk_tiles;
  r.chunks = tiles / chunk_tiles;
  if (threads <= 1)
    RunTiles::work(&r, 0);
  else
    WorkPool::shared().run(threads, threads, RunTiles::work, &r);
}

void CollectedRun::apply_whole(Complex* data, uint64_t num_qubits) {
  const uint64_t terms = uint64_t(1) << num_qubits;
  const unsigned threads = whole_threads_;
  // Parts of at least 2^whole_min_part_qubits amplitudes, a few per thread (a power of two).
  const unsigned min_part = whole_min_part_qubits(num_qubits);
  unsigned part_shift = 0;
  while ((uint64_t(1) << part_shift) < uint64_t(threads) * kWholePartsPerThread && num_qubits - part_shift > min_part)
    ++part_shift;
  const uint32_t parts = uint32_t(1) << part_shift;
  const unsigned part_qubits = static_cast<unsigned>(num_qubits) - part_shift;
  const uint64_t part_mask = (uint64_t(1) << part_qubits) - 1;
  WholePlan& plan = *whole_;
  for (size_t start = 0; start < gates_.size(); start += kWholePiece) {
    const size_t count = std::min(kWholePiece, gates_.size() - start);
    const Gate* gates = gates_.data() + start;
    fusion_->build(gates, count, fusion_qubits_, false);
    const std::vector<GateFusion::Op>& ops = fusion_->ops();
    plan.passes.clear();
    plan.matrices.clear();
    for (uint32_t o = 0; o < ops.size(); ++o) {
      const GateFusion::Op& op = ops[o];
      uint64_t touched = 0;
      if (op.width != 0) {
        plan.matrices.push_back(o);
        ++fused_matrices_;
        for (unsigned j = 0; j < op.width; ++j) touched |= op.qubits[j];
      } else {
        touched = gates[op.gate].target | gates[op.gate].cond | gates[op.gate].anti;
      }
      const bool local = (touched & ~part_mask) == 0;
      if (local && !plan.passes.empty() && plan.passes.back().local) {
        plan.passes.back().end = o + 1;
        continue;
      }
      plan.passes.push_back(WholePass{o, o + 1, local || op.width != 0 ? parts : 1, local});
    }
    for (size_t c = 0; c <= plan.passes.size(); ++c) {
      plan.claimed[c].store(0, std::memory_order_relaxed);
      plan.done[c].store(0, std::memory_order_relaxed);
    }
    WholeRun r{&active_block_kernels(), &active_fused_kernels(), fusion_.get(), gates, &plan, data, terms, part_qubits};
    WorkPool::shared().run(threads, threads, WholeRun::work, &r);
  }
}

}  // namespace Veltrane
