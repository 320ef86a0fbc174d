// Portable build of the pair and diagonal kernels, and the choice of build at run time.
#include "statevector/core_block_kernels.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace Veltrane {
namespace kernels_portable {

#include "statevector/core_block_kernel_loops.h"

// Scalar element operations and two-double lane helpers, from which the shared table text included
// further down builds the portable kernels. Each pair or diagonal entry point there makes one
// operation object and hands it to a loop shape, which selects the positions; the objects here
// only see runs of `count` amplitudes. The rest picks a table at run time and keeps the choice in
// one atomic pointer.
constexpr SimdLevel kLevel = SimdLevel::portable;

// Tests the bits, not the values: -0.0 has its sign bit set and so does not count as zero.
inline bool bits_zero(const double* p) {
  uint64_t w[2];
  std::memcpy(w, p, sizeof w);
  return (w[0] | w[1]) == 0;
}

inline bool bits_equal(const double* a, const double* b) { return std::memcmp(a, b, 16) == 0; }

struct NotOp {
  KX_KERNEL_INLINE void run(double* lo, double* hi, uint64_t count) const {
    for (uint64_t j = 0; j < 2 * count; j += 2) {
      // Swapping two amplitudes with identical bits changes nothing, so the writes are saved.
      if (bits_equal(lo + j, hi + j)) continue;
      const double r = lo[j], i = lo[j + 1];
      lo[j] = hi[j];
      lo[j + 1] = hi[j + 1];
      hi[j] = r;
      hi[j + 1] = i;
    }
  }
};

struct HadOp {
  KX_KERNEL_INLINE void run(double* lo, double* hi, uint64_t count) const {
    const double s = kHadamardFactor;
    for (uint64_t j = 0; j < 2 * count; j += 2) {
      const double lr = lo[j], li = lo[j + 1], hr = hi[j], hm = hi[j + 1];
      // The sum is taken before the scaling; scaling each term first could round differently and
      // break bit equality between the builds.
      lo[j] = (lr + hr) * s;
      lo[j + 1] = (li + hm) * s;
      hi[j] = (lr - hr) * s;
      hi[j + 1] = (li - hm) * s;
    }
  }
};

struct Complex2x2Op {
  double m[8];  // m00r, m00i, m01r, m01i, m10r, m10i, m11r, m11i
  explicit Complex2x2Op(const Complex* matrix) {
    for (int k = 0; k < 4; ++k) {
      m[2 * k] = matrix[k].real();
      m[2 * k + 1] = matrix[k].imag();
    }
  }
  KX_KERNEL_INLINE void run(double* lo, double* hi, uint64_t count) const {
    for (uint64_t j = 0; j < 2 * count; j += 2) {
      // The skip also affects the result: with m00 = -0.6+0.3i and m01 = -0.2+0.7i, a pair of +0.0
      // amplitudes would get -0.0 as its new real part.
      if (bits_zero(lo + j) && bits_zero(hi + j)) continue;
      const double lr = lo[j], li = lo[j + 1], hr = hi[j], hm = hi[j + 1];
      // The parentheses fix the rounding order: each complex product first, then their sum.
      lo[j] = (m[0] * lr - m[1] * li) + (m[2] * hr - m[3] * hm);
      lo[j + 1] = (m[0] * li + m[1] * lr) + (m[2] * hm + m[3] * hr);
      hi[j] = (m[4] * lr - m[5] * li) + (m[6] * hr - m[7] * hm);
      hi[j + 1] = (m[4] * li + m[5] * lr) + (m[6] * hm + m[7] * hr);
    }
  }
};

struct Real2x2Op {
  double m[4];
  explicit Real2x2Op(const double* matrix) {
    for (int k = 0; k < 4; ++k) m[k] = matrix[k];
  }
  KX_KERNEL_INLINE void run(double* lo, double* hi, uint64_t count) const {
    for (uint64_t j = 0; j < 2 * count; j += 2) {
      if (bits_zero(lo + j) && bits_zero(hi + j)) continue;
      const double lr = lo[j], li = lo[j + 1], hr = hi[j], hm = hi[j + 1];
      // Real entries never mix real and imaginary parts, so each part is a separate 2x2 product.
      lo[j] = m[0] * lr + m[1] * hr;
      lo[j + 1] = m[0] * li + m[1] * hm;
      hi[j] = m[2] * lr + m[3] * hr;
      hi[j + 1] = m[2] * li + m[3] * hm;
    }
  }
};

struct NegOp {
  KX_KERNEL_INLINE void run(double* x, uint64_t count) const {
    // Runs over 2 * count doubles, as both parts change sign; 0.0 becomes -0.0.
    for (uint64_t j = 0; j < 2 * count; ++j) x[j] = -x[j];
  }
};

struct PhaseOp {
  double sine, cosine;
  PhaseOp(double s, double c) : sine(s), cosine(c) {}
  KX_KERNEL_INLINE void run(double* x, uint64_t count) const {
    for (uint64_t j = 0; j < 2 * count; j += 2) {
      const double r = x[j], i = x[j + 1];
      // Both parts are read before either is written. With sine 1 and cosine 0, (r, i) becomes
      // (-i, r), a multiplication by i.
      x[j] = r * cosine - i * sine;
      x[j + 1] = r * sine + i * cosine;
    }
  }
};

// One amplitude as two doubles: the Pauli and probability kernels' lanes.
struct Lanes {
  double r, m;
};
inline Lanes load(const double* p) { return Lanes{p[0], p[1]}; }
inline void store(double* p, Lanes v) {
  p[0] = v.r;
  p[1] = v.m;
}
inline Lanes broadcast(double x) { return Lanes{x, x}; }
inline Lanes add(Lanes a, Lanes b) { return Lanes{a.r + b.r, a.m + b.m}; }
inline Lanes mul(Lanes a, Lanes b) { return Lanes{a.r * b.r, a.m * b.m}; }
// Followed by a sign flip of the first lane this multiplies by i: (a, b) to (b, a) to (-b, a).
inline Lanes swap_parts(Lanes a) { return Lanes{a.m, a.r}; }
// Takes raw bit patterns, not numbers: a word with only the top bit set flips that lane's sign in
// flip_signs, and 0 leaves it alone.
inline Lanes sign_lanes(uint64_t r, uint64_t m) {
  Lanes v;
  std::memcpy(&v.r, &r, sizeof r);
  std::memcpy(&v.m, &m, sizeof m);
  return v;
}
inline Lanes flip_signs(Lanes a, Lanes signs) {
  uint64_t w[2], s[2];
  std::memcpy(w, &a, sizeof w);
  std::memcpy(s, &signs, sizeof s);
  w[0] ^= s[0];
  w[1] ^= s[1];
  std::memcpy(&a, w, sizeof w);
  return a;
}
inline double lane_sum(Lanes a) { return a.r + a.m; }

#include "statevector/core_block_kernel_table.h"

}  // namespace kernels_portable

