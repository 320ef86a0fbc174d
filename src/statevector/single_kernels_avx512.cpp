// AVX-512 build of the single-precision kernels: the dense matrices, where the wider vectors
// halve the multiply-adds per amplitude (a register holds eight consecutive complex64
// amplitudes); the pair and diagonal passes, which only stream, are the AVX2 build's. As there,
// fused qubits among 0 to 2 live inside a vector (lane l holds position bits l): an output
// vector takes, for every pattern p of those qubits, the input vector with its lanes exchanged
// by p times a matrix entry per lane; without such qubits every lane of an entry holds the same
// value, which is broadcast from the matrix itself.
#include <cstdint>
#include <type_traits>

#include "statevector/single_kernels.h"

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
#define KX_SINGLE512_INLINE __attribute__((always_inline)) inline
#define KX_SINGLE512_LAMBDA __attribute__((always_inline))
#else
#define KX_SINGLE512_INLINE inline
#define KX_SINGLE512_LAMBDA
#endif

namespace Veltrane {
// The namespace names the instruction set (tools/check_portable.py).
namespace single_avx512 {
namespace {

constexpr unsigned kLanes = 8;

inline ComplexF mul(ComplexF a, ComplexF b) {
  return ComplexF(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// The member index of lane bits `lane_bits` (within low_mask) and high part h.
inline uint64_t member(unsigned lane_bits, unsigned low_mask, uint64_t h) {
  uint64_t low = 0;
  unsigned k = 0;
  for (unsigned b = 0; b < 3; ++b)
    if ((low_mask >> b) & 1) low |= uint64_t((lane_bits >> b) & 1) << k++;
  return low | (h << k);
}

// The i-th subset of low_mask: the patterns.
inline unsigned pattern(unsigned low_mask, unsigned i) {
  unsigned out = 0, k = 0;
  for (unsigned b = 0; b < 3; ++b)
    if ((low_mask >> b) & 1) out |= ((i >> k++) & 1u) << b;
  return out;
}

// Entry (r, c, p): sixteen floats of real parts (each lane's twice), then sixteen of imaginary
// parts. Without lane qubits nothing is prepared: the loop broadcasts the raw entries.
void prepare_matrix(const ComplexF* matrix, unsigned k, unsigned low_mask, float* out) {
  if (low_mask == 0) return;
  const uint64_t d = uint64_t(1) << k;
  const unsigned lc = static_cast<unsigned>(__builtin_popcount(low_mask));
  const uint64_t dh = d >> lc, np = uint64_t(1) << lc;
  for (uint64_t r = 0; r < dh; ++r)
    for (uint64_t c = 0; c < dh; ++c)
      for (uint64_t i = 0; i < np; ++i) {
        float* e = out + 32 * ((r * dh + c) * np + i);
        const unsigned p = pattern(low_mask, static_cast<unsigned>(i));
        for (unsigned lane = 0; lane < kLanes; ++lane) {
          const ComplexF m = matrix[member(lane & low_mask, low_mask, r) * d + member((lane ^ p) & low_mask, low_mask, c)];
          e[2 * lane] = e[2 * lane + 1] = m.real();
          e[16 + 2 * lane] = e[16 + 2 * lane + 1] = m.imag();
        }
      }
}

// Lane l of the result holds lane l ^ P of v.
template <unsigned P>
KX_SINGLE512_INLINE __m512 exchange(__m512 v) {
  if constexpr (P == 0) {
    return v;
  } else if constexpr (P == 1) {
    return _mm512_permute_ps(v, 0x4E);
  } else if constexpr (P == 2) {
    return _mm512_shuffle_f32x4(v, v, 0xB1);
  } else if constexpr (P == 4) {
    return _mm512_shuffle_f32x4(v, v, 0x4E);
  } else {
    constexpr unsigned lowest = P & (0u - P);
    return exchange<P ^ lowest>(exchange<lowest>(v));
  }
}

inline __m512 swap_parts(__m512 v) { return _mm512_permute_ps(v, 0xB1); }

void dense_scalar(ComplexF* data, uint64_t p, uint64_t d, const uint64_t* offsets, const ComplexF* raw) {
  ComplexF v[uint64_t(1) << kSingleMaxMatrixQubits];
  for (uint64_t c = 0; c < d; ++c) v[c] = data[p + offsets[c]];
  for (uint64_t r = 0; r < d; ++r) {
    ComplexF s(0.0f, 0.0f);
    for (uint64_t c = 0; c < d; ++c) s += mul(raw[r * d + c], v[c]);
    data[p + offsets[r]] = s;
  }
}

template <unsigned LM, unsigned I>
constexpr unsigned pattern_of() {
  unsigned out = 0, k = 0;
  for (unsigned b = 0; b < 3; ++b)
    if ((LM >> b) & 1) out |= ((I >> k++) & 1u) << b;
  return out;
}

template <unsigned LM, unsigned NP, unsigned V, unsigned I = 0>
KX_SINGLE512_INLINE void exchanges(__m512 x, __m512* w) {
  if constexpr (I < NP) {
    w[I * V] = exchange<pattern_of<LM, I>()>(x);
    exchanges<LM, NP, V, I + 1>(x, w);
  }
}

// V vectors of groups (8 V positions) at once: each matrix entry loaded once serves all of them.
// The products with the imaginary parts are summed unswapped and joined once per row.
template <unsigned V, unsigned KH, unsigned LM>
KX_SINGLE512_INLINE void dense_step(float* f, const uint64_t* bases, const uint64_t* offsets, const float* prepared,
                                    const float* raw) {
  constexpr uint64_t DH = uint64_t(1) << KH;
  constexpr unsigned NP = 1u << __builtin_popcount(LM);
  constexpr uint64_t D = DH * NP;
  __m512 v[D * V];
  for (uint64_t c = 0; c < DH; ++c)
    for (unsigned u = 0; u < V; ++u)
      exchanges<LM, NP, V>(_mm512_loadu_ps(f + 2 * (bases[u] + offsets[c])), v + (c * NP) * V + u);
  const __m512 ones = _mm512_set1_ps(1.0f);
  for (uint64_t r = 0; r < DH; ++r) {
    __m512 re[V], im[V];
    for (unsigned u = 0; u < V; ++u) {
      re[u] = _mm512_setzero_ps();
      im[u] = _mm512_setzero_ps();
    }
    for (uint64_t j = 0; j < D; ++j) {
      __m512 mr, mi;
      if constexpr (LM == 0) {
        mr = _mm512_set1_ps(raw[2 * (r * D + j)]);
        mi = _mm512_set1_ps(raw[2 * (r * D + j) + 1]);
      } else {
        const float* e = prepared + 32 * (r * D + j);
        mr = _mm512_loadu_ps(e);
        mi = _mm512_loadu_ps(e + 16);
      }
      for (unsigned u = 0; u < V; ++u) {
        re[u] = _mm512_fmadd_ps(mr, v[j * V + u], re[u]);
        im[u] = _mm512_fmadd_ps(mi, v[j * V + u], im[u]);
      }
    }
    // Real lanes re - swapped im, imaginary lanes re + swapped im.
    for (unsigned u = 0; u < V; ++u)
      _mm512_storeu_ps(f + 2 * (bases[u] + offsets[r]), _mm512_fmaddsub_ps(ones, re[u], swap_parts(im[u])));
  }
}

template <unsigned KH, unsigned LM>
void dense_lanes(ComplexF* data, uint64_t start, uint64_t len, const uint64_t* offsets, const float* prepared,
                 const ComplexF* raw) {
  float* f = reinterpret_cast<float*>(data);
  const float* r = reinterpret_cast<const float*>(raw);
  const uint64_t end = start + len;
  uint64_t p = start;
  // Two vectors at a time where the members of both stay in the 32 registers, otherwise one.
  if constexpr (KH + __builtin_popcount(LM) <= 3)
    for (; p + 2 * kLanes <= end; p += 2 * kLanes) {
      const uint64_t bases[2] = {p, p + kLanes};
      dense_step<2, KH, LM>(f, bases, offsets, prepared, r);
    }
  for (; p + kLanes <= end; p += kLanes) dense_step<1, KH, LM>(f, &p, offsets, prepared, r);
}

template <unsigned LM>
void dense_high(ComplexF* data, uint64_t start, uint64_t len, unsigned kh, const uint64_t* offsets,
                const float* prepared, const ComplexF* raw) {
  constexpr unsigned lc = __builtin_popcount(LM);
  switch (kh) {
    case 0: dense_lanes<0, LM>(data, start, len, offsets, prepared, raw); break;
    case 1: dense_lanes<1, LM>(data, start, len, offsets, prepared, raw); break;
    case 2: dense_lanes<2, LM>(data, start, len, offsets, prepared, raw); break;
    case 3:
      if constexpr (lc <= 2) dense_lanes<3, LM>(data, start, len, offsets, prepared, raw);
      break;
    case 4:
      if constexpr (lc <= 1) dense_lanes<4, LM>(data, start, len, offsets, prepared, raw);
      break;
    case 5:
      if constexpr (lc == 0) dense_lanes<5, LM>(data, start, len, offsets, prepared, raw);
      break;
    default: break;
  }
}

void dense(ComplexF* data, uint64_t start, uint64_t len, unsigned k, unsigned low_mask, const uint64_t* offsets,
           const ComplexF* raw, const float* prepared) {
  if (low_mask == 0 && len % kLanes != 0) {
    // Runs shorter than a vector (tiny registers): one group at a time.
    for (uint64_t p = start; p < start + len; ++p) dense_scalar(data, p, uint64_t(1) << k, offsets, raw);
    return;
  }
  const unsigned kh = k - static_cast<unsigned>(__builtin_popcount(low_mask));
  switch (low_mask) {
    case 0: dense_high<0>(data, start, len, kh, offsets, prepared, raw); break;
    case 1: dense_high<1>(data, start, len, kh, offsets, prepared, raw); break;
    case 2: dense_high<2>(data, start, len, kh, offsets, prepared, raw); break;
    case 3: dense_high<3>(data, start, len, kh, offsets, prepared, raw); break;
    case 4: dense_high<4>(data, start, len, kh, offsets, prepared, raw); break;
    case 5: dense_high<5>(data, start, len, kh, offsets, prepared, raw); break;
    case 6: dense_high<6>(data, start, len, kh, offsets, prepared, raw); break;
    case 7: dense_high<7>(data, start, len, kh, offsets, prepared, raw); break;
    default: break;
  }
}

// The next base of eight positions after p among those with (p & fixed) == want: the carry of
// the addition runs through the fixed bits and the three lowest, which are set for it.
KX_SINGLE512_INLINE uint64_t next_base(uint64_t p, uint64_t skip, uint64_t want) {
  return (((p | skip) + kLanes) & ~skip) | want;
}

// The bases of a step's groups (each a vector of eight) from `first` to `last` among the positions
// with (p & fixed) == want, handed to step V at a time and then one by one, with their count as a
// constant so that the step's loops unroll.
template <unsigned V, typename Step>
KX_SINGLE512_INLINE void walk_bases(uint64_t first, uint64_t last, uint64_t fixed, uint64_t want, Step&& step) {
  const uint64_t skip = fixed | (kLanes - 1);
  uint64_t p = first;
  for (uint64_t b = fixed; b != 0; b &= b - 1) {
    const uint64_t low = (b & (0 - b)) - 1;
    p = ((p & ~low) << 1) | (p & low);
  }
  p |= want;
  uint64_t chunks = (last - first) / kLanes;
  uint64_t bases[V];
  for (; chunks >= V; chunks -= V) {
    for (unsigned u = 0; u < V; ++u) {
      bases[u] = p;
      p = next_base(p, skip, want);
    }
    step(static_cast<const uint64_t*>(bases), std::integral_constant<unsigned, V>{});
  }
  for (; chunks > 0; --chunks) {
    bases[0] = p;
    p = next_base(p, skip, want);
    step(static_cast<const uint64_t*>(bases), std::integral_constant<unsigned, 1>{});
  }
}

// V bases of groups at once (each a vector of eight groups), R rows of the matrix at a time:
// V R sums of real and of imaginary parts side by side, so that the multiply-adds of a row do
// not wait on each other, and every entry broadcast once serves all V vectors.
template <unsigned K, unsigned V, unsigned R>
KX_SINGLE512_INLINE void spread_step(float* f, const uint64_t* bases, const uint64_t* offsets, const float* raw) {
  constexpr uint64_t D = uint64_t(1) << K;
  __m512 v[D * V];
  for (uint64_t c = 0; c < D; ++c)
    for (unsigned u = 0; u < V; ++u) v[c * V + u] = _mm512_loadu_ps(f + 2 * (bases[u] + offsets[c]));
  const __m512 ones = _mm512_set1_ps(1.0f);
  for (uint64_t r = 0; r < D; r += R) {
    __m512 re[R * V], im[R * V];
    for (unsigned u = 0; u < R * V; ++u) {
      re[u] = _mm512_setzero_ps();
      im[u] = _mm512_setzero_ps();
    }
    for (uint64_t c = 0; c < D; ++c)
      for (unsigned w = 0; w < R; ++w) {
        const __m512 mr = _mm512_set1_ps(raw[2 * ((r + w) * D + c)]);
        const __m512 mi = _mm512_set1_ps(raw[2 * ((r + w) * D + c) + 1]);
        for (unsigned u = 0; u < V; ++u) {
          re[w * V + u] = _mm512_fmadd_ps(mr, v[c * V + u], re[w * V + u]);
          im[w * V + u] = _mm512_fmadd_ps(mi, v[c * V + u], im[w * V + u]);
        }
      }
    for (unsigned w = 0; w < R; ++w)
      for (unsigned u = 0; u < V; ++u)
        _mm512_storeu_ps(f + 2 * (bases[u] + offsets[r + w]),
                         _mm512_fmaddsub_ps(ones, re[w * V + u], swap_parts(im[w * V + u])));
  }
}

template <unsigned K>
void spread_width(ComplexF* data, uint64_t first, uint64_t last, uint64_t fixed, uint64_t want,
                  const uint64_t* offsets, const ComplexF* raw) {
  // As many vectors at once as keep the members and sums within the 32 registers.
  constexpr unsigned V = K <= 1 ? 4 : K <= 3 ? 2 : 1;
  constexpr unsigned R = K <= 3 ? 2 : 4;
  float* f = reinterpret_cast<float*>(data);
  const float* m = reinterpret_cast<const float*>(raw);
  walk_bases<V>(first, last, fixed, want, [&](const uint64_t* bases, auto count) KX_SINGLE512_LAMBDA {
    spread_step<K, decltype(count)::value, R>(f, bases, offsets, m);
  });
}

// The real matrix's rows R at a time against V vectors: one multiply-add per entry (the real
// entry scales both parts of an amplitude), then the row's phase as one complex product.
template <unsigned K, unsigned V, unsigned R>
KX_SINGLE512_INLINE void real_step(float* f, const uint64_t* bases, const uint64_t* offsets, const float* real,
                                   const float* phases) {
  constexpr uint64_t D = uint64_t(1) << K;
  __m512 v[D * V];
  for (uint64_t c = 0; c < D; ++c)
    for (unsigned u = 0; u < V; ++u) v[c * V + u] = _mm512_loadu_ps(f + 2 * (bases[u] + offsets[c]));
  for (uint64_t r = 0; r < D; r += R) {
    __m512 acc[R * V];
    for (unsigned u = 0; u < R * V; ++u) acc[u] = _mm512_setzero_ps();
    for (uint64_t c = 0; c < D; ++c)
      for (unsigned w = 0; w < R; ++w) {
        const __m512 m = _mm512_set1_ps(real[(r + w) * D + c]);
        for (unsigned u = 0; u < V; ++u) acc[w * V + u] = _mm512_fmadd_ps(m, v[c * V + u], acc[w * V + u]);
      }
    for (unsigned w = 0; w < R; ++w) {
      const __m512 pr = _mm512_set1_ps(phases[2 * (r + w)]), pi = _mm512_set1_ps(phases[2 * (r + w) + 1]);
      for (unsigned u = 0; u < V; ++u) {
        const __m512 a = acc[w * V + u];
        _mm512_storeu_ps(f + 2 * (bases[u] + offsets[r + w]),
                         _mm512_fmaddsub_ps(a, pr, _mm512_mul_ps(swap_parts(a), pi)));
      }
    }
  }
}

template <unsigned K>
void real_width(ComplexF* data, uint64_t first, uint64_t last, uint64_t fixed, uint64_t want,
                const uint64_t* offsets, const float* real, const ComplexF* phases) {
  // Eight sums in flight where the rows allow, within the 32 registers.
  constexpr unsigned V = K <= 1 ? 4 : K <= 3 ? 2 : 1;
  constexpr unsigned R = K <= 1 ? 2 : K <= 3 ? 4 : 8;
  float* f = reinterpret_cast<float*>(data);
  const float* ph = reinterpret_cast<const float*>(phases);
  walk_bases<V>(first, last, fixed, want, [&](const uint64_t* bases, auto count) KX_SINGLE512_LAMBDA {
    real_step<K, decltype(count)::value, R>(f, bases, offsets, real, ph);
  });
}

void dense_real_spread(ComplexF* data, uint64_t first, uint64_t last, uint64_t fixed, uint64_t want, unsigned k,
                       const uint64_t* offsets, const float* real, const ComplexF* phases) {
  switch (k) {
    case 1: real_width<1>(data, first, last, fixed, want, offsets, real, phases); break;
    case 2: real_width<2>(data, first, last, fixed, want, offsets, real, phases); break;
    case 3: real_width<3>(data, first, last, fixed, want, offsets, real, phases); break;
    case 4: real_width<4>(data, first, last, fixed, want, offsets, real, phases); break;
    default: break;
  }
}

// dense_step over a step's runs, its bases found as the spread kernels find theirs.
template <unsigned KH, unsigned LM>
void lanes_width(ComplexF* data, uint64_t first, uint64_t last, uint64_t fixed, uint64_t want,
                 const uint64_t* offsets, const float* prepared) {
  constexpr unsigned V = KH + __builtin_popcount(LM) <= 3 ? 2 : 1;
  float* f = reinterpret_cast<float*>(data);
  walk_bases<V>(first, last, fixed, want, [&](const uint64_t* bases, auto count) KX_SINGLE512_LAMBDA {
    dense_step<decltype(count)::value, KH, LM>(f, bases, offsets, prepared, nullptr);
  });
}

template <unsigned LM>
void lanes_high(ComplexF* data, uint64_t first, uint64_t last, uint64_t fixed, uint64_t want, unsigned kh,
                const uint64_t* offsets, const float* prepared) {
  constexpr unsigned lc = __builtin_popcount(LM);
  switch (kh) {
    case 0: lanes_width<0, LM>(data, first, last, fixed, want, offsets, prepared); break;
    case 1: lanes_width<1, LM>(data, first, last, fixed, want, offsets, prepared); break;
    case 2: lanes_width<2, LM>(data, first, last, fixed, want, offsets, prepared); break;
    case 3:
      if constexpr (lc <= 1) lanes_width<3, LM>(data, first, last, fixed, want, offsets, prepared);
      break;
    default: break;
  }
}

void dense_lanes_spread(ComplexF* data, uint64_t first, uint64_t last, uint64_t fixed, uint64_t want, unsigned k,
                        unsigned low_mask, const uint64_t* offsets, const float* prepared) {
  const unsigned kh = k - static_cast<unsigned>(__builtin_popcount(low_mask));
  switch (low_mask) {
    case 1: lanes_high<1>(data, first, last, fixed, want, kh, offsets, prepared); break;
    case 2: lanes_high<2>(data, first, last, fixed, want, kh, offsets, prepared); break;
    case 3: lanes_high<3>(data, first, last, fixed, want, kh, offsets, prepared); break;
    case 4: lanes_high<4>(data, first, last, fixed, want, kh, offsets, prepared); break;
    case 5: lanes_high<5>(data, first, last, fixed, want, kh, offsets, prepared); break;
    case 6: lanes_high<6>(data, first, last, fixed, want, kh, offsets, prepared); break;
    case 7: lanes_high<7>(data, first, last, fixed, want, kh, offsets, prepared); break;
    default: break;
  }
}

void dense_spread(ComplexF* data, uint64_t first, uint64_t last, uint64_t fixed, uint64_t want, unsigned k,
                  const uint64_t* offsets, const ComplexF* raw) {
  switch (k) {
    case 1: spread_width<1>(data, first, last, fixed, want, offsets, raw); break;
    case 2: spread_width<2>(data, first, last, fixed, want, offsets, raw); break;
    case 3: spread_width<3>(data, first, last, fixed, want, offsets, raw); break;
    case 4: spread_width<4>(data, first, last, fixed, want, offsets, raw); break;
    default: break;
  }
}

}  // namespace

void fill(SingleKernels& k) {
  const SingleKernels* narrow = avx2_single_kernels();
  k = SingleKernels{SimdLevel::avx512, narrow->pair, narrow->diagonal, 0b111, avx2_single_kernels, prepare_matrix, dense,
                   dense_spread, dense_real_spread, dense_lanes_spread};
}

}  // namespace single_avx512
}  // namespace Veltrane

#pragma GCC diagnostic pop
#pragma GCC pop_options

namespace Veltrane {

// Outside the AVX-512 code: called on every processor.
const SingleKernels* avx512_single_kernels() {
  if (!cpu_runs(SimdLevel::avx512) || avx2_single_kernels() == nullptr) return nullptr;
  static const SingleKernels k = [] {
    SingleKernels out{};
    single_avx512::fill(out);
    return out;
  }();
  return &k;
}

}  // namespace Veltrane

#else

namespace Veltrane {
const SingleKernels* avx512_single_kernels() { return nullptr; }
}  // namespace Veltrane

#endif
