#include "statevector/single_runs.h"

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <new>

#include "statevector/core_register_helpers.h"
#include "statevector/gate_fusion.h"
#include "statevector/work_pool.h"
#include "util/bits.h"

namespace Veltrane {

using namespace register_helpers;

namespace {

// 2^15 amplitudes, 256 KiB: a tile and the matrices of its pass stay in the core's own cache.
constexpr unsigned kTileQubits = 15;
// A threaded register has at least 2^3 tiles, so that a small one still keeps several threads busy.
constexpr unsigned kMinTileSplit = 3;
// Qubits 0 to 2 are always among a tile's qubits: a tile then takes whole 64-byte cache lines
// (eight amplitudes) from the register, and the kernels whole vectors.
constexpr uint64_t kLineQubits = 0b111;
// Registers below these many amplitudes run on the calling thread: waking the pool costs more.
// Fused matrices do several times the arithmetic of a gate per amplitude.
constexpr uint64_t kThreadedTerms = uint64_t(1) << 15;
constexpr uint64_t kFusedThreadedTerms = uint64_t(1) << 14;
// A thread gets at least this many amplitude updates.
constexpr uint64_t kWorkPerThread = uint64_t(1) << 18;
// Tiles go to the threads in chunks of up to 2^4 neighbours (they share the cache lines of the
// lowest qubits outside a tile).
constexpr unsigned kChunkQubits = 4;
// The raw and prepared matrices of the steps planned at once (1 MiB); a pass whose matrices
// need more is applied in parts.
constexpr uint64_t kPoolFloats = uint64_t(1) << 18;
// A whole-register step runs on the pool from this many positions.
constexpr uint64_t kThreadedPositions = uint64_t(1) << 15;

constexpr float kHadamardF = 0.70710678f;

// The costs of the single kernels for the fusion's choices, in nanoseconds per amplitude of one
// pass over 2^15 amplitudes held in cache, measured on a 2.0 GHz Xeon (shared, load about 10,
// best of 30): per gate kind (CNOT, Hadamard, complex and real 2x2, CZ, phase), then per matrix
// width (the range over where its qubits lie). AVX-512: a pair pass 0.79, a diagonal 0.51, an
// exchange 0.32; matrices of 1 to 5 qubits 0.74-1.24, 1.03-1.63, 1.47-2.01, 2.47-4.33,
// 11.2-12.0. AVX2: 0.64, 0.43, 0.32; 0.97-1.57, 1.53-1.96, 2.64-3.14, 3.59-4.95, 12.7-17.9.
// Against the double kernels' costs a matrix is cheaper beside a gate, so more gates are fused.
constexpr GateFusion::Costs kAvx512Costs = {{0.35, 0.8, 0.8, 0.8, 0.5, 0.5}, {0.0, 0.9, 1.3, 1.7, 3.6, 11.5}};
constexpr GateFusion::Costs kAvx2Costs = {{0.35, 0.65, 0.65, 0.65, 0.45, 0.45}, {0.0, 1.2, 1.7, 2.8, 4.5, 15.0}};

// An exchange of two runs, eight bytes at a time (the compiler's vectors; std::swap_ranges on
// complex values is three times slower).
inline void swap_runs(ComplexF* x, ComplexF* y, uint64_t len) {
  uint64_t* a = reinterpret_cast<uint64_t*>(x);
  uint64_t* b = reinterpret_cast<uint64_t*>(y);
  for (uint64_t j = 0; j < len; ++j) {
    const uint64_t t = a[j];
    a[j] = b[j];
    b[j] = t;
  }
}

inline ComplexF to_single(Complex a) { return ComplexF(static_cast<float>(a.real()), static_cast<float>(a.imag())); }

inline uint64_t insert_zero_bit(uint64_t j, unsigned b) {
  const uint64_t low = (uint64_t(1) << b) - 1;
  return ((j & ~low) << 1) | (j & low);
}


void finish_step(SingleStep& s, unsigned n) {
  s.positions = (uint64_t(1) << n) >> popcount(s.fixed);
  s.run = s.fixed != 0 ? lowest_bit_mask(s.fixed) : s.positions;
}

inline uint64_t round_up16(uint64_t x) { return (x + 15) & ~uint64_t(15); }

// Whether every row of the matrix (2^k x 2^k, row major) is a phase times a real row, as products
// of real gates with phases after them are; if so, writes the real matrix (row major), then the
// phases (complex64), to out. A row's phase is that of its largest entry; the parts left over
// must be below what single precision resolves.
bool real_rows(const Complex* matrix, unsigned k, float* out) {
  constexpr double kImaginaryLeft = 1e-9;
  const uint64_t dim = uint64_t(1) << k;
  ComplexF* phases = reinterpret_cast<ComplexF*>(out + dim * dim);
  for (uint64_t r = 0; r < dim; ++r) {
    const Complex* row = matrix + r * dim;
    uint64_t largest = 0;
    for (uint64_t c = 1; c < dim; ++c)
      if (std::norm(row[c]) > std::norm(row[largest])) largest = c;
    const double size = std::abs(row[largest]);
    if (!(size > 0.0)) return false;
    const Complex turn = std::conj(row[largest]) / size;
    for (uint64_t c = 0; c < dim; ++c) {
      const Complex e = row[c] * turn;
      if (std::abs(e.imag()) > kImaginaryLeft * size) return false;
      out[r * dim + c] = static_cast<float>(e.real());
    }
    phases[r] = to_single(std::conj(turn));
  }
  return true;
}

}  // namespace

void run_single_step(const SingleStep& s, ComplexF* data, uint64_t first, uint64_t last) {
  if (first >= last) return;
  const SingleKernels& k = *s.kernels;
  // Dense steps whose runs hold whole vectors: the kernels walk the runs themselves where they can.
  if (s.kind == SingleStep::Kind::dense && s.width <= kSingleSpreadWidest &&
      (s.fixed & ((uint64_t(1) << kSingleSpreadLowest) - 1)) == 0 && first % 8 == 0 && last % 8 == 0) {
    if (s.low_mask != 0 && k.dense_lanes_spread != nullptr) {
      k.dense_lanes_spread(data, first, last, s.fixed, s.want, s.width, s.low_mask, s.offsets, s.prepared);
      return;
    }
    if (s.low_mask == 0 && s.real) {
      k.dense_real_spread(data, first, last, s.fixed, s.want, s.width, s.offsets, s.prepared,
                          reinterpret_cast<const ComplexF*>(s.prepared + (uint64_t(1) << (2 * s.width))));
      return;
    }
    if (s.low_mask == 0 && k.dense_spread != nullptr) {
      k.dense_spread(data, first, last, s.fixed, s.want, s.width, s.offsets, s.raw);
      return;
    }
  }
  const uint64_t upper = ~s.fixed & ~(s.run - 1);
  uint64_t start = first;
  for (uint64_t m = s.fixed; m != 0; m &= m - 1) start = insert_zero_bit(start, bit_index(lowest_bit_mask(m)));
  start |= s.want;
  for (uint64_t e = first; e < last;) {
    const uint64_t len = std::min(s.run - (start & (s.run - 1)), last - e);
    switch (s.kind) {
      case SingleStep::Kind::swap:
        swap_runs(data + start, data + start + s.offsets[0], len);
        break;
      case SingleStep::Kind::pair: k.pair(data + start, data + start + s.offsets[0], len, s.m); break;
      case SingleStep::Kind::diagonal: k.diagonal(data + start, len, s.m[0]); break;
      case SingleStep::Kind::dense:
        k.dense(data, start, len, s.width, s.low_mask, s.offsets, s.raw, s.prepared);
        break;
    }
    e += len;
    start = ((((start & upper) | ~upper) + 1) & upper) | s.want;
  }
}

void SingleRuns::Free::operator()(void* p) const { std::free(p); }
void SingleRuns::FusionFree::operator()(GateFusion* p) const { delete p; }

SingleRuns::SingleRuns() = default;
SingleRuns::~SingleRuns() = default;

bool SingleRuns::prepare(uint64_t n, unsigned threads, unsigned fusion_qubits, size_t capacity,
                         const SingleKernels* kernels) {
  kernels_ = kernels != nullptr ? kernels : &active_single_kernels();
  num_qubits_ = n;
  fusion_qubits_ = std::min(fusion_qubits, kMaxFusedQubits);
  fused_matrices_ = 0;
  real_matrices_ = 0;
  steps_.clear();
  pool_used_ = 0;
  const uint64_t terms = uint64_t(1) << n;
  const bool threaded = threads > 1 && terms >= (fusion_qubits_ != 0 ? kFusedThreadedTerms : kThreadedTerms);
  if (threaded) {
    tile_qubits_ = static_cast<unsigned>(std::min<uint64_t>(kTileQubits, n - kMinTileSplit));
    threads_ = threads;
  } else {
    tile_qubits_ = static_cast<unsigned>(std::min<uint64_t>(kTileQubits, n));
    threads_ = 1;
  }
  try {
    steps_.reserve(capacity);
    tile_gates_.reserve(capacity);
    pass_order_.reserve(capacity);
    pass_bounds_.reserve(capacity + 1);
    pass_qubits_.reserve(capacity);
    if (!schedule_) schedule_.reset(new GateFusion);
    if (fusion_qubits_ != 0 && !fusion_) fusion_.reset(new GateFusion);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!schedule_->reserve(capacity, false)) return false;
  if (fusion_qubits_ != 0 && !fusion_->reserve(capacity)) return false;
  if (fusion_) fusion_->set_costs(kernels_->level == SimdLevel::avx512 ? &kAvx512Costs : &kAvx2Costs);
  if (!pool_) {
    pool_.reset(static_cast<float*>(std::aligned_alloc(64, kPoolFloats * sizeof(float))));
    if (!pool_) return false;
    pool_floats_ = kPoolFloats;
  }
  // One tile buffer per thread, unless every tile lies in place (the whole register one tile).
  const unsigned want = tile_qubits_ < n ? threads_ : 0;
  const uint64_t tile_bytes = (uint64_t(1) << tile_qubits_) * sizeof(ComplexF);
  if (want > scratch_tiles_ || (want != 0 && tile_bytes > (uint64_t(1) << kTileQubits) * sizeof(ComplexF))) {
    scratch_.reset();
    scratch_tiles_ = 0;
    void* p = std::aligned_alloc(64, want * (uint64_t(1) << kTileQubits) * sizeof(ComplexF));
    if (p == nullptr) return false;
    scratch_.reset(static_cast<ComplexF*>(p));
    scratch_tiles_ = want;
  }
  return true;
}

bool SingleRuns::plan_dense(const Complex* matrix, unsigned width, const uint64_t* qubits, uint64_t cond,
                            uint64_t want, unsigned n) {
  const uint64_t dim = uint64_t(1) << width;
  const uint64_t raw_floats = round_up16(2 * dim * dim);
  const uint64_t need = raw_floats + 16 * dim * dim;
  if (pool_used_ + need > pool_floats_) return false;
  float* at = pool_.get() + pool_used_;
  pool_used_ += need;
  ComplexF* raw = reinterpret_cast<ComplexF*>(at);
  for (uint64_t e = 0; e < dim * dim; ++e) raw[e] = to_single(matrix[e]);
  uint64_t fused = 0;
  for (unsigned j = 0; j < width; ++j) fused |= qubits[j];
  // Fused lane qubits go inside the vectors where the kernels can, and the runs then have whole
  // vectors: no control on those qubits (else the narrower build takes the matrix).
  SingleStep s;
  s.kernels = kernels_;
  if ((cond & s.kernels->lane_qubits) != 0) s.kernels = s.kernels->narrower();
  const unsigned lane_qubits = s.kernels->lane_qubits;
  const bool lanes = lane_qubits != 0 && n >= static_cast<unsigned>(popcount(lane_qubits)) && (cond & lane_qubits) == 0;
  s.kind = SingleStep::Kind::dense;
  s.width = width;
  s.low_mask = lanes ? static_cast<unsigned>(fused & lane_qubits) : 0u;
  const uint64_t high = fused & ~uint64_t(s.low_mask);
  s.kernels->prepare_matrix(raw, width, s.low_mask, at + raw_floats);
  s.real = s.low_mask == 0 && s.kernels->dense_real_spread != nullptr && width <= kSingleSpreadWidest &&
           real_rows(matrix, width, at + raw_floats);
  real_matrices_ += s.real;
  for (uint64_t c = 0; c < (uint64_t(1) << popcount(high)); ++c) s.offsets[c] = deposit_bits(c, high);
  s.fixed = high | cond;
  s.want = want;
  s.raw = raw;
  s.prepared = at + raw_floats;
  finish_step(s, n);
  steps_.push_back(s);
  return true;
}

bool SingleRuns::plan_gate(const CollectedRun::Gate& g, unsigned n) {
  using Kind = CollectedRun::Kind;
  // The qubits inside a vector: at least 0 and 1, below which the pair kernels have no runs of
  // whole vectors.
  const uint64_t lanes = kernels_->lane_qubits | 3u;
  if (g.kind == Kind::cz || g.kind == Kind::phase) {
    const Complex factor = g.kind == Kind::cz ? Complex(-1.0, 0.0) : Complex(g.cosine, g.sine);
    const uint64_t want = g.target & ~g.anti;
    const uint64_t low = g.target & lanes;
    if (low != 0) {
      // Lane qubits lie inside the kernels' vectors: the factor as a diagonal matrix on them.
      const unsigned width = static_cast<unsigned>(popcount(low));
      const uint64_t dim = uint64_t(1) << width;
      Complex matrix[64] = {};
      uint64_t qubits[3];
      unsigned k = 0;
      for (uint64_t m = low; m != 0; m &= m - 1) qubits[k++] = lowest_bit_mask(m);
      uint64_t selected = 0;
      for (unsigned j = 0; j < width; ++j)
        if (want & qubits[j]) selected |= uint64_t(1) << j;
      for (uint64_t c = 0; c < dim; ++c) matrix[c * dim + c] = c == selected ? factor : Complex(1.0, 0.0);
      return plan_dense(matrix, width, qubits, g.target & ~low, want & ~low, n);
    }
    SingleStep s;
    s.kernels = kernels_;
    s.kind = SingleStep::Kind::diagonal;
    s.fixed = g.target;
    s.want = want;
    s.m[0] = to_single(factor);
    finish_step(s, n);
    steps_.push_back(s);
    return true;
  }
  Complex m[4];
  switch (g.kind) {
    case Kind::cnot: m[0] = m[3] = Complex(0.0, 0.0); m[1] = m[2] = Complex(1.0, 0.0); break;
    case Kind::hadamard:
      m[0] = m[1] = m[2] = Complex(kHadamardF, 0.0);
      m[3] = Complex(-kHadamardF, 0.0);
      break;
    case Kind::complex2x2:
      for (int i = 0; i < 4; ++i) m[i] = g.cmatrix[i];
      break;
    default:
      for (int i = 0; i < 4; ++i) m[i] = Complex(g.rmatrix[i], 0.0);
      break;
  }
  const uint64_t t = g.target;
  const uint64_t want = g.cond & ~g.anti;
  const uint64_t lane_cond = g.cond & lanes;
  if (((t | lane_cond) & lanes) != 0) {
    // Pairs inside a vector, or controls that would leave runs shorter than one: a matrix on the
    // target and those controls (the identity where they do not hold), the lanes inside vectors.
    const uint64_t fused = t | lane_cond;
    const unsigned width = static_cast<unsigned>(popcount(fused));
    const uint64_t dim = uint64_t(1) << width;
    uint64_t qubits[4];
    unsigned k = 0, target_bit = 0;
    uint64_t control_bits = 0, control_want = 0;
    for (uint64_t q = fused; q != 0; q &= q - 1, ++k) {
      qubits[k] = lowest_bit_mask(q);
      if (qubits[k] == t) {
        target_bit = k;
      } else {
        control_bits |= uint64_t(1) << k;
        if (want & qubits[k]) control_want |= uint64_t(1) << k;
      }
    }
    Complex matrix[256] = {};
    const uint64_t tb = uint64_t(1) << target_bit;
    for (uint64_t c = 0; c < dim; ++c) {
      if ((c & control_bits) != control_want) {
        matrix[c * dim + c] = Complex(1.0, 0.0);
      } else if ((c & tb) == 0) {
        matrix[c * dim + c] = m[0];
        matrix[c * dim + (c | tb)] = m[1];
        matrix[(c | tb) * dim + c] = m[2];
        matrix[(c | tb) * dim + (c | tb)] = m[3];
      }
    }
    return plan_dense(matrix, width, qubits, g.cond & ~lane_cond, want & ~lane_cond, n);
  }
  SingleStep s;
  s.kernels = kernels_;
  // A CNOT is an exchange: no arithmetic, so no rounding.
  s.kind = g.kind == Kind::cnot ? SingleStep::Kind::swap : SingleStep::Kind::pair;
  s.fixed = t | g.cond;
  s.want = want;
  s.offsets[0] = t;
  for (int i = 0; i < 4; ++i) s.m[i] = to_single(m[i]);
  finish_step(s, n);
  steps_.push_back(s);
  return true;
}

void SingleRuns::run_whole(ComplexF* data) {
  for (const SingleStep& s : steps_) {
    if (threads_ <= 1 || s.positions < kThreadedPositions) {
      run_single_step(s, data, 0, s.positions);
      continue;
    }
    // Pieces of a power of two, four or more per thread, so that the threads finish together.
    uint64_t pieces = 1;
    while (pieces < 4 * uint64_t(threads_) && s.positions / pieces > (uint64_t(1) << 12)) pieces *= 2;
    struct Context {
      const SingleStep* step;
      ComplexF* data;
      uint64_t size;
    } context{&s, data, s.positions / pieces};
    WorkPool::shared().run(
        pieces, threads_,
        [](void* c, uint64_t i) {
          auto* x = static_cast<Context*>(c);
          run_single_step(*x->step, x->data, i * x->size, (i + 1) * x->size);
        },
        &context);
  }
  steps_.clear();
  pool_used_ = 0;
}

namespace {

// One pass's tiles, shared by the threads.
struct SingleTiles {
  const SingleStep* steps;
  size_t step_count;
  ComplexF* data;
  ComplexF* scratch;  // 2^kTileQubits per item
  uint64_t outside;   // the qubits that select a tile
  uint64_t upper;     // the tile's qubits above its contiguous low ones
  uint64_t run_terms;  // consecutive amplitudes that stay consecutive in a tile
  bool in_place;       // the tile is the low qubits of the register: no copy
  uint64_t chunk_tiles, chunks;
  std::atomic<uint64_t> next_chunk{0};

