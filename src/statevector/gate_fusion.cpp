#include "statevector/gate_fusion.h"

#include <algorithm>
#include <limits>
#include <new>

#include "statevector/core_block_kernels.h"
#include "statevector/core_register_helpers.h"
#include "util/bits.h"

namespace Veltrane {

using namespace register_helpers;

namespace {

// Matrices of one run together hold at most this many entries (1 MiB); a group whose matrix
// does not fit any more keeps its gates.
constexpr size_t kPoolEntries = size_t(1) << 16;
// How far back a gate looks for a group to join.
constexpr size_t kGroupLookback = 16;
constexpr uint32_t kNone = ~uint32_t(0);


bool is_diagonal(CollectedRun::Kind kind) {
  return kind == CollectedRun::Kind::cz || kind == CollectedRun::Kind::phase;
}

uint64_t gate_qubits(const CollectedRun::Gate& g) { return g.target | g.cond; }

}  // namespace

// Measured on a 2.0 GHz Xeon (AVX2 builds, the machine shared with other work, best of 20 to
// 30 repetitions): nanoseconds per amplitude of one kernel pass over 2^12 and 2^14 amplitudes
// held in cache, targets above qubit 1 (a matrix on qubit 0 costs 1.5 times as much).
double GateFusion::gate_cost(const CollectedRun::Gate& g) {
  switch (g.kind) {
    case CollectedRun::Kind::cnot: return 0.9;
    case CollectedRun::Kind::hadamard: return 0.95;
    case CollectedRun::Kind::complex2x2: return 2.1;
    case CollectedRun::Kind::real2x2: return 1.5;
    case CollectedRun::Kind::cz: return 0.7;
    case CollectedRun::Kind::phase: return 0.9;
  }
  return 1.0;
}

double GateFusion::fused_cost(unsigned width) {
  static constexpr double kCost[kMaxFusedQubits + 1] = {0.0, 2.2, 2.6, 6.0, 12.9, 29.4};
  // The AVX-512 build (widths 1 and 2 are the AVX2 build's): its passes measured beside the AVX2
  // build's in one run (load about 35, best of 4) took 0.62, 0.54 and 0.52 times as long at
  // widths 3, 4 and 5; the AVX2 figures scaled so.
  static constexpr double kCostAvx512[kMaxFusedQubits + 1] = {0.0, 2.2, 2.6, 3.7, 6.9, 15.3};
  static const double* const costs = active_fused_kernels().level == SimdLevel::avx512 ? kCostAvx512 : kCost;
  // Wider than any matrix (the passes of a schedule): never fused.
  return width <= kMaxFusedQubits ? costs[width] : std::numeric_limits<double>::infinity();
}

bool GateFusion::reserve(size_t gates, bool matrices) {
  try {
    groups_.reserve(gates);
    next_.reserve(gates);
    if (!matrices) return true;
    ops_.reserve(gates);
    pool_.reserve(kPoolEntries);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void apply_gate_to_vector(const CollectedRun::Gate& g, Complex* x, uint64_t n) {
  using Kind = CollectedRun::Kind;
  if (is_diagonal(g.kind)) {
    const uint64_t want = g.target & ~g.anti;
    const Complex factor(g.cosine, g.sine);
    for (uint64_t i = 0; i < n; ++i) {
      if ((i & g.target) != want) continue;
      x[i] = g.kind == Kind::cz ? -x[i] : multiply(x[i], factor);
    }
    return;
  }
  const uint64_t want = g.cond & ~g.anti;
  for (uint64_t i = 0; i < n; ++i) {
    if ((i & g.target) != 0 || (i & g.cond) != want) continue;
    const Complex a = x[i], b = x[i | g.target];
    Complex lo, hi;
    switch (g.kind) {
      case Kind::cnot: lo = b; hi = a; break;
      case Kind::hadamard:
        lo = (a + b) * kHadamardFactor;
        hi = (a - b) * kHadamardFactor;
        break;
      case Kind::complex2x2:
        lo = multiply(g.cmatrix[0], a) + multiply(g.cmatrix[1], b);
        hi = multiply(g.cmatrix[2], a) + multiply(g.cmatrix[3], b);
        break;
      case Kind::real2x2:
        lo = g.rmatrix[0] * a + g.rmatrix[1] * b;
        hi = g.rmatrix[2] * a + g.rmatrix[3] * b;
        break;
      default: lo = a; hi = b; break;
    }
    x[i] = lo;
    x[i | g.target] = hi;
  }
}

double GateFusion::group(const CollectedRun::Gate* gates, size_t count, unsigned max_width, uint64_t base) {
  groups_.clear();
  next_.clear();
  uint32_t last[64];
  std::fill(last, last + 64, kNone);
  for (uint32_t i = 0; i < count; ++i) {
    const CollectedRun::Gate& g = gates[i];
    const uint64_t q = gate_qubits(g);
    next_.push_back(kNone);
    // The latest group that touches the gate's qubits: the gate may move back to it, no further.
    uint32_t floor = kNone;
    for (uint64_t m = q; m != 0; m &= m - 1) {
      const uint32_t j = last[bit_index(lowest_bit_mask(m))];
      if (j != kNone && (floor == kNone || j > floor)) floor = j;
    }
    uint32_t chosen = kNone;
    const bool fits_alone = popcount(q | base) <= static_cast<int>(max_width);
    if (fits_alone) {
      size_t start = floor == kNone ? 0 : floor;
      if (groups_.size() > kGroupLookback && start < groups_.size() - kGroupLookback)
        start = groups_.size() - kGroupLookback;
      int best_growth = 64;
      for (size_t j = start; j < groups_.size(); ++j) {
        const Group& candidate = groups_[j];
        if (!candidate.open) continue;
        const int width = popcount(candidate.qubits | q);
        if (width > static_cast<int>(max_width)) continue;
        const int growth = width - popcount(candidate.qubits);
        if (growth < best_growth) {
          best_growth = growth;
          chosen = static_cast<uint32_t>(j);
          if (growth == 0) break;
        }
      }
    }
    if (chosen == kNone) {
      groups_.push_back(Group{base, i, i, 0, fits_alone, 0.0});
      chosen = static_cast<uint32_t>(groups_.size() - 1);
    } else {
      next_[groups_[chosen].last] = i;
      groups_[chosen].last = i;
    }
    Group& group = groups_[chosen];
    group.qubits |= q;
    group.size += 1;
    group.separate += cost_of(g);
    for (uint64_t m = q; m != 0; m &= m - 1) last[bit_index(lowest_bit_mask(m))] = chosen;
  }
  double total = 0.0;
  for (const Group& group : groups_) {
    const double fused = group.open && group.size > 1 ? cost_of(static_cast<unsigned>(popcount(group.qubits)))
                                                      : group.separate;
    total += std::min(fused, group.separate);
  }
  return total;
}

void GateFusion::schedule(const CollectedRun::Gate* gates, size_t count, unsigned width, uint64_t base,
                          std::vector<uint32_t>& order, std::vector<uint32_t>& bounds, std::vector<uint64_t>& qubits) {
  group(gates, count, width, base);
  order.clear();
  bounds.clear();
  qubits.clear();
  for (const Group& g : groups_) {
    bounds.push_back(static_cast<uint32_t>(order.size()));
    qubits.push_back(g.qubits);
    for (uint32_t i = g.first; i != kNone; i = next_[i]) order.push_back(i);
  }
  bounds.push_back(static_cast<uint32_t>(order.size()));
}

void GateFusion::build(const CollectedRun::Gate* gates, size_t count, unsigned max_width, bool fill) {
  ops_.clear();
  pool_.clear();
  if (max_width > kMaxFusedQubits) max_width = kMaxFusedQubits;
  // The widest matrices are not always the cheapest: wider groups take more gates each, but a
  // pass of the wider matrix costs more. Each width is grouped (cheap beside the passes) and the
  // cheapest is kept.
  const unsigned narrowest = std::min(2u, max_width);
  unsigned best_width = max_width;
  double best_cost = 0.0;
  for (unsigned width = narrowest; width <= max_width; ++width) {
    const double cost = group(gates, count, width);
    if (width == narrowest || cost < best_cost) {
      best_cost = cost;
      best_width = width;
    }
  }
  if (best_width != max_width) group(gates, count, best_width);

  for (const Group& group : groups_) {
    const unsigned width = static_cast<unsigned>(popcount(group.qubits));
    const uint64_t dim = uint64_t(1) << width;
    const bool fuse = group.open && group.size > 1 && cost_of(width) < group.separate &&
                      pool_.size() + dim * dim <= pool_.capacity();
    if (!fuse) {
      for (uint32_t i = group.first; i != kNone; i = next_[i]) ops_.push_back(Op{i, 0, 0, {}});
      continue;
    }
    Op op{group.first, width, pool_.size(), {}};
    unsigned k = 0;
    for (uint64_t m = group.qubits; m != 0; m &= m - 1) op.qubits[k++] = lowest_bit_mask(m);
    // Within the capacity reserved: no allocation.
    pool_.resize(pool_.size() + dim * dim);
    ops_.push_back(op);
    if (fill) fill_matrix(gates, ops_.size() - 1);
  }
}

void GateFusion::fill_matrix(const CollectedRun::Gate* gates, size_t index) {
  const Op& op = ops_[index];
  const uint64_t dim = uint64_t(1) << op.width;
  uint64_t qubits = 0;
  for (unsigned j = 0; j < op.width; ++j) qubits |= op.qubits[j];
  // Column c of the matrix is the image of local basis state c; built on the stack, so that
  // threads can fill different matrices at once.
  Complex columns[size_t(1) << (2 * kMaxFusedQubits)];
  std::fill(columns, columns + dim * dim, Complex(0.0, 0.0));
  for (uint64_t c = 0; c < dim; ++c) columns[c * dim + c] = Complex(1.0, 0.0);
  for (uint32_t i = op.gate; i != kNone; i = next_[i]) {
    CollectedRun::Gate local = gates[i];
    local.target = compress_bits(local.target, qubits);
    local.cond = compress_bits(local.cond, qubits);
    local.anti = compress_bits(local.anti, qubits);
    for (uint64_t c = 0; c < dim; ++c) apply_gate_to_vector(local, columns + c * dim, dim);
  }
  Complex* out = pool_.data() + op.matrix;
  for (uint64_t r = 0; r < dim; ++r)
    for (uint64_t c = 0; c < dim; ++c) out[r * dim + c] = columns[c * dim + r];
}

}  // namespace Veltrane
