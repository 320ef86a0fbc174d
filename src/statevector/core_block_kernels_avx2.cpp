// AVX2 build of the pair and diagonal kernels: two amplitudes per 256-bit register, the last odd
// amplitude of a run with 128-bit registers. Every lane does exactly the operations of the
// portable build, in the same order; FMA stays off, so no product is fused into a sum.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "statevector/core_block_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

namespace Veltrane {
namespace kernels_avx2 {

#include "statevector/core_block_kernel_loops.h"

constexpr SimdLevel kLevel = SimdLevel::avx2;

inline __m128d swap_parts(__m128d x) { return _mm_permute_pd(x, 1); }
inline __m256d swap_parts(__m256d x) { return _mm256_permute_pd(x, 0x5); }

inline bool both_zero(__m128d a, __m128d b) {
  return _mm_testz_si128(_mm_castpd_si128(_mm_or_pd(a, b)), _mm_set1_epi32(-1)) != 0;
}

// All-ones in both lanes of each amplitude whose pair (a, b) holds only +0.0 bit patterns.
inline __m256d pair_zero_lanes(__m256d a, __m256d b) {
  const __m256i bits = _mm256_castpd_si256(_mm256_or_pd(a, b));
  const __m256d z = _mm256_castsi256_pd(_mm256_cmpeq_epi64(bits, _mm256_setzero_si256()));
  return _mm256_and_pd(z, swap_parts(z));
}

inline __m128d cmul(__m128d x, __m128d mr, __m128d mi_signed) {
  return _mm_add_pd(_mm_mul_pd(x, mr), _mm_mul_pd(swap_parts(x), mi_signed));
}
inline __m256d cmul(__m256d x, __m256d mr, __m256d mi_signed) {
  return _mm256_add_pd(_mm256_mul_pd(x, mr), _mm256_mul_pd(swap_parts(x), mi_signed));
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
    uint64_t j = 0;
    for (; j + 4 <= 2 * count; j += 4) {
      const __m256d a = _mm256_loadu_pd(lo + j), b = _mm256_loadu_pd(hi + j);
      const __m256i eq = _mm256_cmpeq_epi64(_mm256_castpd_si256(a), _mm256_castpd_si256(b));
      if (_mm256_movemask_pd(_mm256_castsi256_pd(eq)) == 0xF) continue;
      _mm256_storeu_pd(lo + j, b);
      _mm256_storeu_pd(hi + j, a);
    }
    if (j < 2 * count) {
      const __m128d a = _mm_loadu_pd(lo + j), b = _mm_loadu_pd(hi + j);
      _mm_storeu_pd(lo + j, b);
      _mm_storeu_pd(hi + j, a);
    }
  }
};

struct HadOp {
  KX_KERNEL_INLINE void run(double* lo, double* hi, uint64_t count) const {
    const __m256d s = _mm256_set1_pd(kHadamardFactor);
    uint64_t j = 0;
    for (; j + 4 <= 2 * count; j += 4) {
      prefetch_pair(lo + j, hi + j);
      const __m256d a = _mm256_loadu_pd(lo + j), b = _mm256_loadu_pd(hi + j);
      _mm256_storeu_pd(lo + j, _mm256_mul_pd(_mm256_add_pd(a, b), s));
      _mm256_storeu_pd(hi + j, _mm256_mul_pd(_mm256_sub_pd(a, b), s));
    }
    if (j < 2 * count) {
      const __m128d s1 = _mm256_castpd256_pd128(s);
      const __m128d a = _mm_loadu_pd(lo + j), b = _mm_loadu_pd(hi + j);
      _mm_storeu_pd(lo + j, _mm_mul_pd(_mm_add_pd(a, b), s1));
      _mm_storeu_pd(hi + j, _mm_mul_pd(_mm_sub_pd(a, b), s1));
    }
  }
};

struct Complex2x2Op {
  __m256d r[4], i[4];  // per matrix entry: re in every lane; (-im, im, -im, im)
  explicit Complex2x2Op(const Complex* matrix) {
    for (int k = 0; k < 4; ++k) {
      const double re = matrix[k].real(), im = matrix[k].imag();
      r[k] = _mm256_set1_pd(re);
      i[k] = _mm256_set_pd(im, -im, im, -im);
    }
  }
  KX_KERNEL_INLINE void run(double* lo, double* hi, uint64_t count) const {
    uint64_t j = 0;
    for (; j + 4 <= 2 * count; j += 4) {
      prefetch_pair(lo + j, hi + j);
      const __m256d a = _mm256_loadu_pd(lo + j), b = _mm256_loadu_pd(hi + j);
      const __m256d zero = pair_zero_lanes(a, b);
      const int zmask = _mm256_movemask_pd(zero);
      if (zmask == 0xF) continue;
      __m256d na = _mm256_add_pd(cmul(a, r[0], i[0]), cmul(b, r[1], i[1]));
      __m256d nb = _mm256_add_pd(cmul(a, r[2], i[2]), cmul(b, r[3], i[3]));
      if (zmask) {
        na = _mm256_blendv_pd(na, a, zero);
        nb = _mm256_blendv_pd(nb, b, zero);
      }
      _mm256_storeu_pd(lo + j, na);
      _mm256_storeu_pd(hi + j, nb);
    }
    if (j < 2 * count) {
      const __m128d a = _mm_loadu_pd(lo + j), b = _mm_loadu_pd(hi + j);
      if (both_zero(a, b)) return;
      _mm_storeu_pd(lo + j, _mm_add_pd(cmul(a, half(r[0]), half(i[0])), cmul(b, half(r[1]), half(i[1]))));
      _mm_storeu_pd(hi + j, _mm_add_pd(cmul(a, half(r[2]), half(i[2])), cmul(b, half(r[3]), half(i[3]))));
    }
  }
  static __m128d half(__m256d x) { return _mm256_castpd256_pd128(x); }
};

struct Real2x2Op {
  __m256d m[4];
  explicit Real2x2Op(const double* matrix) {
    for (int k = 0; k < 4; ++k) m[k] = _mm256_set1_pd(matrix[k]);
  }
  KX_KERNEL_INLINE void run(double* lo, double* hi, uint64_t count) const {
    uint64_t j = 0;
    for (; j + 4 <= 2 * count; j += 4) {
      prefetch_pair(lo + j, hi + j);
      const __m256d a = _mm256_loadu_pd(lo + j), b = _mm256_loadu_pd(hi + j);
      const __m256d zero = pair_zero_lanes(a, b);
      const int zmask = _mm256_movemask_pd(zero);
      if (zmask == 0xF) continue;
      __m256d na = _mm256_add_pd(_mm256_mul_pd(m[0], a), _mm256_mul_pd(m[1], b));
      __m256d nb = _mm256_add_pd(_mm256_mul_pd(m[2], a), _mm256_mul_pd(m[3], b));
      if (zmask) {
        na = _mm256_blendv_pd(na, a, zero);
        nb = _mm256_blendv_pd(nb, b, zero);
      }
      _mm256_storeu_pd(lo + j, na);
      _mm256_storeu_pd(hi + j, nb);
    }
    if (j < 2 * count) {
      const __m128d a = _mm_loadu_pd(lo + j), b = _mm_loadu_pd(hi + j);
      if (both_zero(a, b)) return;
      const __m128d m0 = _mm256_castpd256_pd128(m[0]), m1 = _mm256_castpd256_pd128(m[1]);
      const __m128d m2 = _mm256_castpd256_pd128(m[2]), m3 = _mm256_castpd256_pd128(m[3]);
      _mm_storeu_pd(lo + j, _mm_add_pd(_mm_mul_pd(m0, a), _mm_mul_pd(m1, b)));
      _mm_storeu_pd(hi + j, _mm_add_pd(_mm_mul_pd(m2, a), _mm_mul_pd(m3, b)));
    }
  }
};

struct NegOp {
  KX_KERNEL_INLINE void run(double* x, uint64_t count) const {
    const __m256d sign = _mm256_set1_pd(-0.0);
    uint64_t j = 0;
    for (; j + 4 <= 2 * count; j += 4) {
      _mm256_storeu_pd(x + j, _mm256_xor_pd(_mm256_loadu_pd(x + j), sign));
    }
    if (j < 2 * count) {
      _mm_storeu_pd(x + j, _mm_xor_pd(_mm_loadu_pd(x + j), _mm256_castpd256_pd128(sign)));
    }
  }
};

struct PhaseOp {
  __m256d c, s;  // cos in every lane; (-sin, sin, -sin, sin)
  PhaseOp(double sine, double cosine)
      : c(_mm256_set1_pd(cosine)), s(_mm256_set_pd(sine, -sine, sine, -sine)) {}
  KX_KERNEL_INLINE void run(double* x, uint64_t count) const {
    uint64_t j = 0;
    for (; j + 4 <= 2 * count; j += 4) {
      _mm256_storeu_pd(x + j, cmul(_mm256_loadu_pd(x + j), c, s));
    }
    if (j < 2 * count) {
      _mm_storeu_pd(x + j, cmul(_mm_loadu_pd(x + j), _mm256_castpd256_pd128(c),
                                _mm256_castpd256_pd128(s)));
    }
  }
};

// The Pauli and probability kernels keep one amplitude per 128-bit register: their runs are
// often a single pair, and the parity changes from run to run.
#include "statevector/core_block_kernel_lanes_128.h"

#include "statevector/core_block_kernel_table.h"

}  // namespace kernels_avx2

const BlockKernels avx2_block_kernels = kernels_avx2::kTable;

}  // namespace Veltrane

#pragma GCC pop_options
#endif
