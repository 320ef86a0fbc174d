#pragma once
// Small arithmetic shared by the register's files: bit masks, flag references and the exact
// complex product the block kernels use.
#include <cstdint>
#include <cstring>

#include "util/bits.h"
#include "util/complex.h"

namespace Veltrane {
namespace register_helpers {

inline double radians(double degrees) { return degrees * 3.141592653589793 / 180.0; }

// The index of a single set bit.
inline unsigned bit_index(uint64_t single_bit) { return static_cast<unsigned>(__builtin_ctzll(single_bit)); }

inline int popcount(uint64_t m) { return __builtin_popcountll(m); }

// Exactly zero: both doubles are +0.0 (bit pattern zero), the test the block kernels use too.
inline bool is_zero(Complex a) {
  uint64_t w[2];
  const double parts[2] = {a.real(), a.imag()};
  std::memcpy(w, parts, sizeof w);
  return (w[0] | w[1]) == 0;
}

// (a + bi)(c + di) with the products formed exactly as the kernels form them.
inline Complex multiply(Complex x, Complex y) {
  const double a = x.real(), b = x.imag(), c = y.real(), d = y.imag();
  return Complex(a * c - b * d, a * d + b * c);
}

// Places the bits of j at the positions of mask (lowest bit of j at the lowest qubit of mask).
inline uint64_t deposit_bits(uint64_t j, uint64_t mask) {
  uint64_t out = 0;
  for (uint64_t m = mask; m != 0 && j != 0; m &= m - 1, j >>= 1)
    if (j & 1) out |= lowest_bit_mask(m);
  return out;
}

// Flag reference first + k, computed without signed overflow.
inline int64_t flag_offset(int64_t first, uint64_t k) {
  return static_cast<int64_t>(static_cast<uint64_t>(first) + k);
}

}  // namespace register_helpers
}  // namespace Veltrane
