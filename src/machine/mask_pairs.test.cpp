/*
 * Checks the order and pairing of the work lists, the zero-mask cases, and that gather clears the
 * pending extensions while build_work_lists keeps them.
 */
#include "machine/mask_pairs.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Veltrane;

using List = std::vector<uint64_t>;

TEST(MaskPairs, RecordPairFirstThenPendingExtensions) {
  QPU_Base m;
  m.add_extension(0b100, 64, 0b1, 0b1, 128);
  m.add_extension(0, 0, 0b10, 0, 192);  // conditions only
  List t{99}, c{99}, n{99};               // whatever was there is replaced
  // The second extension has target mask 0 and adds nothing to t, yet its negated mask 0 still
  // gives n the pair (0, 192).
  build_work_lists(m, 0b11, 0, 0b1000, 0b1000, 0, t, c, n);
  EXPECT_EQ(t, (List{0b11, 0, 0b100, 64}));
  EXPECT_EQ(c, (List{0b1000, 0, 0b1, 128, 0b10, 192}));
  EXPECT_EQ(n, (List{0b1000, 0, 0b1, 128, 0, 192}));
  EXPECT_TRUE(m.has_extensions());  // left for the caller to clear once the record succeeded
}

TEST(MaskPairs, ZeroMasksAddNoPairAndGatherConsumesTheExtensions) {
  QPU_Base m;
  List t, c, n;
  // Offsets 5 and 9 and negated mask 7 leave no trace.
  build_work_lists(m, 0, 5, 0, 7, 9, t, c, n);
  EXPECT_TRUE(t.empty() && c.empty() && n.empty());
  m.add_extension(0b1, 64, 0, 0, 0);
  gather(m, 0, 0, 0b10, 0, 64, t, c, n);
  EXPECT_EQ(t, (List{0b1, 64}));
  EXPECT_EQ(c, (List{0b10, 64}));
  EXPECT_EQ(n, (List{0, 64}));
  EXPECT_FALSE(m.has_extensions());
}