  // The runs of a tile lie far apart, where the hardware does not fetch ahead: the gather asks
  // for the run kLookahead places on while it copies.
  static constexpr int kLookahead = 8;
  template <bool kGather>
  void move(uint64_t base, ComplexF* buffer) const {
    // Runs of one or two cache lines are copied by a copy of fixed size, which the compiler
    // makes a few vector moves: a call of memcpy per line costs more than the line itself.
    if (run_terms == 8) return move_runs<kGather, 8>(base, buffer);
    if (run_terms == 16) return move_runs<kGather, 16>(base, buffer);
    move_runs<kGather, 0>(base, buffer);
  }
  template <bool kGather, uint64_t kTerms>
  void move_runs(uint64_t base, ComplexF* buffer) const {
    const uint64_t terms = kTerms != 0 ? kTerms : run_terms;
    const size_t bytes = terms * sizeof(ComplexF);
    uint64_t sub = 0, ahead = 0;
    if (kGather)
      for (int k = 0; k < kLookahead; ++k) ahead = ((ahead | ~upper) + 1) & upper;
    ComplexF* p = buffer;
    do {
      if (kGather) {
        const char* next = reinterpret_cast<const char*>(data + (base | ahead));
        for (size_t line = 0; line < bytes && line < 256; line += 64) __builtin_prefetch(next + line);
        ahead = ((ahead | ~upper) + 1) & upper;
      }
      ComplexF* a = data + (base | sub);
      if (kGather)
        std::memcpy(static_cast<void*>(p), a, bytes);
      else
        std::memcpy(static_cast<void*>(a), p, bytes);
      p += terms;
      sub = ((sub | ~upper) + 1) & upper;
    } while (sub != 0);
  }

