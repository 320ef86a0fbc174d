/*
 * Checks where a block store's slot memory comes from, with a separate store for each case: its
 * own allocation, a caller's buffer, and a size that cannot be allocated.
 */
#include "statevector/core_block_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "statevector/core_block.h"

using Veltrane::Complex;
using Veltrane::CoreBlock;
using Veltrane::CoreBlockStore;

namespace {

TEST(CoreBlockStoreTest, AlignmentCallerBufferAndFailedAllocation) {
  {
    CoreBlockStore store(5, 4, nullptr, false);
    ASSERT_TRUE(store.self_check(0));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(store.data) % 32, 0u);
    // Slots of 2^5 = 32 amplitudes put slot 3 at amplitude 96.
    EXPECT_EQ(store.request_block(3), store.data + 3 * 32);
    EXPECT_FALSE(store.external);
  }
  {
    std::vector<Complex> buffer(8, Complex(2, 3));
    {
      // Capture starts before the store exists because the constructor prints the allocation line.
      testing::internal::CaptureStdout();
      CoreBlockStore store(2, 2, buffer.data(), true);
      std::fflush(stdout);
      const std::string line = testing::internal::GetCapturedStdout();
      EXPECT_EQ(line.rfind("> Blockstore RAM alloc (", 0), 0u) << line;
      EXPECT_TRUE(store.external);
      EXPECT_EQ(store.request_block(1), buffer.data() + 4);
      CoreBlock blk(1, 2, &store, false, false);
      blk.set_value(0, Complex(7, 0));
    }
    // Block 1 wrote element 4 of the caller's array, which outlives the store.
    EXPECT_EQ(buffer[4], Complex(7, 0));
    // Binding the buffer leaves its contents alone, so slot 0 keeps the fill value.
    EXPECT_EQ(buffer[0], Complex(2, 3));
  }
  {
    // 2^40 slots of 2^30 amplitudes: the byte count does not fit in 64 bits.
    CoreBlockStore store(30, uint64_t(1) << 40, nullptr, false);
    // Started after construction, so the exact match below covers only what self_check prints.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(store.self_check(0));
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: NULL block_data at line 0\n");
    EXPECT_EQ(store.data, nullptr);
  }
}


}  // namespace
