#pragma once
// One side of a pair kernel. When the two blocks of a pair live on two ranks, each rank keeps one
// of them: it computes only that block's new amplitudes, from its own and a copy of the
// partner's, with the element formulas of the register's pair kernels (same matrix entries, same
// operations in the same order, the same pairs left untouched), so that what it keeps is bit for
// bit what the two-block kernel leaves in that block. The partner's copy is only read.
#include <cstdint>

#include "util/complex.h"

namespace Veltrane {

enum class HalfPairKind { hadamard, cnot, complex2x2, real2x2 };

struct HalfPair {
  HalfPairKind kind = HalfPairKind::hadamard;
  bool upper = false;  // the kept block is the upper one of the pair (its target bit is 1)
  // In-block condition: position i is processed when (i & cond) == (cond & ~anti).
  uint64_t cond = 0;
  uint64_t anti = 0;
  Complex complex_matrix[4];  // m00, m01, m10, m11
  double real_matrix[4] = {0, 0, 0, 0};
};

// Positions offset .. offset + count - 1 of the kept block: `mine` and `other` point at position
// `offset` of the kept block and of the partner's copy. count is a power of two and offset a
// multiple of it (the pieces of a block are aligned), which lets a condition be tested per run.
void apply_half_pair(const HalfPair& op, Complex* mine, const Complex* other, uint64_t offset, uint64_t count);

}  // namespace Veltrane