  void tile(uint64_t t, ComplexF* buffer) const {
    const uint64_t base = deposit_bits(t, outside);
    ComplexF* at = in_place ? data + base : buffer;
    if (!in_place) move<true>(base, buffer);
    for (size_t i = 0; i < step_count; ++i) run_single_step(steps[i], at, 0, steps[i].positions);
    if (!in_place) move<false>(base, buffer);
  }

  static void work(void* context, uint64_t item) {
    SingleTiles& r = *static_cast<SingleTiles*>(context);
    ComplexF* buffer = r.scratch + item * (uint64_t(1) << kTileQubits);
    for (;;) {
      const uint64_t c = r.next_chunk.fetch_add(1, std::memory_order_relaxed);
      if (c >= r.chunks) return;
      for (uint64_t t = c * r.chunk_tiles, end = t + r.chunk_tiles; t < end; ++t) r.tile(t, buffer);
    }
  }
};

}  // namespace

void SingleRuns::run_tiles(ComplexF* data, uint64_t active) {
  if (steps_.empty()) return;
  const uint64_t n = num_qubits_;
  const uint64_t total = uint64_t(1) << n;
  const uint64_t all = total - 1;
  if (tile_qubits_ >= n) {
    // The whole register is the one tile.
    for (const SingleStep& s : steps_) run_single_step(s, data, 0, s.positions);
    steps_.clear();
    pool_used_ = 0;
    return;
  }
  const uint64_t tile_terms = uint64_t(1) << tile_qubits_;
  const uint64_t tiles = uint64_t(1) << (n - tile_qubits_);
  SingleTiles r;
  r.steps = steps_.data();
  r.step_count = steps_.size();
  r.data = data;
  r.scratch = scratch_.get();
  r.outside = all & ~active;
  const unsigned low = static_cast<unsigned>(__builtin_ctzll(~active));
  r.run_terms = uint64_t(1) << low;
  r.upper = active & ~(r.run_terms - 1);
  r.in_place = active == tile_terms - 1;
  const uint64_t work = steps_.size() * total;
  unsigned threads = static_cast<unsigned>(std::min<uint64_t>({work / kWorkPerThread + 1, threads_, tiles}));
  if (!r.in_place) threads = std::min(threads, scratch_tiles_);
  threads = std::max(threads, 1u);
  uint64_t chunk_tiles = uint64_t(1) << kChunkQubits;
  while (chunk_tiles > 1 && tiles / chunk_tiles < 4 * uint64_t(threads)) chunk_tiles /= 2;
  r.chunk_tiles = chunk_tiles;
  r.chunks = tiles / chunk_tiles;
  if (threads <= 1)
    SingleTiles::work(&r, 0);
  else
    WorkPool::shared().run(threads, threads, SingleTiles::work, &r);
  steps_.clear();
  pool_used_ = 0;
}

void SingleRuns::apply(ComplexF* data, const CollectedRun::Gate* gates, size_t count) {
  if (count == 0) return;
  const uint64_t n = num_qubits_;
  const uint64_t all = (uint64_t(1) << n) - 1;
  const unsigned nt = tile_qubits_;
  schedule_->schedule(gates, count, nt, kLineQubits & all, pass_order_, pass_bounds_, pass_qubits_);
  for (size_t p = 0; p + 1 < pass_bounds_.size(); ++p) {
    const uint32_t* order = pass_order_.data() + pass_bounds_[p];
    const size_t size = pass_bounds_[p + 1] - pass_bounds_[p];
    const uint64_t qubits = pass_qubits_[p] & all;
    if (popcount(qubits) > static_cast<int>(nt)) {
      // A gate on more qubits than a tile holds: on its own, over the whole register.
      for (size_t i = 0; i < size; ++i) {
        plan_gate(gates[order[i]], static_cast<unsigned>(n));
        run_whole(data);
      }
      continue;
    }
    // The tile's qubits: those of the gates, then the lowest others, so that runs of consecutive
    // amplitudes move together.
    uint64_t active = qubits;
    for (unsigned b = 0; popcount(active) < static_cast<int>(nt); ++b) active |= uint64_t(1) << b;
    tile_gates_.clear();
    for (size_t i = 0; i < size; ++i) {
      CollectedRun::Gate t = gates[order[i]];
      t.target = compress_bits(t.target, active);
      t.cond = compress_bits(t.cond, active);
      t.anti = compress_bits(t.anti, active);
      tile_gates_.push_back(t);
    }
    if (fusion_qubits_ != 0 && size > 1) {
      fusion_->build(tile_gates_.data(), size, fusion_qubits_);
      const Complex* matrices = fusion_->matrices();
      for (const GateFusion::Op& op : fusion_->ops()) {
        auto plan = [&] {
          return op.width == 0 ? plan_gate(tile_gates_[op.gate], nt)
                               : plan_dense(matrices + op.matrix, op.width, op.qubits, 0, 0, nt);
        };
        if (!plan()) {
          run_tiles(data, active);
          plan();
        }
        fused_matrices_ += op.width != 0;
      }
    } else {
      for (size_t i = 0; i < size; ++i) {
        if (!plan_gate(tile_gates_[i], nt)) {
          run_tiles(data, active);
          plan_gate(tile_gates_[i], nt);
        }
      }
    }
    run_tiles(data, active);
  }
}

}  // namespace Veltrane
