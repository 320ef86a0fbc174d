// AVX2 build of the fused-matrix kernel, with fused multiply-add. Each 256-bit register holds the
// same member of two groups (the groups that differ in the lowest qubit outside the fused ones),
// and with a second free qubit two registers hold four groups, so that every broadcast matrix
// element serves four amplitudes. A row's sum is kept as two partial sums (the products with
// the real parts, and with the imaginary parts of the matrix against the swapped amplitudes),
// which one add-subtract turns into the complex result.
#include <cstdint>

#include "statevector/fused_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace Veltrane {
namespace {

inline __m256d load_pair(const double* lo, const double* hi, bool adjacent) {
  if (adjacent) return _mm256_loadu_pd(lo);
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(lo)), _mm_loadu_pd(hi), 1);
}

inline void store_pair(double* lo, double* hi, __m256d x, bool adjacent) {
  if (adjacent) {
    _mm256_storeu_pd(lo, x);
    return;
  }
  _mm_storeu_pd(lo, _mm256_castpd256_pd128(x));
  _mm_storeu_pd(hi, _mm256_extractf128_pd(x, 1));
}

// G registers per member: 2G groups at once. `second` is the lowest free qubit of the groups,
// `third` the next one (G == 2), `rest` the free qubits that enumerate the group sets.
template <unsigned K, unsigned G, bool Adjacent>
void apply_sets(double* d, const uint64_t* offsets, const double* m, uint64_t second, uint64_t third,
                uint64_t rest) {
  constexpr uint64_t D = uint64_t(1) << K;
  __m256d v[G][D], s[G][D];
  uint64_t base = 0;
  do {
    for (unsigned g = 0; g < G; ++g) {
      const uint64_t b = base + (g == 1 ? third : 0);
      for (uint64_t c = 0; c < D; ++c) {
        const uint64_t p = b + offsets[c];
        v[g][c] = load_pair(d + 2 * p, d + 2 * (p + second), Adjacent);
        s[g][c] = _mm256_permute_pd(v[g][c], 0x5);
      }
    }
    for (uint64_t r = 0; r < D; ++r) {
      const double* row = m + 2 * D * r;
      __m256d a[G], b[G];
      for (unsigned g = 0; g < G; ++g) a[g] = b[g] = _mm256_setzero_pd();
      for (uint64_t c = 0; c < D; ++c) {
        const __m256d mr = _mm256_broadcast_sd(row + 2 * c);
        const __m256d mi = _mm256_broadcast_sd(row + 2 * c + 1);
        for (unsigned g = 0; g < G; ++g) {
          a[g] = _mm256_fmadd_pd(v[g][c], mr, a[g]);
          b[g] = _mm256_fmadd_pd(s[g][c], mi, b[g]);
        }
      }
      for (unsigned g = 0; g < G; ++g) {
        const uint64_t p = base + (g == 1 ? third : 0) + offsets[r];
        store_pair(d + 2 * p, d + 2 * (p + second), _mm256_addsub_pd(a[g], b[g]), Adjacent);
      }
    }
    base = ((base | ~rest) + 1) & rest;
  } while (base != 0);
}

template <unsigned K>
void apply_width(Complex* data, uint64_t n, const uint64_t* qubits, const Complex* matrix) {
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
  if (free == 0) {
    // One group: the whole run.
    portable_fused_kernels.apply(data, n, K, qubits, matrix);
    return;
  }
  double* d = reinterpret_cast<double*>(data);
  const double* m = reinterpret_cast<const double*>(matrix);
  const uint64_t second = free & (0 - free);
  const uint64_t others = free & ~second;
  const bool adjacent = second == 1;
  // Four groups at once take twice the registers: for the widest matrices the members of two
  // groups already fill the first-level cache's share of the loop.
  if (others != 0 && K <= 4) {
    const uint64_t third = others & (0 - others);
    const uint64_t rest = others & ~third;
    if (adjacent)
      apply_sets<K, 2, true>(d, offsets, m, second, third, rest);
    else
      apply_sets<K, 2, false>(d, offsets, m, second, third, rest);
  } else if (adjacent) {
    apply_sets<K, 1, true>(d, offsets, m, second, 0, others);
  } else {
    apply_sets<K, 1, false>(d, offsets, m, second, 0, others);
  }
}

void apply(Complex* data, uint64_t n, unsigned k, const uint64_t* qubits, const Complex* matrix) {
  switch (k) {
    case 1: apply_width<1>(data, n, qubits, matrix); break;
    case 2: apply_width<2>(data, n, qubits, matrix); break;
    case 3: apply_width<3>(data, n, qubits, matrix); break;
    case 4: apply_width<4>(data, n, qubits, matrix); break;
    case 5: apply_width<5>(data, n, qubits, matrix); break;
    default: break;
  }
}

const FusedKernels kAvx2 = {SimdLevel::avx2, apply};

}  // namespace

const FusedKernels* avx2_fused_kernels() {
  if (!cpu_runs(SimdLevel::avx2) || !__builtin_cpu_supports("fma")) return nullptr;
  return &kAvx2;
}

}  // namespace Veltrane

#pragma GCC pop_options

#else

namespace Veltrane {
const FusedKernels* avx2_fused_kernels() { return nullptr; }
}  // namespace Veltrane

#endif
