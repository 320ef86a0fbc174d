/*
 * Checks the flag references, the packed fetch, the conditional NAND, first-fit qubit reservation
 * and the parameter defaults on a bare QPU_Base. Each test builds its own machine, but steps
 * within a test depend on the flags or ranges left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include "machine/qpu_base.h"

using Veltrane::QPU_Base;

TEST(ReadFlags, ConstantsAndReferences) {
  QPU_Base q;
  EXPECT_EQ(q.get_read_flag(0), 0);
  EXPECT_EQ(q.get_read_flag(1), 1);
  EXPECT_EQ(q.get_read_flag(-1), 0);
  q.set_read_flag(1, 0);
  q.set_read_flag(0, 1);
  q.set_read_flag(-1, 1);
  // Writes to the constants must not even grow the storage.
  EXPECT_TRUE(q.read_flags.empty());
  EXPECT_EQ(q.get_read_flag(1), 1);

  q.set_read_flag(5, 1);
  EXPECT_EQ(q.get_read_flag(5), 1);
  EXPECT_EQ(q.get_read_flag(-5), 0);
  // 100000005 modulo the default 100000000 is 5, the flag set above.
  EXPECT_EQ(q.get_read_flag(100000005), 1);
  q.set_read_flag(-7, 1);
  EXPECT_EQ(q.get_read_flag(7), 0);
  EXPECT_EQ(q.get_read_flag(-7), 1);
  // Real flags 0 and 1 are distinct from the constants.
  q.set_read_flag(100000001, 0);
  EXPECT_EQ(q.get_read_flag(100000001), 0);
  EXPECT_EQ(q.get_read_flag(1), 1);
  // The most negative reference is a flag like any other, not an overflow.
  EXPECT_EQ(q.get_read_flag(INT64_MIN), 0);  // flag 54775808, in a word never grown
  // Writing 0 through the negative reference stores 1 and grows the word, so the next read is 0 as
  // the inverse of a set bit, not for lack of storage.
  q.set_read_flag(-54775808, 0);
  EXPECT_EQ(q.get_read_flag(INT64_MIN), 0);
  EXPECT_EQ(q.get_read_flag(54775808), 1);
}

TEST(ReadFlags, UnallocatedWordsNeverHold) {
  QPU_Base q;
  EXPECT_EQ(q.get_read_flag(-9), 0);
  EXPECT_FALSE(q.condition_holds(-9));
  EXPECT_TRUE(q.condition_holds(0));
  EXPECT_TRUE(q.condition_holds(1));
  EXPECT_FALSE(q.condition_holds(-1));
  // Setting flag 8 grows word 0, which flag 9 shares; flag 9 is now a stored 0, so its inverse
  // holds.
  q.set_read_flag(8, 1);
  EXPECT_TRUE(q.condition_holds(-9));
  EXPECT_FALSE(q.condition_holds(9));
  EXPECT_EQ(q.get_read_flag(-200), 0);  // word 3 was never grown
}

TEST(ReadFlags, FetchAndNand) {
  QPU_Base q;
  q.set_read_flag(10, 1);
  q.set_read_flag(11, 0);
  q.set_read_flag(12, 1);
  // Flags 10, 11 and 12 are 1, 0, 1, lowest bit first: 1 + 4 = 5.
  EXPECT_EQ(q.fetch_read_result(10, 3), 5u);
  EXPECT_EQ(q.fetch_read_result(10, 0), 0u);
  EXPECT_EQ(q.fetch_read_result(-10, 1), 0u);
  q.set_read_flag(63, 1);
  EXPECT_EQ(q.fetch_read_result(0, 200) >> 63, 1u);  // counts above 64 are cut, not undefined

  q.set_read_flag(20, 1);
  q.set_read_flag(21, 1);
  q.flag_nand(20, 21, 0, 22);
  EXPECT_EQ(q.get_read_flag(22), 0);
  // The NAND of two ones is 0, and storing 0 through -23 sets flag 23.
  q.flag_nand(20, 21, 0, -23);
  EXPECT_EQ(q.get_read_flag(23), 1);
  q.flag_nand(20, 11, -1, 24);  // condition never holds
  EXPECT_EQ(q.get_read_flag(24), 0);
  q.flag_nand(20, 11, 20, 24);
  EXPECT_EQ(q.get_read_flag(24), 1);
}

TEST(Qints, FirstFitReservation) {
  QPU_Base q;
  EXPECT_EQ(q.reserve_qubits(1), -2);
  q.num_qubits = 10;
  q.clear_all_qints();
  EXPECT_EQ(q.reserve_qubits(4), 0);
  EXPECT_EQ(q.reserve_qubits(4), 4);
  testing::internal::CaptureStdout();
  // Qubits 8 and 9 are still free, but a range must be contiguous and four do not fit.
  EXPECT_EQ(q.reserve_qubits(4), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: Attempted to allocate 4 qubits, but the QPU has none available.\n");
  q.release_qubits(0);
  EXPECT_EQ(q.reserve_qubits(3), 0);
  // Qubit 3 is free but 4 starts a range, so the search moves on to 8.
  EXPECT_EQ(q.reserve_qubits(2), 8);
  // Qubit 3 is the first free one, and asking for zero qubits leaves it unreserved.
  EXPECT_EQ(q.reserve_qubits(0), 3);
  EXPECT_EQ(q.qints[3], 0u);
  testing::internal::CaptureStdout();
  q.release_qubits(10);
  q.release_qubits(-1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: attempt to free a qint at 10 but there are only 10 qubits.\n"
            "Error: attempt to free a qint at -1 but there are only 10 qubits.\n");
  // The rejected releases left the range at 0 as it was.
  EXPECT_EQ(q.qints[0], 3u);
}

TEST(SimParams, Defaults) {
  QPU_Base q;
  const std::map<std::string, int64_t> expected{
      {"num_block_qubits", 0}, {"max_ram_size_gb", 0}, {"max_num_threads", 0}, {"randomized", 0},
      {"use_opencl", 0},       {"async", 1},           {"verbose", 0}};
  EXPECT_EQ(q.sim_params.by_key(), expected);
}
