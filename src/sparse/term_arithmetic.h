#pragma once
#include <cstdint>

#include "util/bits.h"
#include "util/complex.h"

// The amplitude arithmetic and key helpers that the sparse filter's gate kernels and its host
// calls share (sparse_state.cpp, sparse_state_access.cpp, op_filter_sparse.cpp).
namespace Veltrane {
namespace sparse_terms {

const char* const kNoMatchMessage = "qc.postselect() no non-zero terms match the desired value.";

constexpr double kPi = 3.141592653589793;
// The S gate and its inverse as the exact phase factors the kernels multiply by.
const Complex kS(6.123233995736766e-17, 1.0);
const Complex kSInverse(6.123233995736766e-17, -1.0);

// Products spelled out so that every amplitude is fixed to the bit, whatever the library does
// for infinities.
inline Complex mul(const Complex& a, const Complex& b) {
  return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}
inline Complex add(const Complex& a, const Complex& b) {
  return Complex(a.real() + b.real(), a.imag() + b.imag());
}
inline Complex scale(const Complex& a, double s) { return Complex(a.real() * s, a.imag() * s); }
inline double probability(const Complex& a) { return a.real() * a.real() + a.imag() * a.imag(); }

// A term takes part when each control qubit is 1, or 0 for those in N.
inline bool selected(uint64_t key, uint64_t C, uint64_t N) { return (~(key ^ N) & C) == 0; }

// Key bits at the positions of M, packed from the lowest position up.
inline uint64_t gather_bits(uint64_t key, uint64_t M) {
  uint64_t out = 0, bit = 1;
  for (uint64_t m = M; m != 0; m &= m - 1, bit <<= 1)
    if (key & lowest_bit_mask(m)) out |= bit;
  return out;
}

}  // namespace sparse_terms
}  // namespace Veltrane
