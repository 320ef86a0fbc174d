#pragma once
#include <cstdint>

namespace Veltrane {

// The sums of a one-qubit reduced density matrix over amplitude pairs (x0, x1), each amplitude two
// doubles: sums[0] += |x0|^2, sums[1] += |x1|^2, sums[2] and sums[3] += the real and imaginary
// parts of x0 conj(x1).
struct DensityKernels {
  // `len` pairs, x0[i] with x1[i].
  void (*pairs)(const double* x0, const double* x1, uint64_t len, double* sums);
  // The pairs of `qubit` inside one array of `len` amplitudes (a power of 2, at least 2).
  void (*block)(const double* data, uint64_t len, unsigned qubit, double* sums);
};

// The loops every x86-64 processor (and any other) runs.
const DensityKernels& portable_density_kernels();
// The AVX2 and FMA build, or null where the processor lacks them. Its sums are rounded in another
// order than the portable loops'.
const DensityKernels* avx2_density_kernels();

}  // namespace Veltrane
