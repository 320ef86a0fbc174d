/*
 * Checks what a reset leaves behind: the split into blocks, the worker setting, the reuse of
 * storage and the text printed in verbose mode. The first test takes one register through a chain
 * of resets, so each step depends on the state the step before it left.
 */
#include "statevector/core_register.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "statevector/core_block.h"
#include "statevector/core_register_test_helpers.h"
#include "util/random.h"

using Veltrane::Complex;
using Veltrane::QPU;
using namespace Veltrane::register_testing;

TEST(QPUReset, GeometryThreadsAndReuse) {
  QPU q(nullptr);
  setup(q, 6, 4, true);
  EXPECT_EQ(q.num_blocks, 4u);
  EXPECT_EQ(q.block_terms, 16u);
  EXPECT_TRUE(q.threaded);
  // Six qubits in blocks of 2^4 amplitudes leave qubits 4 and 5 to number the 4 blocks, hence bits
  // 4 and 5.
  EXPECT_EQ(q.block_select_mask, 0b110000u);
  for (auto& block : q.blocks) EXPECT_TRUE(block->threaded);
  // The same request keeps the allocation; another width replaces it.
  const auto* store = q.store.get();
  // The gate moves the state away from |0>, so the amplitude check below shows that reused storage
  // is set back.
  q.hadamard(1, 0, 0, 0);
  ASSERT_TRUE(q.reset(6, nullptr));
  EXPECT_EQ(q.store.get(), store);
  EXPECT_EQ(amplitudes(q)[0], Complex(1.0, 0.0));
  ASSERT_TRUE(q.reset(7, nullptr));
  EXPECT_EQ(q.num_blocks, 8u);

  QPU single(nullptr);
  setup(single, 10, 0, true);  // automatic: a small register is one block without a worker
  EXPECT_EQ(single.num_blocks, 1u);
  EXPECT_FALSE(single.threaded);
}

TEST(QPUReset, VerboseLinesOfARequestedGeometry) {
  QPU q(nullptr);
  q.sim_params.num_block_qubits = 5;
  q.sim_params.max_num_threads = 3;
  q.sim_params.verbose = 1;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(q.reset(6, nullptr));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Setting thread count...\n"
                     "    User requested num_qubits: 6\n"
                     "    User requested num_block_qubits: 5\n"
                     "     (ignoring max_num_threads in favor of num_block_qubits)\n"
                     "    ...setting num_threads to 4\n"
                     "Allocating quantum register (qubits: 6, blocks: 2, terms: 64, total size: "),
            std::string::npos)
      << out;
}
