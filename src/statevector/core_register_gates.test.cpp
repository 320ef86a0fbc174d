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

TEST(QPUGates, SwapOfKnownQubitsExchangesTheirKnownBits) {
  QPU q(0, nullptr);
  setup(q, 3, 0, false);
  q.read(0b001, 0, 0);
  EXPECT_EQ(q.known_classical_mask, 0b001u);
  q.cswap(0b011, 0, 0, 0);
  EXPECT_EQ(q.known_classical_mask, 0b010u);
  q.cswap(0b110, 0b001, 0, 0);  // with a control the pair becomes unknown
  EXPECT_EQ(q.known_classical_mask, 0u);
}

TEST(QPUGates, XOnABlockSelectingQubitSwapsSlotsExceptInACallersBuffer) {
  // Blocks of four: qubit 4 selects between blocks k and k + 4.
  QPU q(0, nullptr);
  setup(q, 6, 2, true);
  q.hadamard(0b1, 0, 0, 0);
  q.op_not(1 << 4, 0, 0, 0);
  EXPECT_EQ(q.blocks[0]->slot, 4u);
  EXPECT_EQ(q.blocks[4]->slot, 0u);
  EXPECT_TRUE(q.blocks[0]->all_zero);
  EXPECT_FALSE(q.blocks[4]->all_zero);
  // A controlled X whose controls all select blocks swaps only the qualifying pairs.
  q.cnot(1 << 5, 1 << 4, 0, 0);
  EXPECT_EQ(q.blocks[4]->slot, 12u);
  EXPECT_EQ(q.blocks[12]->slot, 0u);
  EXPECT_EQ(q.blocks[0]->slot, 4u);
  const auto got = amplitudes(q);
  EXPECT_EQ(got[48], Complex(0.7071067811865475, 0.0));
  EXPECT_EQ(got[49], Complex(0.7071067811865475, 0.0));

  // The caller's buffer must keep the state in index order: the amplitudes move instead.
  std::vector<Complex> buffer(64);
  buffer[1] = Complex(1.0, 0.0);
  ASSERT_TRUE(q.reset(6, buffer.data()));
  q.op_not(1 << 4, 0, 0, 0);
  q.cnot(1 << 5, 1 << 4, 0, 0);
  for (uint64_t k = 0; k < q.num_blocks; ++k) EXPECT_EQ(q.blocks[k]->slot, k);
  EXPECT_EQ(buffer[49], Complex(1.0, 0.0));
  EXPECT_EQ(buffer[1], Complex(0.0, 0.0));
  q.reset(3, nullptr);  // let go of the buffer before it goes out of scope
}
