#pragma once
// The inner loops of the state-vector blocks: pair kernels (NOT, controlled NOT, Hadamard, 2x2
// matrices) and diagonal kernels (sign flip, phase), each in a portable, an SSE2 and an AVX2
// build. All three give bit-identical results: every element is computed with the same
// operations in the same order (no fused multiply-add, no reassociation), and the vector builds
// use unaligned loads, so caller buffers aligned to only 16 bytes work.
//
// Pair kernels: with `hi` null the one-block form pairs position i (bit `target` clear) with
// i + target inside `lo`; with `hi` set, position i of `lo` pairs with position i of `hi` and
// `target` is ignored. A pair is processed when (i & cond) == (cond & ~anti), i the lower
// position. A target that is not one in-block bit makes the one-block form do nothing.
#include <cstdint>

#include "util/complex.h"

namespace Veltrane {

enum class SimdLevel : int { portable = 0, sse2 = 1, avx2 = 2 };

struct BlockKernels {
  SimdLevel level;
  // Swaps every pair; one-block form only.
  void (*op_not)(Complex* data, uint64_t n, uint64_t target);
  void (*op_cnot)(Complex* lo, Complex* hi, uint64_t n, uint64_t target, uint64_t cond,
                  uint64_t anti);
  void (*op_had)(Complex* lo, Complex* hi, uint64_t n, uint64_t target, uint64_t cond,
                 uint64_t anti);
  // matrix m00, m01, m10, m11; pairs whose four doubles are all +0.0 are left untouched.
  void (*op_complex2x2)(Complex* lo, Complex* hi, uint64_t n, uint64_t target, uint64_t cond,
                        uint64_t anti, const Complex* matrix);
  void (*op_real2x2)(Complex* lo, Complex* hi, uint64_t n, uint64_t target, uint64_t cond,
                     uint64_t anti, const double* matrix);
  // Positions with (i & mask) == (mask & ~anti): x <- -x (sign bits flipped), or
  // x <- x * (cosine + i sine). mask 0 selects the whole block.
  void (*op_cz)(Complex* data, uint64_t n, uint64_t mask, uint64_t anti);
  void (*op_cphase)(Complex* data, uint64_t n, uint64_t mask, double sine, double cosine,
                    uint64_t anti);
};

// The element loops of the kernels are small and run once per run of positions, often a single
// pair: they must be inlined into the loop shapes whatever the compiler's size heuristics say.
#if defined(__GNUC__)
#define KX_KERNEL_INLINE __attribute__((always_inline)) inline
#else
#define KX_KERNEL_INLINE inline
#endif

// The Hadamard factor: 0.7071067811865475, one unit in the last place below 1/sqrt(2), so that
// two Hadamards give 0.9999999999999998.
constexpr double kHadamardFactor = 0.7071067811865475;

extern const BlockKernels portable_block_kernels;
extern const BlockKernels sse2_block_kernels;
extern const BlockKernels avx2_block_kernels;

// Best level this CPU runs.
SimdLevel detected_simd_level();
// The table for a level, or null when this CPU cannot run it.
const BlockKernels* block_kernels_for(SimdLevel level);
// The table the blocks use; the best level unless changed with set_active_simd_level.
const BlockKernels& active_block_kernels();
// For tests and benchmarks; false (and nothing changed) when the CPU lacks the level.
bool set_active_simd_level(SimdLevel level);

}  // namespace Veltrane
