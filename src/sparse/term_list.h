#pragma once
#include <cstdint>
#include <vector>

#include "util/complex.h"

namespace Veltrane {

// One basis state the sparse machine has reached. The key is the basis index shifted left by one
// bit; bit 0 is a scratch mark that only the pairing kernel sets, and it is 0 between records.
struct term_t {
  uint64_t key;
  Complex amplitude;
};
static_assert(sizeof(term_t) == 24, "a term is 8 bytes of key and 16 of amplitude");

// Sorts the terms ascending by key (keys are unique, so the order is fully determined). Large
// lists go through a radix sort over the key bits that differ, with a scratch list of the same
// size; when memory cannot hold that, an in-place comparison sort does the work.
void sort_terms_by_key(std::vector<term_t>& terms);

}  // namespace Veltrane
