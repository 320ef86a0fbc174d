#include "sparse/term_list.h"

#include <algorithm>
#include <memory>
#include <new>

#include "util/memory_probe.h"

namespace Veltrane {

namespace {

constexpr int kMaxDigitBits = 11;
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
  const uint64_t varying = any ^ all;  // only these bits decide the order (not 0: the list is unsorted)

  // Scratch space without initialisation: every element is written before it is read.
  std::unique_ptr<term_t[]> scratch;
  if (memory_can_hold(static_cast<uint64_t>(n) * sizeof(term_t))) scratch.reset(new (std::nothrow) term_t[n]);
  if (!scratch) {
    std::sort(terms.begin(), terms.end(), by_key);
    return;
  }

  // Least significant digit first over the span of varying bits. An even number of equal digits
  // makes the last pass land in the list itself.
  const int low = __builtin_ctzll(varying), span = 64 - __builtin_clzll(varying) - low;
  int passes = (span + kMaxDigitBits - 1) / kMaxDigitBits;
  passes += passes & 1;
  const int digit_bits = (span + passes - 1) / passes;
  const uint64_t digit_mask = (uint64_t(1) << digit_bits) - 1;
  const size_t buckets = size_t(1) << digit_bits;

  // All histograms in one read of the list.
  std::vector<size_t> start(buckets * static_cast<size_t>(passes), 0);
  for (const term_t& t : terms)
    for (int p = 0; p < passes; ++p) ++start[p * buckets + ((t.key >> (low + p * digit_bits)) & digit_mask)];
  for (int p = 0; p < passes; ++p) {
    size_t sum = 0;
    for (size_t b = 0; b < buckets; ++b) {
      const size_t c = start[p * buckets + b];
      start[p * buckets + b] = sum;
      sum += c;
    }
  }
  term_t* src = terms.data();
  term_t* dst = scratch.get();
  for (int p = 0; p < passes; ++p) {
    size_t* next = &start[p * buckets];
    const int shift = low + p * digit_bits;
    for (size_t i = 0; i < n; ++i) dst[next[(src[i].key >> shift) & digit_mask]++] = src[i];
    std::swap(src, dst);
  }
}

}  // namespace Veltrane
