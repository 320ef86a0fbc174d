// AVX2 build of the fused-matrix kernel, with fused multiply-add. Where qubit 0 is free, two
// groups lie side by side and take one register per member (fused_kernel_lanes.h). Otherwise a
// register holds two rows of the result for one group: each member amplitude is broadcast to
// both halves and multiplied with the matching two entries of its column, so a loop over the
// columns needs two matrix loads per two fused multiply-adds, and the partial sums of up to
// eight rows stay in registers. A row's sum is kept as two partial sums (the products with the
// real parts, and with the imaginary parts against the swapped amplitude), which one
// add-subtract turns into the result.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "statevector/fused_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,fma")

#if defined(__GNUC__)
#define KX_FUSED_INLINE __attribute__((always_inline)) inline
#else
#define KX_FUSED_INLINE inline
#endif

namespace Veltrane {
// The namespace names the instruction set (tools/check_portable.py).
namespace fused_avx2 {
namespace {

// One amplitude per 128 bits, in registers of two amplitudes (those of one are fused_kernel_lanes.h's
// Xmm). times_i flips the sign bit of the swapped real lane: exactly -imaginary.
struct Ymm {
  using V = __m256d;
  static constexpr unsigned kGroups = 2;
  static constexpr unsigned kRows = 8;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V broadcast(double x) { return _mm256_set1_pd(x); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static V times_i(V x) { return _mm256_xor_pd(_mm256_permute_pd(x, 0x5), _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0)); }
};

// Two sums a row up to four rows: eight of the sixteen registers, beside a member, its product
// with i and a broadcast entry.
constexpr uint64_t kSplitRows = 4;

#include "statevector/fused_kernel_lanes.h"

// The matrix as the loop reads it: for column c and row pair p, the real parts of rows 2p and
// 2p + 1 (each twice) and then their imaginary parts.
template <unsigned K>
void prepare(const double* m, double* out) {
  constexpr uint64_t D = uint64_t(1) << K;
  for (uint64_t c = 0; c < D; ++c)
    for (uint64_t p = 0; p < D / 2; ++p) {
      double* o = out + 8 * (c * (D / 2) + p);
      const double* lo = m + 2 * (2 * p * D + c);
      const double* hi = m + 2 * ((2 * p + 1) * D + c);
      o[0] = o[1] = lo[0];
      o[2] = o[3] = hi[0];
      o[4] = o[5] = lo[1];
      o[6] = o[7] = hi[1];
    }
}

// Rows [first, first + 2 P) of one group at `d + 2 base`.
template <unsigned K, unsigned P>
KX_FUSED_INLINE void rows(double* d, uint64_t base, const uint64_t* offsets, const double* prepared,
                          uint64_t first_pair, const __m256d* members, const __m256d* swapped) {
  constexpr uint64_t D = uint64_t(1) << K;
  __m256d a[P], b[P];
  for (unsigned p = 0; p < P; ++p) a[p] = b[p] = _mm256_setzero_pd();
  for (uint64_t c = 0; c < D; ++c) {
    const double* col = prepared + 8 * (c * (D / 2) + first_pair);
    for (unsigned p = 0; p < P; ++p) {
      a[p] = _mm256_fmadd_pd(members[c], _mm256_load_pd(col + 8 * p), a[p]);
      b[p] = _mm256_fmadd_pd(swapped[c], _mm256_load_pd(col + 8 * p + 4), b[p]);
    }
  }
  for (unsigned p = 0; p < P; ++p) {
    const __m256d x = _mm256_addsub_pd(a[p], b[p]);
    const uint64_t r = 2 * (first_pair + p);
    _mm_storeu_pd(d + 2 * (base + offsets[r]), _mm256_castpd256_pd128(x));
    _mm_storeu_pd(d + 2 * (base + offsets[r + 1]), _mm256_extractf128_pd(x, 1));
  }
}

template <unsigned K>
void apply_width(Complex* data, uint64_t n, const uint64_t* qubits, const Complex* matrix, uint64_t first,
                 uint64_t count) {
  constexpr uint64_t D = uint64_t(1) << K;
  // Row pairs per pass over the columns: the partial sums of eight rows and the operands fit the
  // sixteen registers.
  constexpr unsigned P = D / 2 < 4 ? D / 2 : 4;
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
  if ((fused & 1) == 0) {
    apply_side_by_side<K, Ymm, Xmm<8>>(d, free, offsets, reinterpret_cast<const double*>(matrix), first, count);
    return;
  }
  alignas(32) double prepared[4 * D * D];
  prepare<K>(reinterpret_cast<const double*>(matrix), prepared);
  __m256d members[D], swapped[D];
  uint64_t base = fused_group_base(first, free);
  for (; count != 0; --count) {
    for (uint64_t c = 0; c < D; ++c) {
      members[c] = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(d + 2 * (base + offsets[c])));
      swapped[c] = _mm256_permute_pd(members[c], 0x5);
    }
    for (uint64_t p = 0; p < D / 2; p += P) rows<K, P>(d, base, offsets, prepared, p, members, swapped);
    base = ((base | ~free) + 1) & free;
  }
}

void apply_groups(Complex* data, uint64_t n, unsigned k, const uint64_t* qubits, const Complex* matrix,
                  uint64_t first, uint64_t count) {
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

const FusedKernels kAvx2 = {SimdLevel::avx2, apply, apply_groups};

}  // namespace
}  // namespace fused_avx2

const FusedKernels* avx2_fused_kernels() {
  if (!cpu_runs(SimdLevel::avx2) || !__builtin_cpu_supports("fma")) return nullptr;
  return &fused_avx2::kAvx2;
}

}  // namespace Veltrane

#pragma GCC pop_options

#else

namespace Veltrane {
const FusedKernels* avx2_fused_kernels() { return nullptr; }
}  // namespace Veltrane

#endif
