/*
 * Pins the record's layout in 64-bit words and the conversion of angles to scope identifiers, with
 * fractional, negative and very large angles.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "stream/qpu_op.h"

using namespace Veltrane;

TEST(StreamRules, RecordLayout) {
  QPUOp r{};
  r.opcode = OP_qc_s;
  r.target_mask = 8;
  r.condition_mask = 1;
  const uint64_t* words = reinterpret_cast<const uint64_t*>(&r);
  EXPECT_EQ(words[0], 0x5461726E00000807ull);
  EXPECT_EQ(words[1], 8u);
  EXPECT_EQ(words[2], 1u);
  for (int i = 3; i < 11; ++i) EXPECT_EQ(words[i], 0u);
}

TEST(StreamRules, ScopeIdentifierConversion) {
  EXPECT_EQ(scope_id_from_angle(7.9), 7u);
  EXPECT_EQ(scope_id_from_angle(-1.0), UINT64_MAX);
  EXPECT_EQ(scope_id_from_angle(-2.5), UINT64_MAX - 1);
  EXPECT_EQ(scope_id_from_angle(9223372036854775808.0), 1ull << 63);
  // Doubles from 2^63 up to 2^64 lie 2048 apart, so this is the next one after 2^63.
  EXPECT_EQ(scope_id_from_angle(9223372036854777856.0), (1ull << 63) + 2048);
}
