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

TEST(QPUMeasurement, SampledIndexAlwaysHasProbability) {
  // Draws close to the total probability must never land on an empty amplitude, whatever the
  // rounding of the per-block sums.
  QPU q(nullptr);
  setup(q, 6, 2, false);
  scramble(q, 3);
  q.set_zero_mask(0b100001);  // leaves many all-zero positions, also at the ends of blocks
  q.normalize();
  for (uint32_t seed = 0; seed < 300; ++seed) {
    set_random_seed(seed);
    const uint64_t i = q.get_random_term_index();
    const Complex a = q.get_value(i);
    EXPECT_TRUE(a.real() != 0.0 || a.imag() != 0.0) << "index " << i;
  }
}

TEST(QPUMeasurement, ReadAndPpmOutcomesFollowTheDraw) {
  // Probability 1/4 on indices 1, 6, 9 and 14 (one per block of four): a draw r picks the first
  // of them whose cumulative probability reaches r. A Pauli measurement reports -1 (outcome 1)
  // exactly when the probability of +1 does not exceed its draw.
  const uint64_t picked[4] = {1, 6, 9, 14};
  for (const Geometry& g : kGeometries) {
    QPU q(nullptr);
    setup(q, 4, g.block_qubits, g.workers);
    std::vector<Complex> start(16);
    for (uint64_t i : picked) start[i] = Complex(0.0, 0.5);
    for (uint32_t seed = 0; seed < 64; ++seed) {
      q.push_state_sv(start.data(), 0, start.size());
      set_random_seed(seed);
      const double r = random_zero_to_one();
      uint64_t expected = 0;
      while (r > 0.25 * double(expected + 1)) ++expected;
      set_random_seed(seed);
      EXPECT_EQ(q.read(0b1111, 0, 0), picked[expected]) << "seed " << seed;

      q.push_state_sv(start.data(), 0, start.size());
      const double p = q.pps(0, 0b0100);  // +1 on indices 1 and 9
      set_random_seed(seed);
      const bool minus = p <= random_zero_to_one();
      set_random_seed(seed);
      EXPECT_EQ(q.ppm(1, 0, 0b0100, 0, 0), minus) << "seed " << seed;
      EXPECT_NEAR(q.pps(0, 0b0100), minus ? 0.0 : 1.0, 1e-15);
    }
  }
}

TEST(QPUStateAccess, PushingZerosFlagsEveryBlockZeroAndReadsWithoutFlagStoreNothing) {
  QPU q(nullptr);
  setup(q, 5, 2, true);
  q.hadamard(0b11111, 0, 0, 0);
  q.read(0b10101, 0, 0);  // result flag 0: nothing is stored
  EXPECT_TRUE(q.read_flags.empty());
  const std::vector<Complex> zeros(32);
  q.push_state_sv(zeros.data(), 0, zeros.size());
  for (auto& block : q.blocks) EXPECT_TRUE(block->all_zero);
  EXPECT_EQ(q.peek_total_probability(), 0.0);
}

TEST(QPUStateAccess, EveryOperationRefusesToRunWithoutARegisterOrPastIt) {
  QPU q(nullptr);
  setup(q, 4, 2, true);
  q.sim_params.max_ram_size_gb = 1;
  EXPECT_THROW(q.reset(27, nullptr), std::runtime_error);  // releases the old register first
  EXPECT_THROW(q.set_zero(), std::runtime_error);
  EXPECT_THROW(q.collapse(1, 0), std::runtime_error);
  EXPECT_THROW(q.get_random_term_index(), std::runtime_error);
  EXPECT_THROW(q.get_value(0), std::runtime_error);
  EXPECT_THROW(q.scale_probability(2.0), std::runtime_error);
  EXPECT_THROW(q.hadamard(1, 0, 0, 0), std::runtime_error);
  ASSERT_TRUE(q.reset(4, nullptr));
  EXPECT_THROW(q.get_value(16), std::runtime_error);
  EXPECT_THROW(q.set_value(16, Complex(1.0, 0.0)), std::runtime_error);
  EXPECT_EQ(q.get_value(0), Complex(1.0, 0.0));
}