const BlockKernels portable_block_kernels = kernels_portable::kTable;

const BlockKernels* block_kernels_for(SimdLevel level) {
  // Asked first, so that no caller gets a table whose instructions this CPU cannot execute.
  if (!cpu_runs(level)) return nullptr;
  switch (level) {
    case SimdLevel::portable: return &portable_block_kernels;
#if defined(__x86_64__)
    case SimdLevel::sse2: return &sse2_block_kernels;
    case SimdLevel::avx2: return &avx2_block_kernels;
#endif
    default: return nullptr;
  }
}

namespace {
// Read by every thread that runs a block queue; relaxed is enough because the tables are constant.
std::atomic<const BlockKernels*> active_kernels{nullptr};
}  // namespace

const BlockKernels& active_block_kernels() {
  const BlockKernels* k = active_kernels.load(std::memory_order_relaxed);
  // First use picks the table without a lock; threads that find null together each do the lookup
  // and store.
  if (!k) {
    k = block_kernels_for(best_simd_level());
    active_kernels.store(k, std::memory_order_relaxed);
  }
  return *k;
}

bool set_active_simd_level(SimdLevel level) {
  const BlockKernels* k = block_kernels_for(level);
  // Returning before the store keeps the previous table active.
  if (!k) return false;
  active_kernels.store(k, std::memory_order_relaxed);
  return true;
}

}  // namespace Veltrane
