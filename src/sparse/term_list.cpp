#include "sparse/term_list.h"

#include <algorithm>
#include <array>
#include <new>

#include "sparse/memory_probe.h"

namespace Veltrane {

namespace {

constexpr int kDigitBits = 11;
constexpr size_t kBuckets = size_t(1) << kDigitBits;
// Below this a comparison sort is as fast and needs no scratch list.
constexpr size_t kRadixMinimum = 1024;

bool by_key(const term_t& a, const term_t& b) { return a.key < b.key; }

}  // namespace

void sort_terms_by_key(std::vector<term_t>& terms) {
  const size_t n = terms.size();
  // Gates on the qubit of the previous pairing step leave the marked list already in order.
  if (std::is_sorted(terms.begin(), terms.end(), by_key)) return;
  if (n < kRadixMinimum) {
    std::sort(terms.begin(), terms.end(), by_key);
    return;
  }
  uint64_t any = 0, all = ~uint64_t(0);
  for (const term_t& t : terms) {
    any |= t.key;
    all &= t.key;
  }
  const uint64_t varying = any ^ all;  // only these bits decide the order
  if (varying == 0) return;

  std::vector<term_t> scratch;
  if (!memory_can_hold(static_cast<uint64_t>(n) * sizeof(term_t))) {
    std::sort(terms.begin(), terms.end(), by_key);
    return;
  }
  try {
    scratch.resize(n);
  } catch (const std::bad_alloc&) {
    std::sort(terms.begin(), terms.end(), by_key);
    return;
  }

  // Least significant digit first; each pass is stable, so the last one leaves the keys sorted.
  const int low = __builtin_ctzll(varying), high = 63 - __builtin_clzll(varying);
  term_t* src = terms.data();
  term_t* dst = scratch.data();
  std::array<size_t, kBuckets> start;
  for (int shift = low; shift <= high; shift += kDigitBits) {
    const uint64_t digit_mask = (kBuckets - 1);
    if (((varying >> shift) & digit_mask) == 0) continue;
    start.fill(0);
    for (size_t i = 0; i < n; ++i) ++start[(src[i].key >> shift) & digit_mask];
    size_t sum = 0;
    for (size_t& s : start) {
      const size_t c = s;
      s = sum;
      sum += c;
    }
    for (size_t i = 0; i < n; ++i) dst[start[(src[i].key >> shift) & digit_mask]++] = src[i];
    std::swap(src, dst);
  }
  // After an odd number of passes the sorted terms are in the scratch list: copy them back when
  // the list has room reserved for growth, else keep the scratch buffer.
  if (src != terms.data()) {
    if (terms.capacity() > scratch.capacity())
      std::copy(scratch.begin(), scratch.end(), terms.begin());
    else
      terms.swap(scratch);
  }
}

}  // namespace Veltrane
