#pragma once
#include <cstdint>

namespace Veltrane {

// Bit helpers for qubit masks. The names say what comes back: a `_mask` is a one-bit mask, an
// `_index` a bit position. The index forms want a non-zero argument.

// The lowest set bit of m as a mask (0 when m is 0).
inline uint64_t lowest_bit_mask(uint64_t m) { return m & (0 - m); }

// The position of the lowest set bit of m (m != 0).
inline unsigned lowest_bit_index(uint64_t m) { return static_cast<unsigned>(__builtin_ctzll(m)); }

// The position of the highest set bit of m (m != 0).
inline unsigned highest_bit_index(uint64_t m) { return 63u - static_cast<unsigned>(__builtin_clzll(m)); }

// The highest set bit of m as a mask (0 when m is 0).
inline uint64_t highest_bit_mask(uint64_t m) { return m == 0 ? 0 : uint64_t(1) << highest_bit_index(m); }

// The bits of x at the positions set in mask, packed together from bit 0 up in their order.
inline uint64_t compress_bits(uint64_t x, uint64_t mask) {
  uint64_t out = 0;
  unsigned k = 0;
  for (uint64_t m = mask; m != 0; m &= m - 1, ++k)
    if (x & lowest_bit_mask(m)) out |= uint64_t(1) << k;
  return out;
}

}  // namespace Veltrane
