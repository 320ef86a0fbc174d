// The two-lane amplitude of the Pauli and probability kernels as one 128-bit register, shared by
// the SSE2 and AVX2 builds (the AVX2 build compiles it with VEX encoding). Deliberately without an
// include guard: included inside each build's namespace, after <emmintrin.h> or <immintrin.h>.
using Lanes = __m128d;
inline Lanes load(const double* p) { return _mm_loadu_pd(p); }
inline void store(double* p, Lanes v) { _mm_storeu_pd(p, v); }
inline Lanes broadcast(double x) { return _mm_set1_pd(x); }
inline Lanes add(Lanes a, Lanes b) { return _mm_add_pd(a, b); }
inline Lanes mul(Lanes a, Lanes b) { return _mm_mul_pd(a, b); }
inline Lanes sign_lanes(uint64_t r, uint64_t m) {
  return _mm_castsi128_pd(_mm_set_epi64x(static_cast<long long>(m), static_cast<long long>(r)));
}
inline Lanes flip_signs(Lanes a, Lanes signs) { return _mm_xor_pd(a, signs); }
inline double lane_sum(Lanes a) { return _mm_cvtsd_f64(a) + _mm_cvtsd_f64(_mm_unpackhi_pd(a, a)); }
