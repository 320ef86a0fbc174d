/*
 * Checks the mask and index helpers at bit 0, bit 63 and on 0b101100; only the mask forms are
 * called with zero, since the index forms need a set bit.
 */
#include "util/bits.h"

#include <gtest/gtest.h>

using namespace Veltrane;

TEST(Bits, MaskAndIndexForms) {
  EXPECT_EQ(lowest_bit_mask(0), 0u);
  EXPECT_EQ(lowest_bit_mask(0b101100), 0b100u);
  EXPECT_EQ(lowest_bit_mask(1ull << 63), 1ull << 63);
  EXPECT_EQ(lowest_bit_index(0b101100), 2u);
  EXPECT_EQ(lowest_bit_index(1ull << 63), 63u);
  EXPECT_EQ(highest_bit_index(0b101100), 5u);
  EXPECT_EQ(highest_bit_index(1), 0u);
  EXPECT_EQ(highest_bit_index(~0ull), 63u);
  EXPECT_EQ(highest_bit_mask(0), 0u);
  EXPECT_EQ(highest_bit_mask(0b101100), 0b100000u);
}
