#pragma once
// Dense matrices on a few qubits applied to a run of amplitudes in one pass: the kernels of the
// fused gates (gate_fusion.h). The matrix acts on the 2^k amplitudes of each group, the positions
// that differ only in the k fused qubits; its row and column index bit j stands for the j-th
// lowest fused qubit. Unlike the pair kernels, the builds need not agree to the bit (the vector
// builds use fused multiply-add): fusion is chosen by a caller who accepts rounding differences.
#include <cstdint>

#include "util/complex.h"
#include "util/cpu_features.h"

namespace Veltrane {

// The widest fused matrix: 2^5 x 2^5.
constexpr unsigned kMaxFusedQubits = 5;

struct FusedKernels {
  SimdLevel level;
  // data holds n amplitudes (n a power of two); `qubits` are the k fused qubits' bits within data
  // (k of them, 1 <= k <= kMaxFusedQubits, each below n); `matrix` is 2^k x 2^k, row major.
  void (*apply)(Complex* data, uint64_t n, unsigned k, const uint64_t* qubits, const Complex* matrix);
  // The same on the groups first .. first + count - 1 only, numbered in the order of their lowest
  // position, so that threads can share one matrix's pass over a register.
  void (*apply_groups)(Complex* data, uint64_t n, unsigned k, const uint64_t* qubits, const Complex* matrix,
                       uint64_t first, uint64_t count);
};

// The lowest position of group `index` of a pass whose free positions (those of no fused qubit)
// are the bits `free`.
inline uint64_t fused_group_base(uint64_t index, uint64_t free) {
  uint64_t base = 0;
  for (uint64_t m = free; m != 0 && index != 0; m &= m - 1, index >>= 1)
    if (index & 1) base |= m & (~m + 1);
  return base;
}

extern const FusedKernels portable_fused_kernels;
// Null where the processor lacks AVX2 with fused multiply-add.
const FusedKernels* avx2_fused_kernels();
// Null where the processor lacks AVX-512 (foundation and doubleword/quadword) or the AVX2 build.
const FusedKernels* avx512_fused_kernels();

// The best build this processor runs.
const FusedKernels& active_fused_kernels();

}  // namespace Veltrane
