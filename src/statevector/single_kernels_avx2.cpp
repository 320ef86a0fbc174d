// AVX2 build of the single-precision kernels, with fused multiply-add. A register holds four
// consecutive complex64 amplitudes; a complex product is two multiplies (by the real part, and
// by the imaginary part against the swapped amplitude) joined by one add-subtract. Lengths that
// are not a multiple of four end with the portable loop.
#include <cstdint>

#include "statevector/single_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace Veltrane {
namespace {

inline ComplexF mul(ComplexF a, ComplexF b) {
  return ComplexF(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

inline __m256 swap_parts(__m256 v) { return _mm256_permute_ps(v, 0xB1); }

void pair(ComplexF* lo, ComplexF* hi, uint64_t len, const ComplexF* m) {
  float* l = reinterpret_cast<float*>(lo);
  float* h = reinterpret_cast<float*>(hi);
  const __m256 r00 = _mm256_set1_ps(m[0].real()), i00 = _mm256_set1_ps(m[0].imag());
  const __m256 r01 = _mm256_set1_ps(m[1].real()), i01 = _mm256_set1_ps(m[1].imag());
  const __m256 r10 = _mm256_set1_ps(m[2].real()), i10 = _mm256_set1_ps(m[2].imag());
  const __m256 r11 = _mm256_set1_ps(m[3].real()), i11 = _mm256_set1_ps(m[3].imag());
  const uint64_t whole = len & ~uint64_t(3);
  for (uint64_t j = 0; j < whole; j += 4) {
    const __m256 a = _mm256_loadu_ps(l + 2 * j), b = _mm256_loadu_ps(h + 2 * j);
    const __m256 sa = swap_parts(a), sb = swap_parts(b);
    const __m256 lo_re = _mm256_fmadd_ps(r01, b, _mm256_mul_ps(r00, a));
    const __m256 lo_im = _mm256_fmadd_ps(i01, sb, _mm256_mul_ps(i00, sa));
    const __m256 hi_re = _mm256_fmadd_ps(r11, b, _mm256_mul_ps(r10, a));
    const __m256 hi_im = _mm256_fmadd_ps(i11, sb, _mm256_mul_ps(i10, sa));
    _mm256_storeu_ps(l + 2 * j, _mm256_addsub_ps(lo_re, lo_im));
    _mm256_storeu_ps(h + 2 * j, _mm256_addsub_ps(hi_re, hi_im));
  }
  for (uint64_t j = whole; j < len; ++j) {
    const ComplexF a = lo[j], b = hi[j];
    lo[j] = mul(m[0], a) + mul(m[1], b);
    hi[j] = mul(m[2], a) + mul(m[3], b);
  }
}

void diagonal(ComplexF* x, uint64_t len, ComplexF factor) {
  float* d = reinterpret_cast<float*>(x);
  const __m256 fr = _mm256_set1_ps(factor.real()), fi = _mm256_set1_ps(factor.imag());
  const uint64_t whole = len & ~uint64_t(3);
  for (uint64_t j = 0; j < whole; j += 4) {
    const __m256 v = _mm256_loadu_ps(d + 2 * j);
    _mm256_storeu_ps(d + 2 * j, _mm256_addsub_ps(_mm256_mul_ps(fr, v), _mm256_mul_ps(fi, swap_parts(v))));
  }
  for (uint64_t j = whole; j < len; ++j) x[j] = mul(x[j], factor);
}

// Entry (r, c) becomes eight copies of its real part, then eight of its imaginary part.
void prepare_matrix(const ComplexF* matrix, unsigned k, float* out) {
  const uint64_t entries = uint64_t(1) << (2 * k);
  for (uint64_t e = 0; e < entries; ++e) {
    for (int j = 0; j < 8; ++j) {
      out[16 * e + j] = matrix[e].real();
      out[16 * e + 8 + j] = matrix[e].imag();
    }
  }
}

void dense_scalar(ComplexF* data, uint64_t p, uint64_t d, const uint64_t* offsets, const ComplexF* raw) {
  ComplexF v[uint64_t(1) << kSingleMaxMatrixQubits];
  for (uint64_t c = 0; c < d; ++c) v[c] = data[p + offsets[c]];
  for (uint64_t r = 0; r < d; ++r) {
    ComplexF s(0.0f, 0.0f);
    for (uint64_t c = 0; c < d; ++c) s += mul(raw[r * d + c], v[c]);
    data[p + offsets[r]] = s;
  }
}

template <unsigned K>
void dense_width(ComplexF* data, uint64_t start, uint64_t len, const uint64_t* offsets, const ComplexF* raw,
                 const float* prepared) {
  constexpr uint64_t D = uint64_t(1) << K;
  float* f = reinterpret_cast<float*>(data);
  const uint64_t end = start + len;
  uint64_t p = start;
  for (; p + 4 <= end; p += 4) {
    __m256 v[D], s[D];
    for (uint64_t c = 0; c < D; ++c) {
      v[c] = _mm256_loadu_ps(f + 2 * (p + offsets[c]));
      s[c] = swap_parts(v[c]);
    }
    for (uint64_t r = 0; r < D; ++r) {
      const float* row = prepared + 16 * D * r;
      __m256 re = _mm256_mul_ps(_mm256_loadu_ps(row), v[0]);
      __m256 im = _mm256_mul_ps(_mm256_loadu_ps(row + 8), s[0]);
      for (uint64_t c = 1; c < D; ++c) {
        re = _mm256_fmadd_ps(_mm256_loadu_ps(row + 16 * c), v[c], re);
        im = _mm256_fmadd_ps(_mm256_loadu_ps(row + 16 * c + 8), s[c], im);
      }
      _mm256_storeu_ps(f + 2 * (p + offsets[r]), _mm256_addsub_ps(re, im));
    }
  }
  for (; p < end; ++p) dense_scalar(data, p, D, offsets, raw);
}

void dense(ComplexF* data, uint64_t start, uint64_t len, unsigned k, const uint64_t* offsets, const ComplexF* raw,
           const float* prepared) {
  switch (k) {
    case 1: dense_width<1>(data, start, len, offsets, raw, prepared); break;
    case 2: dense_width<2>(data, start, len, offsets, raw, prepared); break;
    case 3: dense_width<3>(data, start, len, offsets, raw, prepared); break;
    case 4: dense_width<4>(data, start, len, offsets, raw, prepared); break;
    case 5: dense_width<5>(data, start, len, offsets, raw, prepared); break;
    default: break;
  }
}

const SingleKernels kAvx2 = {SimdLevel::avx2, pair, diagonal, prepare_matrix, dense};

}  // namespace

const SingleKernels* avx2_single_kernels() {
  if (!cpu_runs(SimdLevel::avx2) || !__builtin_cpu_supports("fma")) return nullptr;
  return &kAvx2;
}

}  // namespace Veltrane

#pragma GCC pop_options

#else

namespace Veltrane {
const SingleKernels* avx2_single_kernels() { return nullptr; }
}  // namespace Veltrane

#endif
