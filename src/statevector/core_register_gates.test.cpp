#include "statevector/core_register.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "statevector/core_block.h"
#include "statevector/core_register_test_helpers.h"
#include "util/random.h"

using Veltrane::Complex;
using Veltrane::QPU;
using namespace Veltrane::register_testing;

TEST(QPUGates, SwapOfKnownQubitsExchangesTheirKnownBits) {
  QPU q(nullptr);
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
  QPU q(nullptr);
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

// A long random run of gates (in-block and block-selecting targets, controls and anti-controls
// inside and above a cache tile) applied inside one gate run, where the register collects it and
// applies it tile by tile (the blocks get task lists while some are all zero), gives the bits of
// gate-by-gate application on one block without workers, on every geometry.
TEST(QPUGates, ARunOfGatesEqualsGateByGateApplicationToTheLastBit) {
  const uint64_t n = 16;
  struct Setting {
    int64_t block_qubits;
    bool workers;
  };
  auto program = [&](QPU& q) {
    scramble(q, 4);
    set_random_seed(77);
    for (int g = 0; g < 300; ++g) {
      const uint64_t t = uint64_t(1) << random_int_inclusive(0, n - 1);
      uint64_t c = 0, a = 0;
      for (int k = random_int_inclusive(0, 2); k > 0; --k) c |= uint64_t(1) << random_int_inclusive(0, n - 1);
      c &= ~t;
      if (c && random_int_inclusive(0, 1)) a = c & (0 - c);
      const double angle = 360.0 * random_plus_minus();
      switch (random_int_inclusive(0, 8)) {
        case 0: q.hadamard(t, c, a, 0); break;
        case 1: q.cnot(t, c, a, 0); break;
        case 2: q.op_not(t, 0, 0, 0); break;
        case 3: q.cz(t, c, a, 0); break;
        case 4: q.phase(angle, t, c, a, 0); break;
        case 5: q.rx(angle, t, c, a, 0); break;
        case 6: q.ry(angle, t, c, a, 0); break;
        case 7: q.rz(angle, t, c, a, 0); break;
        default: q.ppr(angle, t | (c & ~a), a, 0, 0, 0); break;
      }
    }
  };
  QPU reference(nullptr);
  setup(reference, n, n, false);
  program(reference);
  const std::vector<Complex> expect = amplitudes(reference);
  for (const Setting& s : {Setting{0, true}, Setting{16, true}, Setting{15, true}, Setting{14, true}, Setting{6, true},
                           Setting{15, false}}) {
    for (bool as_run : {true, false}) {
      QPU q(nullptr);
      setup(q, n, s.block_qubits, s.workers);
      if (as_run) {
        QPU::GateRun run(q);
        program(q);
      } else {
        program(q);
      }
      const std::vector<Complex> got = amplitudes(q);
      ASSERT_EQ(got.size(), expect.size());
      EXPECT_EQ(std::memcmp(got.data(), expect.data(), got.size() * sizeof(Complex)), 0)
          << "block qubits " << s.block_qubits << " workers " << s.workers << " as a run " << as_run;
    }
  }
}
