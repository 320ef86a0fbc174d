#pragma once
// The inner loops of the single-precision register (single_register.h): complex64 amplitudes,
// a portable, an AVX2 and an AVX-512 build chosen at run time like the double kernels. Every kernel works
// on one run of consecutive amplitudes; the register splits its passes into such runs. Unlike
// the double kernels the builds need not agree to the bit (the vector builds use fused
// multiply-add): single precision is a choice of a caller who accepts its rounding.
#include <complex>
#include <cstdint>

#include "util/cpu_features.h"

namespace Veltrane {

using ComplexF = std::complex<float>;

// The widest dense matrix the single kernels apply: 2^5 x 2^5 (the widest fused matrix).
constexpr unsigned kSingleMaxMatrixQubits = 5;
// Floats a prepared matrix of the widest kind takes (prepare_matrix).
constexpr uint64_t kSinglePreparedFloats = uint64_t(16) << (2 * kSingleMaxMatrixQubits);

struct SingleKernels {
  SimdLevel level;
  // lo[j], hi[j] <- m00 lo[j] + m01 hi[j], m10 lo[j] + m11 hi[j] for j below len; m row major.
  void (*pair)(ComplexF* lo, ComplexF* hi, uint64_t len, const ComplexF* m);
  // x[j] <- x[j] * factor for j below len.
  void (*diagonal)(ComplexF* x, uint64_t len, ComplexF factor);
  // The qubits that `dense` takes inside its vectors (low_mask a subset of them: 0 and 1 in the
  // AVX2 build, 0 to 2 in the AVX-512 one, none in the portable one); otherwise the caller
  // passes low_mask 0 and every fused qubit's offset.
  unsigned lane_qubits;
  // The build whose `dense` takes runs of fewer positions than this one's vectors hold (where a
  // control sits on a lane qubit); itself where that is the same.
  const SingleKernels* (*narrower)();
  // The matrix (2^k x 2^k, row major; member bit j is the j-th lowest fused qubit) in the form
  // `dense` reads, for the fused qubits among the lane qubits given by low_mask; `out` holds
  // kSinglePreparedFloats floats.
  void (*prepare_matrix)(const ComplexF* matrix, unsigned k, unsigned low_mask, float* out);
  // For every position p in [start, start + len) whose bits in low_mask are 0 (all of them, with
  // low_mask 0): the group of the 2^k amplitudes at p + (low bits) + offsets[c] becomes matrix
  // times the group; `offsets` are those of the fused qubits above low_mask (2^(k - |low_mask|)
  // of them). No offset may have a bit that varies inside the run (the run lies below the
  // lowest of those qubits); with low_mask nonzero, start and len are multiples of the
  // positions a vector holds (2^|lane_qubits|). `raw` is the matrix itself, `prepared` its
  // prepared form.
  void (*dense)(ComplexF* data, uint64_t start, uint64_t len, unsigned k, unsigned low_mask, const uint64_t* offsets,
                const ComplexF* raw, const float* prepared);
  // The same product with every fused qubit at kSingleSpreadLowest or above (low_mask 0), over
  // the positions [first, last) among those i with (i & fixed) == want (fixed holds the fused
  // qubits and any controls, none below kSingleSpreadLowest; first and last multiples of 8):
  // the kernel walks the runs itself, so that short runs (fused qubits just above the vectors)
  // still fill its vectors and it is called once per step. Null where the build has none, and
  // for widths above kSingleSpreadWidest.
  void (*dense_spread)(ComplexF* data, uint64_t first, uint64_t last, uint64_t fixed, uint64_t want, unsigned k,
                       const uint64_t* offsets, const ComplexF* raw);

  // As dense_spread for a matrix whose row r is phases[r] times the real row real[r * 2^k ..]:
  // one multiply-add per entry instead of two, and one complex product per row.
  void (*dense_real_spread)(ComplexF* data, uint64_t first, uint64_t last, uint64_t fixed, uint64_t want, unsigned k,
                            const uint64_t* offsets, const float* real, const ComplexF* phases);
  // As dense for lane qubits low_mask (nonzero) and fused qubits above at kSingleSpreadLowest or
  // above, at most kSingleSpreadWidest in all, walking the step's runs as dense_spread does.
  void (*dense_lanes_spread)(ComplexF* data, uint64_t first, uint64_t last, uint64_t fixed, uint64_t want,
                             unsigned k, unsigned low_mask, const uint64_t* offsets, const float* prepared);
};

constexpr unsigned kSingleSpreadLowest = 3;
constexpr unsigned kSingleSpreadWidest = 4;

extern const SingleKernels portable_single_kernels;
// Null where the processor lacks AVX2 with fused multiply-add.
const SingleKernels* avx2_single_kernels();
// Null where the processor lacks AVX-512 (foundation and doubleword/quadword) or the AVX2 build.
const SingleKernels* avx512_single_kernels();
// The best build this processor runs.
const SingleKernels& active_single_kernels();

}  // namespace Veltrane
