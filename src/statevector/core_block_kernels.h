#pragma once
// The inner loops of the state-vector blocks: pair kernels (NOT, controlled NOT, Hadamard, 2x2
// matrices), diagonal kernels (sign flip, phase), Pauli-product kernels and probability sums,
// each in a portable, an SSE2 and an AVX2 build (one definition, core_block_kernel_table.h). All three give bit-identical results: every element is computed with the same
// operations in the same order (no fused multiply-add, no reassociation), and the vector builds
// use unaligned loads, so caller buffers aligned to only 16 bytes work.
//
// Pair kernels: with `hi` null the one-block form pairs position i (bit `target` clear) with
// i + target inside `lo`; with `hi` set, position i of `lo` pairs with position i of `hi` and
// `target` is ignored. A pair is processed when (i & cond) == (cond & ~anti), i the lower
// position. A target that is not one in-block bit makes the one-block form do nothing.
#include <cstdint>

#include "util/complex.h"
#include "util/cpu_features.h"

namespace Veltrane {

// A Pauli product seen from one block (and its buddy in the two-block form).
struct PauliFrame {
  uint64_t x_in;  // in-block part of X
  uint64_t z_in;  // in-block part of Z
  int lo_parity;  // parity of Z over this block's selecting bits
  int hi_parity;  // the same for the buddy (two-block form)
  int k;          // popcount(X & Z) mod 4
};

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
  // Pauli products, with w(y) = i^unit (-1)^(parity of Z over y's block bits and y):
  // rotation psi'[y] = cosine psi[y] + sine w(y) psi[y ^ X] for the pairs whose lower position
  // passes the condition; projection psi'[y] = psi[y] + w(y) psi[y ^ X]; the square sum adds
  // |psi[y] + w(y) psi[y ^ X]|^2 over this block's positions, then (two-block form) over the
  // buddy's. `hi` null: the one-block form (X in-block, or 0 for a diagonal product).
  void (*pauli_rotate)(Complex* lo, Complex* hi, uint64_t n, const PauliFrame& f, int unit,
                       uint64_t cond, uint64_t anti, double sine, double cosine);
  void (*pauli_project)(Complex* lo, Complex* hi, uint64_t n, const PauliFrame& f, int unit);
  double (*pauli_square_sum)(const Complex* lo, const Complex* hi, uint64_t n, const PauliFrame& f,
                             int unit);
  // Sum of |x|^2 over the positions with (i & mask) == pattern; with threshold > 0, stops where
  // the running sum first reaches it and returns the sum so far.
  double (*probability_sum)(const Complex* data, uint64_t n, uint64_t mask, uint64_t pattern,
                            double threshold);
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

// The table for a level, or null when this CPU cannot run it.
const BlockKernels* block_kernels_for(SimdLevel level);
// The table the blocks use; the best level unless changed with set_active_simd_level.
const BlockKernels& active_block_kernels();
// For tests and benchmarks; false (and nothing changed) when the CPU lacks the level.
bool set_active_simd_level(SimdLevel level);

}  // namespace Veltrane
