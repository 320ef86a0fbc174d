#include "statevector/core_register.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "statevector/core_block.h"
#include "util/random.h"

using Veltrane::Complex;
using Veltrane::QPU;

namespace {

// A machine of n qubits with the given block qubit count (0: automatic) and threading.
void setup(QPU& q, uint64_t n, int64_t block_qubits, bool workers) {
  q.sim_params["num_block_qubits"] = block_qubits;
  q.sim_params["async"] = workers ? 1 : 0;
  ASSERT_TRUE(q.reset(n, nullptr));
}

std::vector<Complex> amplitudes(QPU& q) {
  std::vector<Complex> out(q.total_terms);
  q.pull_state_sv(out.data(), out.size());
  return out;
}

// Every amplitude nonzero, with varied magnitudes and phases.
void scramble(QPU& q, uint32_t seed) {
  set_random_seed(seed);
  for (uint64_t t = 0; t < q.num_qubits; ++t) {
    q.ry(20.0 + 140.0 * random_zero_to_one(), uint64_t(1) << t, 0, 0, 0);
    q.rz(20.0 + 140.0 * random_zero_to_one(), uint64_t(1) << t, 0, 0, 0);
  }
}

void expect_near(const std::vector<Complex>& a, const std::vector<Complex>& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i].real(), b[i].real(), tol) << "amplitude " << i;
    EXPECT_NEAR(a[i].imag(), b[i].imag(), tol) << "amplitude " << i;
  }
}

struct Geometry {
  int64_t block_qubits;
  bool workers;
};
const Geometry kGeometries[] = {{0, false}, {2, true}, {3, false}};

}  // namespace

TEST(QPUReset, GeometryThreadsAndReuse) {
  QPU q(0, nullptr);
  setup(q, 6, 4, true);
  EXPECT_EQ(q.num_blocks, 4u);
  EXPECT_EQ(q.block_terms, 16u);
  EXPECT_TRUE(q.threaded);
  EXPECT_EQ(q.block_select_mask, 0b110000u);
  for (auto& block : q.blocks) EXPECT_TRUE(block->threaded);
  // The same request keeps the allocation; another width replaces it.
  const auto* store = q.store.get();
  q.hadamard(1, 0, 0, 0);
  ASSERT_TRUE(q.reset(6, nullptr));
  EXPECT_EQ(q.store.get(), store);
  EXPECT_EQ(amplitudes(q)[0], Complex(1.0, 0.0));
  ASSERT_TRUE(q.reset(7, nullptr));
  EXPECT_EQ(q.num_blocks, 8u);

  QPU single(0, nullptr);
  setup(single, 10, 0, true);  // automatic: a small register is one block without a worker
  EXPECT_EQ(single.num_blocks, 1u);
  EXPECT_FALSE(single.threaded);
}

TEST(QPUReset, VerboseLinesOfARequestedGeometry) {
  QPU q(0, nullptr);
  q.sim_params["num_block_qubits"] = 5;
  q.sim_params["max_num_threads"] = 3;
  q.sim_params["verbose"] = 1;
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

TEST(QPUUtilities, PprAsGatesEqualsPpr) {
  for (const Geometry& g : kGeometries) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      QPU a(0, nullptr), b(0, nullptr);
      setup(a, 5, g.block_qubits, g.workers);
      setup(b, 5, g.block_qubits, g.workers);
      scramble(a, seed);
      scramble(b, seed);
      set_random_seed(seed * 7);
      const uint64_t x = random_int_inclusive(0, 31), z = random_int_inclusive(x == 0 ? 1 : 0, 31);
      const double angle = 360.0 * random_plus_minus();
      a.ppr(angle, x, z, 0, 0, 0);
      b.ppr_as_gates(angle, x, z, 0);
      expect_near(amplitudes(a), amplitudes(b), 1e-12);
    }
  }
}

TEST(QPUUtilities, PpmAsGatesProjectsOntoTheReportedEigenspace) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    QPU q(0, nullptr);
    setup(q, 4, 2, true);
    scramble(q, seed);
    const uint64_t x = 0b0101, z = 0b0110;  // X0 Y2 Z1
    const int sign = seed % 2 ? 1 : -1;
    const bool reported = q.ppm_as_gates(sign, x, z, 0);
    const bool measured = sign == -1 ? !reported : reported;
    EXPECT_NEAR(q.pps(x, z), measured ? 0.0 : 1.0, 1e-12);
    EXPECT_NEAR(q.peek_total_probability(), 1.0, 1e-12);
  }
}

