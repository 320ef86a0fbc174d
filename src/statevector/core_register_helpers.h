#pragma once
// Small arithmetic shared by the register's files: bit masks, flag references, the exact
// complex product the block kernels use, and the size check of a reset.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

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

// qc.reset() of n qubits refused before anything is released, so that a mistaken request leaves
// the current register as it was: masks are 64-bit, and the register's byte count must not wrap
// (at most `limit` qubits).
inline void check_register_qubits(uint64_t n, uint64_t limit) {
  if (n >= 64) {
    throw std::runtime_error("Error: qc.reset() of " + std::to_string(n) +
                             " qubits: the state-vector simulator handles fewer than 64 qubits.");
  }
  if (n > limit) {
    throw std::runtime_error("Error: qc.reset() of " + std::to_string(n) + " qubits: a state vector of 2^" +
                             std::to_string(n) + " amplitudes cannot be addressed (at most " +
                             std::to_string(limit) + " qubits).");
  }
}

// The refusal of a register of n qubits that needs `gigabytes` beyond qc.reset()'s max_ram_size_gb.
inline std::string ram_limit_text(uint64_t n, double gigabytes, int64_t limit) {
  std::ostringstream text;
  text << "RAM size for " << n << " qubits requires " << gigabytes << " GB, "
       << "which exceeds qc.reset(max_ram_size_gb) limit of " << static_cast<uint64_t>(limit) << " GB.\n"
       << "To fix this, either increase max_ram_size_gb using qc.reset(), reduce the number of qubits,\n"
       << "or remove the >>state-vector-sim>>/>>qpu>> filter (possibly replace it with >>bit-sim>> if "
          "applicable)\n";
  return text.str();
}

// Flag reference first + k, computed without signed overflow.
inline int64_t flag_offset(int64_t first, uint64_t k) {
  return static_cast<int64_t>(static_cast<uint64_t>(first) + k);
}

}  // namespace register_helpers
}  // namespace Veltrane
