/*
 * Tests the register utilities that build larger operations out of gates and measurements: Pauli
 * rotations and measurements, the Fourier transform and the state printout. Results are compared
 * with the register's direct operation, with a closed formula or with a fixed text. Wherever
 * random draws matter the seed is set first, so that a failure can be repeated.
 */
#include "statevector/core_register.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "statevector/core_block.h"
#include "statevector/core_register_test_helpers.h"
#include "statevector/core_register_test_utilities.h"
#include "util/random.h"

using Veltrane::Complex;
using Veltrane::QPU;
using namespace Veltrane::register_testing;

TEST(QPUUtilities, PprAsGatesEqualsPpr) {
  for (const Geometry& g : kGeometries) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      QPU a(nullptr), b(nullptr);
      setup(a, 5, g.block_qubits, g.workers);
      setup(b, 5, g.block_qubits, g.workers);
      scramble(a, seed);
      scramble(b, seed);
      set_random_seed(seed * 7);
      // When x is 0, z starts at 1, so the product is never the plain identity.
      const uint64_t x = random_int_inclusive(0, 31), z = random_int_inclusive(x == 0 ? 1 : 0, 31);
      const double angle = 360.0 * random_plus_minus();
      a.ppr(angle, x, z, 0, 0, 0);
      ppr_as_gates(b, angle, x, z, 0);
      expect_near(amplitudes(a), amplitudes(b), 1e-12);
    }
  }
}

TEST(QPUUtilities, PpmAsGatesProjectsOntoTheReportedEigenspace) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    QPU q(nullptr);
    setup(q, 4, 2, true);
    scramble(q, seed);
    const uint64_t x = 0b0101, z = 0b0110;  // X0 Y2 Z1
    const int sign = seed % 2 ? 1 : -1;
    const bool reported = ppm_as_gates(q, sign, x, z, 0);
    // A reported 1 means the eigenvalue -1 of the signed product. With sign -1 that is +1 of the
    // unsigned product, which is what pps looks at, so the outcome is flipped before the
    // comparison.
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
    QPU q(nullptr);
    setup(q, n, 2, true);
    q.write(x, terms - 1, 0, 0);
    EXPECT_EQ(QFT(q, terms - 1, false, false), 0u);
    const auto got = amplitudes(q);
    for (uint64_t y = 0; y < terms; ++y) {
      // Without the final reversal the input index enters bit-reversed. For x = 1 the reversed
      // index is 8, so y = 1 gets the angle 2 pi * 8 / 16 = pi and the amplitude -1/4.
      const double angle = 2.0 * 3.141592653589793 * double(reversed(x) * y) / double(terms);
      EXPECT_NEAR(got[y].real(), std::cos(angle) / 4.0, 1e-12) << x << " " << y;
      EXPECT_NEAR(got[y].imag(), std::sin(angle) / 4.0, 1e-12) << x << " " << y;
    }
  }
}

TEST(QPUUtilities, StateVectorPrintout) {
  QPU q(nullptr);
  setup(q, 2, 0, false);
  q.hadamard(0b01, 0, 0, 0);
  EXPECT_EQ(print_state_vector_to_string(q, 3, 0.1, 10),
            "  State vector at line 3\n    |0> (0.707107, 0)\n    |1> (0.707107, 0)\n");
  // A negative line number drops the line from the heading, and a threshold of 0 lets the zero
  // amplitude of |2> through until the limit of 3 values cuts the list.
  EXPECT_EQ(print_state_vector_to_string(q, -1, 0.0, 3),
            "  State vector:\n    |0> (0.707107, 0)\n    |1> (0.707107, 0)\n    |2> (0, 0)\n"
            "...output truncated to 3 values.\n");
}

TEST(QPUUtilities, PpmAsGatesKeepsTheKnownQubitsLikePpm) {
  // (x, z) measured after both qubits of |00> were read: which qubits stay known.
  struct Case {
    uint64_t x, z, known_after;
  };
  // A qubit in the X part is no longer classical after the measurement, while a qubit measured
  // only in Z stays known: from 0b11, x = 0b01 leaves 0b10.
  const Case cases[] = {{0b00, 0b11, 0b11}, {0b01, 0b10, 0b10}, {0b11, 0b00, 0b00}, {0b00, 0b01, 0b11}};
  for (const Case& c : cases) {
    for (bool gates : {false, true}) {
      QPU q(nullptr);
      setup(q, 3, 0, false);
      q.read(0b011, 0, 0);
      set_random_seed(5);
      if (gates)
        ppm_as_gates(q, 1, c.x, c.z, 0);
      else
        q.ppm(1, c.x, c.z, 0, 0);
      EXPECT_EQ(q.known_classical_mask, c.known_after) << c.x << " " << c.z << " gates " << gates;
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
    QPU q(nullptr);
    setup(q, n, 2, true);
    // Columns of the transform: column x is the image of basis state x.
    std::vector<std::vector<Complex>> image(terms);
    for (uint64_t x = 0; x < terms; ++x) {
      q.write(x, terms - 1, 0, 0);
      QFT(q, terms - 1, false, from_high);
      image[x] = amplitudes(q);
      if (!from_high) continue;
      for (uint64_t y = 0; y < terms; ++y) {
        // Starting from the highest qubit moves the bit reversal from the input index to the
        // output index.
        const double angle = 2.0 * 3.141592653589793 * double(x * reversed(y)) / double(terms);
        EXPECT_NEAR(image[x][y].real(), std::cos(angle) / 4.0, 1e-12) << x << " " << y;
        EXPECT_NEAR(image[x][y].imag(), std::sin(angle) / 4.0, 1e-12) << x << " " << y;
      }
    }
    // Measuring qubit by qubit, a state the transform maps onto basis state k reads k.
    for (uint64_t k = 0; k < terms; ++k) {
      std::vector<Complex> start(terms);
      // The transform is unitary, so the conjugated row k of its matrix is the state it sends to
      // basis state k: the sum over x of image[x][y] * conj(image[x][k]) is 1 for y = k and 0
      // otherwise. The measured result is therefore certain, whatever the seed.
      for (uint64_t x = 0; x < terms; ++x) start[x] = std::conj(image[x][k]);
      q.push_state_sv(start.data(), 0, terms);
      set_random_seed(static_cast<uint32_t>(k));
      EXPECT_EQ(QFT(q, terms - 1, true, from_high), k) << "from_high " << from_high;
      EXPECT_NEAR(std::abs(q.get_value(k)), 1.0, 1e-9);
    }
  }
}
