#include "util/shot_table.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>   // x86-64's baseline: no run-time choice needed
#endif

namespace Veltrane {

namespace {

// Eight bytes as one byte of bits (a byte not 0 is a 1), the first byte's as bit 0: each byte's
// bits are ORed into its lowest bit (the shifts' spill into a lower byte lands above that bit),
// then the multiplier moves the eight bits, 8 apart, to bits 56-63 without two terms meeting.
inline uint64_t gather_eight(const uint8_t* bytes) {
  uint64_t x;
  std::memcpy(&x, bytes, sizeof x);
  if constexpr (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) x = __builtin_bswap64(x);
  x |= x >> 4;
  x |= x >> 2;
  x |= x >> 1;
  return ((x & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56;
}

// Mixes a row's words for the table; any fixed mix works, this one spreads low bits well.
inline uint64_t row_hash(const uint64_t* words, uint64_t count) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (uint64_t w = 0; w < count; ++w) {
    h ^= words[w];
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return h;
}

inline bool same_row(const uint64_t* a, const uint64_t* b, uint64_t count) {
  for (uint64_t w = 0; w < count; ++w)
    if (a[w] != b[w]) return false;
  return true;
}

// Whether row a sorts before row b, column 0 first: the first column where they differ decides.
inline bool row_before(const uint64_t* a, const uint64_t* b, uint64_t count) {
  for (uint64_t w = 0; w < count; ++w) {
    if (a[w] != b[w]) {
      const uint64_t differ = a[w] ^ b[w];
      return (b[w] & differ & (0 - differ)) != 0;   // b holds the 1 at the lowest differing column
    }
  }
  return false;
}

}  // namespace

void pack_shot(const uint8_t* row, uint64_t columns, uint64_t* words) {
  const uint64_t count = shot_words(columns);
  std::fill(words, words + count, uint64_t(0));
  uint64_t c = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: the bytes equal to zero as a mask, whose complement is the bits. A
  // group starts at a multiple of 16, so it never straddles two words.
  const __m128i zero = _mm_setzero_si128();
  for (; c + 16 <= columns; c += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
    const uint64_t ones = ~static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))) & 0xFFFFu;
    words[c / 64] |= ones << (c % 64);
  }
#endif
  for (; c + 8 <= columns; c += 8) words[c / 64] |= gather_eight(row + c) << (c % 64);
  for (; c < columns; ++c) words[c / 64] |= uint64_t(row[c] != 0) << (c % 64);
}

ShotTable tally_shots(const uint8_t* bits, uint64_t shots, uint64_t columns) {
  ShotTable table;
  const uint64_t words = shot_words(columns);
  table.words = words;
  if (shots == 0) return table;
  // Open addressing over the distinct rows' numbers; at most half full.
  uint64_t size = 16;
  while (size < 2 * shots) size *= 2;
  std::vector<uint32_t> slots(size, UINT32_MAX);
  std::vector<uint64_t> row(words ? words : 1);
  std::vector<uint64_t> distinct;
  std::vector<uint64_t> counts;
  for (uint64_t s = 0; s < shots; ++s) {
    pack_shot(bits + s * columns, columns, row.data());
    uint64_t at = row_hash(row.data(), words) & (size - 1);
    for (;;) {
      const uint32_t id = slots[at];
      if (id == UINT32_MAX) {
        slots[at] = static_cast<uint32_t>(counts.size());
        distinct.insert(distinct.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(words));
        counts.push_back(1);
        break;
      }
      if (same_row(row.data(), &distinct[id * words], words)) {
        ++counts[id];
        break;
      }
      at = (at + 1) & (size - 1);
    }
  }
  std::vector<uint64_t> order(counts.size());
  std::iota(order.begin(), order.end(), uint64_t(0));
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return row_before(&distinct[a * words], &distinct[b * words], words);
  });
  table.rows.resize(distinct.size());
  table.counts.resize(counts.size());
  for (uint64_t k = 0; k < order.size(); ++k) {
    std::copy_n(&distinct[order[k] * words], words, &table.rows[k * words]);
    table.counts[k] = counts[order[k]];
  }
  return table;
}

uint64_t shot_hex(const uint64_t* words, uint64_t columns, char* out) {
  static const char digits[] = "0123456789abcdef";
  char* at = out;
  *at++ = '0';
  *at++ = 'x';
  uint64_t d = (columns + 3) / 4;
  while (d > 0 && ((words[(d - 1) / 16] >> (4 * ((d - 1) % 16))) & 15u) == 0) --d;   // leading zeros
  if (d == 0) *at++ = '0';
  for (; d-- > 0;) *at++ = digits[(words[d / 16] >> (4 * (d % 16))) & 15u];
  return static_cast<uint64_t>(at - out);
}

std::string shot_hex(const uint64_t* words, uint64_t columns) {
  std::string text(shot_hex_size(columns), '\0');
  text.resize(shot_hex(words, columns, text.data()));
  return text;
}

}  // namespace Veltrane
