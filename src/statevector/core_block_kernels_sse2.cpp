// SSE2 build of the pair and diagonal kernels: one amplitude per 128-bit register. Every lane
// does exactly the operations of the portable build, in the same order.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "statevector/core_block_kernels.h"

#if defined(__x86_64__)
#include <emmintrin.h>

namespace Veltrane {
namespace kernels_sse2 {

#include "statevector/core_block_kernel_loops.h"

constexpr SimdLevel kLevel = SimdLevel::sse2;

inline __m128d swap_parts(__m128d x) { return _mm_shuffle_pd(x, x, 1); }

inline bool both_zero(__m128d a, __m128d b) {
  const __m128i bits = _mm_castpd_si128(_mm_or_pd(a, b));
  return _mm_movemask_epi8(_mm_cmpeq_epi32(bits, _mm_setzero_si128())) == 0xFFFF;
}

inline bool bits_equal(__m128d a, __m128d b) {
  const __m128i eq = _mm_cmpeq_epi32(_mm_castpd_si128(a), _mm_castpd_si128(b));
  return _mm_movemask_epi8(eq) == 0xFFFF;
}

// m * x as (mr*xr - mi*xi, mr*xi + mi*xr); mr = (mr, mr), mi_signed = (-mi, mi).
inline __m128d cmul(__m128d x, __m128d mr, __m128d mi_signed) {
  return _mm_add_pd(_mm_mul_pd(x, mr), _mm_mul_pd(swap_parts(x), mi_signed));
}

// Both streams of a pair kernel are fetched ahead: with pair offsets of a few hundred bytes the
// hardware prefetcher alone leaves a quarter of the bandwidth unused. A hint only; no effect on
// results.
constexpr uint64_t kPrefetchDoubles = 256;
inline void prefetch_pair(const double* lo, const double* hi) {
  _mm_prefetch(reinterpret_cast<const char*>(lo + kPrefetchDoubles), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(hi + kPrefetchDoubles), _MM_HINT_T0);
}

struct NotOp {
  KX_KERNEL_INLINE void run(double* lo, double* hi, uint64_t count) const {
    for (uint64_t j = 0; j < 2 * count; j += 2) {
      const __m128d a = _mm_loadu_pd(lo + j), b = _mm_loadu_pd(hi + j);
      if (bits_equal(a, b)) continue;
      _mm_storeu_pd(lo + j, b);
      _mm_storeu_pd(hi + j, a);
    }
  }
};

struct HadOp {
  KX_KERNEL_INLINE void run(double* lo, double* hi, uint64_t count) const {
    const __m128d s = _mm_set1_pd(kHadamardFactor);
    for (uint64_t j = 0; j < 2 * count; j += 2) {
      prefetch_pair(lo + j, hi + j);
      const __m128d a = _mm_loadu_pd(lo + j), b = _mm_loadu_pd(hi + j);
      _mm_storeu_pd(lo + j, _mm_mul_pd(_mm_add_pd(a, b), s));
      _mm_storeu_pd(hi + j, _mm_mul_pd(_mm_sub_pd(a, b), s));
    }
  }
};

struct Complex2x2Op {
  __m128d r[4], i[4];  // per matrix entry: (re, re) and (-im, im)
  explicit Complex2x2Op(const Complex* matrix) {
    for (int k = 0; k < 4; ++k) {
      r[k] = _mm_set1_pd(matrix[k].real());
      i[k] = _mm_set_pd(matrix[k].imag(), -matrix[k].imag());
    }
  }
  KX_KERNEL_INLINE void run(double* lo, double* hi, uint64_t count) const {
    for (uint64_t j = 0; j < 2 * count; j += 2) {
      prefetch_pair(lo + j, hi + j);
      const __m128d a = _mm_loadu_pd(lo + j), b = _mm_loadu_pd(hi + j);
      if (both_zero(a, b)) continue;
      _mm_storeu_pd(lo + j, _mm_add_pd(cmul(a, r[0], i[0]), cmul(b, r[1], i[1])));
      _mm_storeu_pd(hi + j, _mm_add_pd(cmul(a, r[2], i[2]), cmul(b, r[3], i[3])));
    }
  }
};

struct Real2x2Op {
  __m128d m[4];
  explicit Real2x2Op(const double* matrix) {
    for (int k = 0; k < 4; ++k) m[k] = _mm_set1_pd(matrix[k]);
  }
  KX_KERNEL_INLINE void run(double* lo, double* hi, uint64_t count) const {
    for (uint64_t j = 0; j < 2 * count; j += 2) {
      prefetch_pair(lo + j, hi + j);
      const __m128d a = _mm_loadu_pd(lo + j), b = _mm_loadu_pd(hi + j);
      if (both_zero(a, b)) continue;
      _mm_storeu_pd(lo + j, _mm_add_pd(_mm_mul_pd(m[0], a), _mm_mul_pd(m[1], b)));
      _mm_storeu_pd(hi + j, _mm_add_pd(_mm_mul_pd(m[2], a), _mm_mul_pd(m[3], b)));
    }
  }
};

struct NegOp {
  KX_KERNEL_INLINE void run(double* x, uint64_t count) const {
    const __m128d sign = _mm_set1_pd(-0.0);
    for (uint64_t j = 0; j < 2 * count; j += 2) {
      _mm_storeu_pd(x + j, _mm_xor_pd(_mm_loadu_pd(x + j), sign));
    }
  }
};

struct PhaseOp {
  __m128d c, s;  // (cos, cos) and (-sin, sin)
  PhaseOp(double sine, double cosine) : c(_mm_set1_pd(cosine)), s(_mm_set_pd(sine, -sine)) {}
  KX_KERNEL_INLINE void run(double* x, uint64_t count) const {
    for (uint64_t j = 0; j < 2 * count; j += 2) {
      _mm_storeu_pd(x + j, cmul(_mm_loadu_pd(x + j), c, s));
    }
  }
};

#include "statevector/core_block_kernel_lanes_128.h"

#include "statevector/core_block_kernel_table.h"

}  // namespace kernels_sse2

const BlockKernels sse2_block_kernels = kernels_sse2::kTable;

}  // namespace Veltrane
#endif
