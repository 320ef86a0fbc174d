#pragma once
// The qubit lists of the Clifford filter's files: flat (mask, offset) pairs, visited, counted and
// cut to the register, and the refusal every handler throws.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/bits.h"

namespace Veltrane {
namespace clifford_qubits {

[[noreturn]] inline void refuse(const std::string& text) { throw std::runtime_error(text); }

inline uint64_t popcount(uint64_t v) { return static_cast<uint64_t>(__builtin_popcountll(v)); }

// Calls f(qubit) for every qubit of a flat (mask, offset) list, pair by pair, low bits first.
template <typename F>
void for_each_qubit(const std::vector<uint64_t>& pairs, F&& f) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const uint64_t offset = pairs[i + 1];
    for (uint64_t m = pairs[i]; m; m &= m - 1) f(offset + lowest_bit_index(m));
  }
}

inline uint64_t count_qubits(const std::vector<uint64_t>& pairs) {
  uint64_t count = 0;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) count += popcount(pairs[i]);
  return count;
}

// The first two qubits of a list in visiting order (unset when absent).
inline void first_two_qubits(const std::vector<uint64_t>& pairs, uint64_t& first, uint64_t& second) {
  int found = 0;
  for_each_qubit(pairs, [&](uint64_t q) {
    if (found == 0) first = q;
    if (found == 1) second = q;
    ++found;
  });
}

// The bits j of a pair at this offset whose qubit offset + j lies in a register of n (offset + j
// may not fit in 64 bits, so it is never formed).
inline uint64_t register_bits(uint64_t offset, uint64_t n) {
  if (offset >= n) return 0;
  return n - offset >= 64 ? ~uint64_t(0) : (uint64_t(1) << (n - offset)) - 1;
}

// Cuts a (mask, offset) list to the qubits of a register of n: a qubit beyond it reads as 0, and a
// gate on it does nothing. The tableau trusts its callers, so no other qubit may reach it.
inline void cut_to_register(std::vector<uint64_t>& pairs, uint64_t n) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) pairs[i] &= register_bits(pairs[i + 1], n);
}

// Calls f(qubit, true) for every qubit of a flat list that lies in a register of n, and f(0, false)
// for every one beyond it, in visiting order.
template <typename F>
void for_each_named_qubit(const std::vector<uint64_t>& pairs, uint64_t n, F&& f) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const uint64_t offset = pairs[i + 1], inside = register_bits(offset, n);
    for (uint64_t m = pairs[i]; m; m &= m - 1) {
      const uint64_t j = lowest_bit_index(m);
      if ((inside >> j) & 1)
        f(offset + j, true);
      else
        f(uint64_t(0), false);
    }
  }
}

inline bool all_in_register(const std::vector<uint64_t>& pairs, uint64_t n) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2)
    if ((pairs[i] & ~register_bits(pairs[i + 1], n)) != 0) return false;
  return true;
}

}  // namespace clifford_qubits
}  // namespace Veltrane
