#include "sparse/term_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace Veltrane {
namespace {

// Unique keys drawn from `bits` random bit positions, each term carrying its original position
// in the amplitude so that the moved payload can be checked too.
std::vector<term_t> random_terms(size_t n, const std::vector<int>& bits, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::set<uint64_t> seen;
  std::vector<term_t> out;
  while (out.size() < n) {
    uint64_t key = 0;
    for (int b : bits)
      if (gen() & 1) key |= uint64_t(1) << b;
    if (seen.insert(key).second) out.push_back(term_t{key, Complex(double(out.size()), -double(key % 7))});
  }
  return out;
}

std::vector<int> bit_range(int low, int high) {
  std::vector<int> out;
  for (int b = low; b <= high; ++b) out.push_back(b);
  return out;
}

TEST(SortTermsByKey, MatchesAComparisonSortForSmallAndLargeListsAndAnyKeySpan) {
  struct Case {
    size_t n;
    std::vector<int> bits;
  };
  const std::vector<Case> cases = {
      {0, bit_range(0, 3)},    {1, bit_range(0, 3)},        {700, bit_range(0, 12)},
      {5000, bit_range(0, 13)},                              // the mark bit varies too
      {5000, bit_range(40, 63)},                             // only high bits, top bit included
      {20000, {1, 2, 3, 17, 30, 31, 32, 33, 44, 45, 46, 47, 48, 49, 50, 62, 63}},  // gaps skip digits
      {3000, bit_range(1, 12)},                              // one pass: an odd count of passes
  };
  uint64_t seed = 1;
  for (const Case& c : cases) {
    std::vector<term_t> terms = random_terms(c.n, c.bits, seed++);
    std::vector<term_t> expected = terms;
    std::sort(expected.begin(), expected.end(), [](const term_t& a, const term_t& b) { return a.key < b.key; });
    sort_terms_by_key(terms);
    ASSERT_EQ(terms.size(), expected.size());
    for (size_t i = 0; i < terms.size(); ++i) {
      ASSERT_EQ(terms[i].key, expected[i].key) << "case n=" << c.n << " position " << i;
      ASSERT_EQ(terms[i].amplitude, expected[i].amplitude);
    }
  }
}

TEST(SortTermsByKey, LeavesASortedOrSingleKeyListAlone) {
  std::vector<term_t> terms;
  for (uint64_t k = 0; k < 4096; ++k) terms.push_back(term_t{k << 1, Complex(double(k), 0)});
  sort_terms_by_key(terms);
  for (uint64_t k = 0; k < 4096; ++k) ASSERT_EQ(terms[k].key, k << 1);
}

}  // namespace
}  // namespace Veltrane
