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
// The namespace names the instruction set (tools/check_portable.py).
namespace single_avx2 {
namespace {

inline ComplexF mul(ComplexF a, ComplexF b) {
  return ComplexF(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

#if defined(__GNUC__)
#define KX_SINGLE_INLINE __attribute__((always_inline)) inline
#else
#define KX_SINGLE_INLINE inline
#endif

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

// Fused qubits 0 and 1 live inside a vector (lane l holds position bits l): a vector of the
// output takes, for every pattern p of those qubits, the input vector with its lanes exchanged by
// p (lane l reads lane l ^ p) times a matrix entry per lane. With no such qubit every lane of an
// entry holds the same value.
inline unsigned low_count(unsigned low_mask) { return static_cast<unsigned>(__builtin_popcount(low_mask)); }

// The member index of lane bits `lane_bits` (within low_mask) and high part h.
inline uint64_t member(unsigned lane_bits, unsigned low_mask, uint64_t h) {
  uint64_t low = 0;
  unsigned k = 0;
  for (unsigned b = 0; b < 2; ++b)
    if ((low_mask >> b) & 1) low |= uint64_t((lane_bits >> b) & 1) << k++;
  return low | (h << k);
}

// The subsets of low_mask in a fixed order: the patterns.
inline unsigned pattern(unsigned low_mask, unsigned i) {
  static const unsigned kPatterns[4][4] = {{0}, {0, 1}, {0, 2}, {0, 1, 2, 3}};
  return kPatterns[low_mask][i];
}

// Entry (r, c, p): eight floats of real parts (each lane's twice), then eight of imaginary parts.
void prepare_matrix(const ComplexF* matrix, unsigned k, unsigned low_mask, float* out) {
  const uint64_t d = uint64_t(1) << k;
  const unsigned lc = low_count(low_mask);
  const uint64_t dh = d >> lc, np = uint64_t(1) << lc;
  for (uint64_t r = 0; r < dh; ++r)
    for (uint64_t c = 0; c < dh; ++c)
      for (uint64_t i = 0; i < np; ++i) {
        float* e = out + 16 * ((r * dh + c) * np + i);
        const unsigned p = pattern(low_mask, static_cast<unsigned>(i));
        for (unsigned lane = 0; lane < 4; ++lane) {
          const ComplexF m = matrix[member(lane & low_mask, low_mask, r) * d + member((lane ^ p) & low_mask, low_mask, c)];
          e[2 * lane] = e[2 * lane + 1] = m.real();
          e[8 + 2 * lane] = e[8 + 2 * lane + 1] = m.imag();
        }
      }
}

template <unsigned P>
inline __m256 exchange(__m256 v) {
  if constexpr (P == 0) return v;
  if constexpr (P == 1) return _mm256_permute_ps(v, 0x4E);
  if constexpr (P == 2) return _mm256_permute2f128_ps(v, v, 1);
  if constexpr (P == 3) {
    const __m256 w = _mm256_permute_ps(v, 0x4E);
    return _mm256_permute2f128_ps(w, w, 1);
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

// The members of V consecutive vectors of groups (4 V positions) into v, with the lane exchanges.
template <unsigned V, uint64_t DH, uint64_t NP, unsigned LM>
KX_SINGLE_INLINE void load_groups(const float* f, uint64_t p, const uint64_t* offsets, __m256* v) {
  for (uint64_t c = 0; c < DH; ++c) {
    for (unsigned u = 0; u < V; ++u) {
      const __m256 x = _mm256_loadu_ps(f + 2 * (p + 4 * u + offsets[c]));
      __m256* w = v + (c * NP) * V + u;
      w[0] = x;
      if constexpr (NP == 2) w[V] = LM == 1 ? exchange<1>(x) : exchange<2>(x);
      if constexpr (NP == 4) {
        w[V] = exchange<1>(x);
        w[2 * V] = exchange<2>(x);
        w[3 * V] = exchange<3>(x);
      }
    }
  }
}

// V vectors of groups at once: each matrix entry loaded once serves all of them. The products
// with the imaginary parts are summed unswapped and swapped once per row.
template <unsigned V, unsigned KH, unsigned LM>
KX_SINGLE_INLINE void dense_step(float* f, uint64_t p, const uint64_t* offsets, const float* prepared) {
  constexpr uint64_t DH = uint64_t(1) << KH;
  constexpr uint64_t NP = LM == 0 ? 1 : LM == 3 ? 4 : 2;
  __m256 v[DH * NP * V];
  load_groups<V, DH, NP, LM>(f, p, offsets, v);
  for (uint64_t r = 0; r < DH; ++r) {
    const float* row = prepared + 16 * DH * NP * r;
    __m256 re[V], im[V];
    for (unsigned u = 0; u < V; ++u) {
      re[u] = _mm256_setzero_ps();
      im[u] = _mm256_setzero_ps();
    }
    for (uint64_t j = 0; j < DH * NP; ++j) {
      const __m256 mr = _mm256_loadu_ps(row + 16 * j), mi = _mm256_loadu_ps(row + 16 * j + 8);
      for (unsigned u = 0; u < V; ++u) {
        re[u] = _mm256_fmadd_ps(mr, v[j * V + u], re[u]);
        im[u] = _mm256_fmadd_ps(mi, v[j * V + u], im[u]);
      }
    }
    for (unsigned u = 0; u < V; ++u)
      _mm256_storeu_ps(f + 2 * (p + 4 * u + offsets[r]), _mm256_addsub_ps(re[u], swap_parts(im[u])));
  }
}

template <unsigned KH, unsigned LM>
void dense_lanes(ComplexF* data, uint64_t start, uint64_t len, const uint64_t* offsets, const float* prepared) {
  float* f = reinterpret_cast<float*>(data);
  const uint64_t end = start + len;
  uint64_t p = start;
  // Two vectors at a time where the run allows (up to 4 fused qubits: the members then stay
  // within the processor's registers and the first cache), otherwise one.
  if constexpr (KH + (LM == 0 ? 0 : LM == 3 ? 2 : 1) <= 4)
    for (; p + 8 <= end; p += 8) dense_step<2, KH, LM>(f, p, offsets, prepared);
  for (; p + 4 <= end; p += 4) dense_step<1, KH, LM>(f, p, offsets, prepared);
}

template <unsigned LM>
void dense_high(ComplexF* data, uint64_t start, uint64_t len, unsigned kh, const uint64_t* offsets,
                const float* prepared) {
  switch (kh) {
    case 0: dense_lanes<0, LM>(data, start, len, offsets, prepared); break;
    case 1: dense_lanes<1, LM>(data, start, len, offsets, prepared); break;
    case 2: dense_lanes<2, LM>(data, start, len, offsets, prepared); break;
    case 3: dense_lanes<3, LM>(data, start, len, offsets, prepared); break;
    case 4: dense_lanes<4, LM>(data, start, len, offsets, prepared); break;
    case 5:
      if constexpr (LM == 0) dense_lanes<5, 0>(data, start, len, offsets, prepared);
      break;
    default: break;
  }
}

void dense(ComplexF* data, uint64_t start, uint64_t len, unsigned k, unsigned low_mask, const uint64_t* offsets,
           const ComplexF* raw, const float* prepared) {
  if (low_mask == 0 && len % 4 != 0) {
    // A run below 4 positions (tiny registers): one group at a time.
    for (uint64_t p = start; p < start + len; ++p) dense_scalar(data, p, uint64_t(1) << k, offsets, raw);
    return;
  }
  const unsigned kh = k - low_count(low_mask);
  switch (low_mask) {
    case 0: dense_high<0>(data, start, len, kh, offsets, prepared); break;
    case 1: dense_high<1>(data, start, len, kh, offsets, prepared); break;
    case 2: dense_high<2>(data, start, len, kh, offsets, prepared); break;
    case 3: dense_high<3>(data, start, len, kh, offsets, prepared); break;
    default: break;
  }
}

const SingleKernels* self();
const SingleKernels kAvx2 = {SimdLevel::avx2, pair, diagonal, 0b11, self, prepare_matrix, dense, nullptr, nullptr, nullptr};
const SingleKernels* self() { return &kAvx2; }

}  // namespace
}  // namespace single_avx2

const SingleKernels* avx2_single_kernels() {
  if (!cpu_runs(SimdLevel::avx2) || !__builtin_cpu_supports("fma")) return nullptr;
  return &single_avx2::kAvx2;
}

}  // namespace Veltrane

#pragma GCC pop_options

#else

namespace Veltrane {
const SingleKernels* avx2_single_kernels() { return nullptr; }
}  // namespace Veltrane

#endif
