// AVX-512 build of the fused-matrix kernel. Where qubits 0 and 1 are free, four groups lie side
// by side and take one register per member (fused_kernel_lanes.h). Otherwise a register holds
// four rows of the result for one group: the member amplitude of a column is broadcast to all
// four lanes pairs and multiplied with the matching four entries of its column (real parts
// against the amplitude, imaginary parts against the swapped amplitude), so each fused
// multiply-add does twice the work of the AVX2 build's. The loop runs over the columns outermost
// and keeps every row's partial sums in the 32 registers (at most 2^5 rows: sixteen registers),
// so each member is loaded once per group. There widths 1 and 2 have fewer rows than make a
// register's worth of work: the AVX2 build does them too.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "statevector/fused_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx2,fma")
// GCC 12's AVX-512 headers start some results from an undefined register, which -Wall reports
// inside our inlined code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#if defined(__GNUC__)
#define KX_FUSED_INLINE __attribute__((always_inline)) inline
#else
#define KX_FUSED_INLINE inline
#endif

namespace Veltrane {
// The namespace names the instruction set (tools/check_portable.py).
namespace fused_avx512 {
namespace {

// One amplitude per 128 bits, in registers of four amplitudes (those of one are fused_kernel_lanes.h's
// Xmm). times_i flips the sign bit of the swapped real lane: exactly -imaginary.
struct Zmm {
  using V = __m512d;
  static constexpr unsigned kGroups = 4;
  static constexpr unsigned kRows = 16;
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static V broadcast(double x) { return _mm512_set1_pd(x); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V times_i(V x) {
    return _mm512_xor_pd(_mm512_permute_pd(x, 0x55), _mm512_setr_pd(-0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0));
  }
};

// Two sums a row up to eight rows: sixteen of the 32 registers (the 128-bit registers of a pass's
// few odd groups have sixteen only, which costs them a few spills, not their bits).
constexpr uint64_t kSplitRows = 8;

#include "statevector/fused_kernel_lanes.h"

// The matrix as the loop reads it: for column c and row quad q (rows 4q .. 4q + 3), the real
// parts of the four rows (each twice), then their imaginary parts with the sign of the real
// lanes flipped, so that one sum of both products gives the complex product.
template <unsigned K>
void prepare(const double* m, double* out) {
  constexpr uint64_t D = uint64_t(1) << K;
  for (uint64_t c = 0; c < D; ++c)
    for (uint64_t q = 0; q < D / 4; ++q) {
      double* o = out + 16 * (c * (D / 4) + q);
      for (uint64_t j = 0; j < 4; ++j) {
        const double* e = m + 2 * ((4 * q + j) * D + c);
        o[2 * j] = o[2 * j + 1] = e[0];
        o[8 + 2 * j] = -e[1];
        o[8 + 2 * j + 1] = e[1];
      }
    }
}

// One group at `d + 2 base`: every row of the matrix against its members. Two sums per quad
// (even and odd columns) halve the chains of dependent additions.
template <unsigned K>
KX_FUSED_INLINE void group(double* d, uint64_t base, const uint64_t* offsets, const double* prepared) {
  constexpr uint64_t D = uint64_t(1) << K;
  constexpr unsigned Q = D / 4;
  __m512d even[Q], odd[Q];
  for (unsigned q = 0; q < Q; ++q) even[q] = odd[q] = _mm512_setzero_pd();
  for (uint64_t c = 0; c < D; c += 2) {
    const __m512d m0 = _mm512_broadcast_f64x2(_mm_loadu_pd(d + 2 * (base + offsets[c])));
    const __m512d s0 = _mm512_permute_pd(m0, 0x55);
    const __m512d m1 = _mm512_broadcast_f64x2(_mm_loadu_pd(d + 2 * (base + offsets[c + 1])));
    const __m512d s1 = _mm512_permute_pd(m1, 0x55);
    const double* col0 = prepared + 16 * (c * Q);
    const double* col1 = col0 + 16 * Q;
    for (unsigned q = 0; q < Q; ++q) {
      even[q] = _mm512_fmadd_pd(m0, _mm512_load_pd(col0 + 16 * q), even[q]);
      odd[q] = _mm512_fmadd_pd(m1, _mm512_load_pd(col1 + 16 * q), odd[q]);
      even[q] = _mm512_fmadd_pd(s0, _mm512_load_pd(col0 + 16 * q + 8), even[q]);
      odd[q] = _mm512_fmadd_pd(s1, _mm512_load_pd(col1 + 16 * q + 8), odd[q]);
    }
  }
  for (unsigned q = 0; q < Q; ++q) {
    const __m512d x = _mm512_add_pd(even[q], odd[q]);
    const uint64_t r = 4 * q;
    _mm_storeu_pd(d + 2 * (base + offsets[r]), _mm512_castpd512_pd128(x));
    _mm_storeu_pd(d + 2 * (base + offsets[r + 1]), _mm512_extractf64x2_pd(x, 1));
    _mm_storeu_pd(d + 2 * (base + offsets[r + 2]), _mm512_extractf64x2_pd(x, 2));
    _mm_storeu_pd(d + 2 * (base + offsets[r + 3]), _mm512_extractf64x2_pd(x, 3));
  }
}

template <unsigned K>
void apply_width(Complex* data, uint64_t n, const uint64_t* qubits, const Complex* matrix, uint64_t first,
                 uint64_t count) {
  constexpr uint64_t D = uint64_t(1) << K;
  uint64_t offsets[D];
  uint64_t fused = 0;
  for (unsigned j = 0; j < K; ++j) fused |= qubits[j];
  for (uint64_t c = 0; c < D; ++c) {
    uint64_t off = 0;
    for (unsigned j = 0; j < K; ++j)
      if ((c >> j) & 1) off |= qubits[j];
    offsets[c] = off;
  }
  const uint64_t free = (n - 1) & ~fused;
  double* d = reinterpret_cast<double*>(data);
  if ((fused & 3) == 0) {
    apply_side_by_side<K, Zmm, Xmm<16>>(d, free, offsets, reinterpret_cast<const double*>(matrix), first, count);
    return;
  }
  if constexpr (K >= 3) {
    alignas(64) double prepared[4 * D * D];
    prepare<K>(reinterpret_cast<const double*>(matrix), prepared);
    uint64_t base = fused_group_base(first, free);
    for (; count != 0; --count) {
      group<K>(d, base, offsets, prepared);
      base = ((base | ~free) + 1) & free;
    }
  }
}

const FusedKernels* narrow_build() {
  static const FusedKernels* const k = avx2_fused_kernels();
  return k;
}

void apply_groups(Complex* data, uint64_t n, unsigned k, const uint64_t* qubits, const Complex* matrix,
                  uint64_t first, uint64_t count) {
  uint64_t fused = 0;
  for (unsigned j = 0; j < k; ++j) fused |= qubits[j];
  // With qubit 0 or 1 fused, a group of fewer than four rows has too little work for a register
  // of its own: the AVX2 build's pass (two groups side by side where qubit 0 is free).
  if ((fused & 3) != 0 && k <= 2) {
    narrow_build()->apply_groups(data, n, k, qubits, matrix, first, count);
    return;
  }
  switch (k) {
    case 1: apply_width<1>(data, n, qubits, matrix, first, count); break;
    case 2: apply_width<2>(data, n, qubits, matrix, first, count); break;
    case 3: apply_width<3>(data, n, qubits, matrix, first, count); break;
    case 4: apply_width<4>(data, n, qubits, matrix, first, count); break;
    case 5: apply_width<5>(data, n, qubits, matrix, first, count); break;
    default: break;
  }
}

void apply(Complex* data, uint64_t n, unsigned k, const uint64_t* qubits, const Complex* matrix) {
  apply_groups(data, n, k, qubits, matrix, 0, n >> k);
}

const FusedKernels kAvx512 = {SimdLevel::avx512, apply, apply_groups};

}  // namespace
}  // namespace fused_avx512

const FusedKernels* avx512_fused_kernels() {
  if (!cpu_runs(SimdLevel::avx512) || avx2_fused_kernels() == nullptr) return nullptr;
  return &fused_avx512::kAvx512;
}

}  // namespace Veltrane

#pragma GCC diagnostic pop
#pragma GCC pop_options

#else

namespace Veltrane {
const FusedKernels* avx512_fused_kernels() { return nullptr; }
}  // namespace Veltrane

#endif
