/*
 * Checks the tallied rows, counts and hexadecimal text against a slow model that works on strings
 * of '0' and '1'. Random byte matrices are counted once by a std::map keyed by row text and once
 * by tally_shots; the two results are then walked in step, so a wrong order fails just as a wrong
 * count does. Fixed cases cover no shots and rows without a set bit.
 */
#include "util/shot_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using namespace Veltrane;

namespace {

// A row as text, column 0 first: std::string's order is the order the table promises.
std::string row_text(const uint8_t* row, uint64_t columns) {
  std::string text;
  for (uint64_t c = 0; c < columns; ++c) text += row[c] != 0 ? '1' : '0';
  return text;
}

std::string hex_of_text(const std::string& text) {
  // The row as a number, column columns-1 most significant, in hexadecimal without leading zeros.
  std::string digits;
  // Four columns make one digit, put in front of the earlier ones because later columns weigh
  // more: "01001" gives 2, then 1, hence "0x12".
  for (uint64_t start = 0; start < text.size(); start += 4) {
    unsigned nibble = 0;
    for (uint64_t c = start; c < std::min<uint64_t>(start + 4, text.size()); ++c) nibble |= unsigned(text[c] - '0') << (c - start);
    digits.insert(digits.begin(), "0123456789abcdef"[nibble]);
  }
  const auto first = digits.find_first_not_of('0');
  return "0x" + (first == std::string::npos ? std::string("0") : digits.substr(first));
}

}  // namespace

TEST(ShotTable, CountsSortsAndWritesRowsAsTheirTextsDo) {
  std::mt19937_64 rng(7);
  // The widths lie on and beside byte and word boundaries; 130 and 147 need a third word that is
  // only partly filled.
  for (uint64_t columns : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 130u, 147u}) {
    for (double p : {0.0, 0.02, 0.5}) {
      const uint64_t shots = 3000;
      std::vector<uint8_t> bits(shots * columns);
      std::bernoulli_distribution one(p);
      // any byte but 0 is a 1, as np.packbits reads them; the high bits catch a byte leaking into
      // its neighbour
      for (auto& b : bits) b = static_cast<uint8_t>(one(rng) ? (rng() % 2 ? 1 : 0x80 >> (rng() % 8)) : 0);
      std::map<std::string, uint64_t> expected;
      for (uint64_t s = 0; s < shots; ++s) ++expected[row_text(&bits[s * columns], columns)];
      const ShotTable table = tally_shots(bits.data(), shots, columns);
      ASSERT_EQ(table.words, shot_words(columns));
      ASSERT_EQ(table.counts.size(), expected.size()) << columns << " " << p;
      uint64_t k = 0;
      for (const auto& [text, count] : expected) {
        const uint64_t* row = &table.rows[k * table.words];
        std::vector<uint8_t> unpacked(columns);
        for (uint64_t c = 0; c < columns; ++c) unpacked[c] = (row[c / 64] >> (c % 64)) & 1;
        EXPECT_EQ(row_text(unpacked.data(), columns), text);
        EXPECT_EQ(table.counts[k], count);
        EXPECT_EQ(shot_hex(row, columns), hex_of_text(text));
        ++k;
      }
    }
  }
}

TEST(ShotTable, EmptyAndAllZeroRows) {
  EXPECT_TRUE(tally_shots(nullptr, 0, 100).counts.empty());
  const std::vector<uint8_t> zeros(5 * 70, 0);
  const ShotTable table = tally_shots(zeros.data(), 5, 70);
  ASSERT_EQ(table.counts, std::vector<uint64_t>{5});
  EXPECT_EQ(shot_hex(table.rows.data(), 70), "0x0");
  // Column 69 is bit 5 of word 1, and 69 = 4 * 17 + 1, so the text is a 2 followed by 17 zeros.
  const uint64_t top[2] = {0, uint64_t(1) << 5};   // column 69 alone
  EXPECT_EQ(shot_hex(top, 70), "0x200000000000000000");
}
