// AVX2 build of the sums a one-qubit Kraus step reads (noise_density.h), with fused multiply-add.
// A register holds two amplitudes: two of each side of the pairs, or (qubit 0) the two sides of one
// pair, whose halves are exchanged to meet.
#include "machine/noise_density.h"

#include <cstdint>

#include "util/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace Veltrane {
namespace noise_avx2 {
namespace {

// Lanes: acc0 |x0|^2 parts, acc1 |x1|^2 parts, re (x0r x1r, x0i x1i), im (x0r x1i, x0i x1r).
struct Sums {
  __m256d a0, a1, re, im;
};

inline Sums zero_sums() {
  const __m256d z = _mm256_setzero_pd();
  return Sums{z, z, z, z};
}

inline double lanes_sum(__m256d v) {
  const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// (x0r x1i, x0i x1r) per amplitude: the imaginary part of x0 conj(x1) is the second minus the first.
inline double odd_minus_even(__m256d v) {
  alignas(32) double l[4];
  _mm256_store_pd(l, v);
  return (l[1] - l[0]) + (l[3] - l[2]);
}

inline void add_pairs(__m256d x0, __m256d x1, Sums& s) {
  s.a0 = _mm256_fmadd_pd(x0, x0, s.a0);
  s.a1 = _mm256_fmadd_pd(x1, x1, s.a1);
  s.re = _mm256_fmadd_pd(x0, x1, s.re);
  s.im = _mm256_fmadd_pd(x0, _mm256_permute_pd(x1, 0x5), s.im);
}

void pair_sums(const double* x0, const double* x1, uint64_t len, double* sums) {
  Sums s = zero_sums(), t = zero_sums();
  uint64_t i = 0;
  for (; i + 4 <= len; i += 4) {
    add_pairs(_mm256_loadu_pd(x0 + 2 * i), _mm256_loadu_pd(x1 + 2 * i), s);
    add_pairs(_mm256_loadu_pd(x0 + 2 * i + 4), _mm256_loadu_pd(x1 + 2 * i + 4), t);
  }
  for (; i + 2 <= len; i += 2) add_pairs(_mm256_loadu_pd(x0 + 2 * i), _mm256_loadu_pd(x1 + 2 * i), s);
  sums[0] += lanes_sum(s.a0) + lanes_sum(t.a0);
  sums[1] += lanes_sum(s.a1) + lanes_sum(t.a1);
  sums[2] += lanes_sum(s.re) + lanes_sum(t.re);
  sums[3] += odd_minus_even(s.im) + odd_minus_even(t.im);
  for (; i < len; ++i) {
    const double a = x0[2 * i], b = x0[2 * i + 1], c = x1[2 * i], e = x1[2 * i + 1];
    sums[0] += a * a + b * b;
    sums[1] += c * c + e * e;
    sums[2] += a * c + b * e;
    sums[3] += b * c - a * e;
  }
}

void block_sums(const double* d, uint64_t len, unsigned qubit, double* sums) {
  if (qubit > 0) {
    const uint64_t step = uint64_t(1) << qubit;
    for (uint64_t high = 0; high < len; high += 2 * step) pair_sums(d + 2 * high, d + 2 * (high + step), step, sums);
    return;
  }
  // qubit 0: a register holds (x0r, x0i, x1r, x1i) of one pair
  __m256d sq = _mm256_setzero_pd(), re = _mm256_setzero_pd(), im = _mm256_setzero_pd();
  __m256d sq2 = _mm256_setzero_pd(), re2 = _mm256_setzero_pd(), im2 = _mm256_setzero_pd();
  uint64_t j = 0;
  for (; j + 4 <= len; j += 4) {
    const __m256d a = _mm256_loadu_pd(d + 2 * j), b = _mm256_loadu_pd(d + 2 * j + 4);
    const __m256d pa = _mm256_permute2f128_pd(a, a, 1), pb = _mm256_permute2f128_pd(b, b, 1);
    sq = _mm256_fmadd_pd(a, a, sq);
    re = _mm256_fmadd_pd(a, pa, re);
    im = _mm256_fmadd_pd(a, _mm256_permute_pd(pa, 0x5), im);
    sq2 = _mm256_fmadd_pd(b, b, sq2);
    re2 = _mm256_fmadd_pd(b, pb, re2);
    im2 = _mm256_fmadd_pd(b, _mm256_permute_pd(pb, 0x5), im2);
  }
  alignas(32) double l[4];
  _mm256_store_pd(l, _mm256_add_pd(sq, sq2));
  sums[0] += l[0] + l[1];
  sums[1] += l[2] + l[3];
  _mm256_store_pd(l, _mm256_add_pd(re, re2));
  sums[2] += l[0] + l[1];  // lanes 2 and 3 hold the same products
  _mm256_store_pd(l, _mm256_add_pd(im, im2));
  sums[3] += l[1] - l[0];
  for (; j < len; j += 2) {
    const double a = d[2 * j], b = d[2 * j + 1], c = d[2 * j + 2], e = d[2 * j + 3];
    sums[0] += a * a + b * b;
    sums[1] += c * c + e * e;
    sums[2] += a * c + b * e;
    sums[3] += b * c - a * e;
  }
}

const DensityKernels kAvx2 = {pair_sums, block_sums};

}  // namespace
}  // namespace noise_avx2

const DensityKernels* avx2_density_kernels() {
  if (!cpu_runs(SimdLevel::avx2) || !__builtin_cpu_supports("fma")) return nullptr;
  return &noise_avx2::kAvx2;
}

}  // namespace Veltrane

#pragma GCC pop_options

#else

namespace Veltrane {
const DensityKernels* avx2_density_kernels() { return nullptr; }
}  // namespace Veltrane

#endif