TEST(QPUUtilities, QftOfBasisStatesWithoutTheFinalReversal) {
  const uint64_t n = 4, terms = 16;
  auto reversed = [&](uint64_t v) {
    uint64_t r = 0;
    for (uint64_t k = 0; k < n; ++k) r |= ((v >> k) & 1) << (n - 1 - k);
    return r;
  };
  for (uint64_t x = 0; x < terms; ++x) {
    QPU q(0, nullptr);
    setup(q, n, 2, true);
    q.write(x, terms - 1, 0, 0);
    EXPECT_EQ(q.QFT(terms - 1, false, false, false), 0u);
    const auto got = amplitudes(q);
    for (uint64_t y = 0; y < terms; ++y) {
      const double angle = 2.0 * 3.141592653589793 * double(reversed(x) * y) / double(terms);
      EXPECT_NEAR(got[y].real(), std::cos(angle) / 4.0, 1e-12) << x << " " << y;
      EXPECT_NEAR(got[y].imag(), std::sin(angle) / 4.0, 1e-12) << x << " " << y;
    }
  }
}

TEST(QPUUtilities, StateVectorPrintout) {
  QPU q(0, nullptr);
  setup(q, 2, 0, false);
  q.hadamard(0b01, 0, 0, 0);
  EXPECT_EQ(q.print_state_vector_to_string(3, 0.1, 10),
            "  State vector at line 3\n    |0> (0.707107, 0)\n    |1> (0.707107, 0)\n");
  EXPECT_EQ(q.print_state_vector_to_string(-1, 0.0, 3),
            "  State vector:\n    |0> (0.707107, 0)\n    |1> (0.707107, 0)\n    |2> (0, 0)\n"
            "...output truncated to 3 values.\n");
}

TEST(QPUMeasurement, SampledIndexAlwaysHasProbability) {
  // Draws close to the total probability must never land on an empty amplitude, whatever the
  // rounding of the per-block sums.
  QPU q(0, nullptr);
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

TEST(QPUStateAccess, PushingZerosFlagsEveryBlockZeroAndReadsWithoutFlagStoreNothing) {
  QPU q(0, nullptr);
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
  QPU q(0, nullptr);
  setup(q, 4, 2, true);
  q.sim_params["max_ram_size_gb"] = 1;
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

TEST(QPUUtilities, PpmAsGatesKeepsTheKnownQubitsLikePpm) {
  // (x, z) measured after both qubits of |00> were read: which qubits stay known.
  struct Case {
    uint64_t x, z, known_after;
  };
  const Case cases[] = {{0b00, 0b11, 0b11}, {0b01, 0b10, 0b10}, {0b11, 0b00, 0b00}, {0b00, 0b01, 0b11}};
  for (const Case& c : cases) {
    for (bool gates : {false, true}) {
      QPU q(0, nullptr);
      setup(q, 3, 0, false);
      q.read(0b011, 0, 0);
      set_random_seed(5);
      if (gates)
        q.ppm_as_gates(1, c.x, c.z, 0);
      else
        q.ppm(1, c.x, c.z, 0, 0);
      EXPECT_EQ(q.known_classical_mask, c.known_after) << c.x << " " << c.z << " gates " << gates;
    }
  }
}

TEST(QPUMeasurement, ReadAndPpmOutcomesFollowTheDraw) {
  // Probability 1/4 on indices 1, 6, 9 and 14 (one per block of four): a draw r picks the first
  // of them whose cumulative probability reaches r. A Pauli measurement reports -1 (outcome 1)
  // exactly when the probability of +1 does not exceed its draw.
  const uint64_t picked[4] = {1, 6, 9, 14};
  for (const Geometry& g : kGeometries) {
    QPU q(0, nullptr);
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

TEST(QPUUtilities, QftFromTheHighestQubitAndMeasured) {
  const uint64_t n = 4, terms = 16;
  auto reversed = [&](uint64_t v) {
    uint64_t r = 0;
    for (uint64_t k = 0; k < n; ++k) r |= ((v >> k) & 1) << (n - 1 - k);
    return r;
  };
  for (bool from_high : {false, true}) {
    QPU q(0, nullptr);
    setup(q, n, 2, true);
    // Columns of the transform: column x is the image of basis state x.
    std::vector<std::vector<Complex>> image(terms);
    for (uint64_t x = 0; x < terms; ++x) {
      q.write(x, terms - 1, 0, 0);
      q.QFT(terms - 1, false, from_high, false);
      image[x] = amplitudes(q);
      if (!from_high) continue;
      for (uint64_t y = 0; y < terms; ++y) {
        const double angle = 2.0 * 3.141592653589793 * double(x * reversed(y)) / double(terms);
        EXPECT_NEAR(image[x][y].real(), std::cos(angle) / 4.0, 1e-12) << x << " " << y;
        EXPECT_NEAR(image[x][y].imag(), std::sin(angle) / 4.0, 1e-12) << x << " " << y;
      }
    }
    // Measuring qubit by qubit, a state the transform maps onto basis state k reads k.
    for (uint64_t k = 0; k < terms; ++k) {
      std::vector<Complex> start(terms);
      for (uint64_t x = 0; x < terms; ++x) start[x] = std::conj(image[x][k]);
      q.push_state_sv(start.data(), 0, terms);
      set_random_seed(static_cast<uint32_t>(k));
      EXPECT_EQ(q.QFT(terms - 1, true, from_high, false), k) << "from_high " << from_high;
      EXPECT_NEAR(std::abs(q.get_value(k)), 1.0, 1e-9);
    }
  }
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
