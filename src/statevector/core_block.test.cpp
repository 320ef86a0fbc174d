/*
 * Runs block operations on small state vectors and compares the resulting amplitudes with
 * reference results, hand-worked values or a second run. Most tests build a Blocks helper, load a
 * state, apply operations and read the state back with dump. Blocks of a threaded run queue their
 * work, so results written through pointers count only after finish, while unthreaded blocks run
 * each task at once. The later tests cover the bulk transfers, the all_zero hint, the mapping of
 * blocks to slots and the self check.
 */
#include "statevector/core_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "statevector/core_block_kernels.h"
#include "statevector/core_block_test_helpers.h"
#include "util/random.h"

using namespace block_testing;

namespace {

TEST(CoreBlockKernels, CzNegatesZerosToMinusZeroAndMaskZeroNegatesWholeBlock) {
  Blocks r(3, 3, false);
  std::vector<Complex> v = {{1, 2}, {0, 0}, {-3, 0.5}, {4, -4}, {0, 1}, {5, 5}, {-6, 0}, {7, 8}};
  r.load(v);
  r.blocks[0]->op_cz(0, 0);
  const std::vector<Complex> out = r.dump();
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(out[i], -v[i]);
    // Comparing with == cannot tell 0.0 from -0.0, so the sign bits are compared as well; entry 1,
    // {0, 0}, has to come out as {-0.0, -0.0}.
    EXPECT_NE(std::signbit(out[i].real()), std::signbit(v[i].real()));
    EXPECT_NE(std::signbit(out[i].imag()), std::signbit(v[i].imag()));
  }
}

TEST(CoreBlockKernels, PhaseShortcutsForCosineOneAndMinusOne) {
  Blocks r(4, 4, false);
  const std::vector<Complex> v = random_state(16, 3);
  r.load(v);
  // cos 1: nothing at all, even with a nonzero sine.
  r.blocks[0]->op_phase(1, 1e-3, 1.0, 0);
  EXPECT_EQ(first_difference(r.dump(), v), -1);
  // cos -1 (the sine of 180 degrees is about 1.2e-16): an exact sign flip, as op_cz.
  r.blocks[0]->op_phase(1, std::sin(3.141592653589793), -1.0, 0);
  // The state is not reloaded: the first phase left the block equal to v, so the reference also
  // starts from v. Multiplying out with the tiny sine could change last digits, which this
  // comparison without tolerance would show.
  std::vector<Complex> expect = v;
  ref_diag(expect, 1, 0, true, 0, 0);
  EXPECT_EQ(first_difference(r.dump(), expect), -1);
}


TEST(CoreBlockKernels, PauliRotationMatchesDenseReference) {
  for (bool threaded : {false, true}) {
    for (const PauliCase& pc : kPauliCases) {
      SCOPED_TRACE("x " + std::to_string(pc.x) + " z " + std::to_string(pc.z) + " cond " +
                   std::to_string(pc.cond) + (threaded ? " threaded" : ""));
      // 6 qubits with 3 per block make 8 blocks of 8 amplitudes: mask bits 0 to 2 act inside a
      // block, and bits 3 to 5 choose the block.
      Blocks r(6, 3, threaded);
      const std::vector<Complex> psi = random_state(64, 11 + pc.x, false);
      r.load(psi);
      const double th = 0.37, s = std::sin(th), c = std::cos(th);
      run_pauli_on_blocks(r, pc, 0, s, c, 0, nullptr);
      const std::vector<Complex> out = r.dump();
      const auto p = ref_pauli(psi, pc.x, pc.z);
      // The condition is tested on the lower member of each pair (lowest X bit clear).
      const uint64_t sel = pc.x >> 3;
      // When X reaches past the block, the lower member is the one in the lower block, even if X
      // also has bits inside. With x = 0b001001, low is 8, so y = 1 is the lower partner of y = 8
      // although its bit 0 is set.
      const uint64_t low = sel ? lowest_bit_mask(sel) << 3 : lowest_bit_mask(pc.x);
      for (uint64_t y = 0; y < 64; ++y) {
        const uint64_t lower = (y & low) ? (y ^ pc.x) : y;
        // Bits in anti must be 0 and the other condition bits 1: cond 0b011 with anti 0b001 needs
        // the low bits to read 0b10. With cond 0 both sides are 0 and every amplitude is rotated.
        const bool applies = ((lower & 7 & pc.cond) == (pc.cond & ~pc.anti & 7));
        const std::complex<double> expect =
            applies ? c * psi[y] - std::complex<double>(0, 1) * s * p[y] : psi[y];
        EXPECT_NEAR(out[y].real(), expect.real(), 1e-15) << y;
        EXPECT_NEAR(out[y].imag(), expect.imag(), 1e-15) << y;
      }
    }
  }
}

TEST(CoreBlockKernels, PauliProjectionAndProbabilityMatchDenseReference) {
  for (const PauliCase& pc : kPauliCases) {
    // The projection and square-sum kernels take no condition, so conditioned cases have nothing
    // to compare here.
    if (pc.cond) continue;
    SCOPED_TRACE("x " + std::to_string(pc.x) + " z " + std::to_string(pc.z));
    const std::vector<Complex> psi = random_state(64, 23 + pc.z, false);
    const auto p = ref_pauli(psi, pc.x, pc.z);
    {
      Blocks r(6, 3, false);
      r.load(psi);
      std::vector<double> sums;
      run_pauli_on_blocks(r, pc, 2, 0, 0, 0, &sums);
      double total = 0, expect = 0;
      for (double v : sums) total += v;
      for (uint64_t y = 0; y < 64; ++y) expect += std::norm(std::complex<double>(psi[y]) + p[y]);
      // The projector is (1 + P) / 2, so squaring brings a factor 1/4. For P = Z and the state (1,
      // 0), psi + P psi is (2, 0), its norm is 4 and the probability is 1. The partial sums have
      // to be added up first.
      EXPECT_NEAR(total, 0.25 * expect, 1e-13);
    }
    for (int outcome : {0, 1}) {
      Blocks r(6, 3, false);
      r.load(psi);
      run_pauli_on_blocks(r, pc, 1, 0, 0, outcome, nullptr);
      const std::vector<Complex> out = r.dump();
      // Outcome 1 selects the -1 eigenspace. The kernel leaves out both the factor 1/2 and any
      // renormalisation, so the expected value is the bare psi ± P psi.
      const double sigma = outcome ? -1.0 : 1.0;
      for (uint64_t y = 0; y < 64; ++y) {
        const std::complex<double> expect = std::complex<double>(psi[y]) + sigma * p[y];
        EXPECT_NEAR(out[y].real(), expect.real(), 1e-15) << y;
        EXPECT_NEAR(out[y].imag(), expect.imag(), 1e-15) << y;
      }
    }
  }
}

TEST(CoreBlockKernels, PauliYRotationByQuarterTurnAndZProbabilities) {
  Blocks r(1, 1, false);
  CoreBlock& blk = *r.blocks[0];
  // Y on qubit 0 with sine 1, cosine 0: |0> -> |1>, |1> -> -|0>.
  r.load({Complex(1, 0), Complex(0, 0)});
  // With sine 1 and cosine 0 the rotation is -i Y, a real matrix. Y takes |0> to i|1>, and -i
  // times i is 1, so the expected amplitudes are exact.
  blk.op_ppr(1, 1, 0, 1.0, 0.0, 0);
  std::vector<Complex> v = r.dump();
  EXPECT_EQ(v[0], Complex(0, 0));
  EXPECT_EQ(v[1], Complex(1, 0));
  r.load({Complex(0, 0), Complex(1, 0)});
  blk.op_ppr(1, 1, 0, 1.0, 0.0, 0);
  v = r.dump();
  EXPECT_EQ(v[0], Complex(-1, 0));
  EXPECT_EQ(v[1], Complex(0, 0));

  struct Case {
    std::vector<Complex> state;
    double pps;
  };
  for (const Case& c : {Case{{Complex(1, 0), Complex(0, 0)}, 1.0}, Case{{Complex(0, 0), Complex(1, 0)}, 0.0},
                        Case{{Complex(kS, 0), Complex(kS, 0)}, 0.5}}) {
    r.load(c.state);
    // No probability is -1, so a result that was never written fails the comparison. The variable
    // must stay alive until finish, because the task writes through its address.
    double out = -1;
    blk.op_pps(0, 1, &out);
    blk.finish();
    EXPECT_NEAR(out, c.pps, 1e-15);
  }
}


TEST(CoreBlockKernels, LocatingACumulativeProbability) {
  Blocks r(3, 3, false);
  CoreBlock& blk = *r.blocks[0];
  r.load({Complex(0, 0), Complex(0, 0), Complex(0.5, 0), Complex(0, 0), Complex(0, 0.5), Complex(0, 0),
          Complex(0.5, 0.5), Complex(0, 0)});
  struct Case {
    double r;
    uint64_t pos;
  };
  // The running sum is 0.25 from position 2, 0.5 from position 4 and 1.0 from position 6. The
  // answer is the first nonzero position whose sum reaches r, so 0.25 still gives 2 and anything
  // just above gives 4. A value beyond the total gives the last position, 7.
  for (const Case& c : {Case{0.0, 2}, Case{0.25, 2}, Case{0.2500001, 4}, Case{0.5, 4}, Case{0.75, 6},
                        Case{1.0, 6}, Case{1.5, 7}}) {
    uint64_t out = 99;
    blk.get_index_from_probability(c.r, &out);
    blk.finish();
    EXPECT_EQ(out, c.pos) << "r " << c.r;
  }
}

TEST(CoreBlockKernels, CollapseZeroMaskAndScale) {
  const std::vector<Complex> psi = random_state(16, 4, false);
  Blocks r(4, 4, false);
  CoreBlock& blk = *r.blocks[0];
  r.load(psi);
  // An empty mask matches every position, so nothing is cleared.
  blk.collapse(0, 0);
  EXPECT_EQ(first_difference(r.dump(), psi), -1);

  // Only positions with bit 2 set and bit 0 clear survive: 4, 6, 12 and 14. They keep their exact
  // bits, since collapse does not rescale.
  blk.collapse(0b0101, 0b0100);
  std::vector<Complex> out = r.dump();
  for (uint64_t i = 0; i < 16; ++i) {
    if ((i & 0b0101) == 0b0100) {
      EXPECT_TRUE(same_bits(out[i], psi[i])) << i;
    } else {
      EXPECT_TRUE(plus_zero(out[i])) << i;
    }
  }
  EXPECT_FALSE(blk.all_zero);  // zeroing kernels never claim a zero block

  r.load(psi);
  // Here one set bit of the mask is enough to clear a position, so 0, 1, 4 and 5 remain.
  blk.set_zero_mask(0b1010);
  out = r.dump();
  for (uint64_t i = 0; i < 16; ++i) EXPECT_TRUE((i & 0b1010) ? plus_zero(out[i]) : same_bits(out[i], psi[i])) << i;

  // Scaling by a negative factor leaves exactly-zero amplitudes as +0.0.
  blk.scale_probability(-2.0);
  const std::vector<Complex> scaled = r.dump();
  for (uint64_t i = 0; i < 16; ++i) {
    if (plus_zero(out[i])) {
      EXPECT_TRUE(plus_zero(scaled[i])) << i;
    } else {
      EXPECT_EQ(scaled[i], Complex(out[i].real() * -2.0, out[i].imag() * -2.0)) << i;
    }
  }
}

TEST(CoreBlockKernels, RandomFillTakesTheSecondDrawAsRealPart) {
  Blocks r(2, 2, false);
  set_random_seed(1234);
  r.blocks[0]->set_random();
  const std::vector<Complex> v = r.dump();
  set_random_seed(1234);
  for (uint64_t i = 0; i < 4; ++i) {
    // Separate variables fix the order of the two draws; as arguments of one constructor call they
    // could be evaluated in either order. Reseeding with 1234 above replays the sequence
    // set_random used.
    const double first = random_plus_minus(), second = random_plus_minus();
    EXPECT_EQ(v[i], Complex(second, first));
  }
  EXPECT_FALSE(r.blocks[0]->all_zero);
}

TEST(CoreBlockBulk, GetSetAndCheckAllValues) {
  Blocks r(3, 3, false);
  CoreBlock& blk = *r.blocks[0];
  const std::vector<Complex> psi = random_state(8, 9, false);
  blk.set_all_values(psi.data());
  EXPECT_FALSE(blk.all_zero);
  EXPECT_EQ(first_difference(r.dump(), psi), -1);
  EXPECT_TRUE(blk.check_all_values(psi.data(), 0.0));
  std::vector<Complex> off = psi;
  // The smallest possible step in one real part: tolerance 0 has to notice it, while 1e-15 has to
  // accept it.
  off[5] = Complex(std::nextafter(off[5].real(), 2.0), off[5].imag());
  EXPECT_FALSE(blk.check_all_values(off.data(), 0.0));
  EXPECT_TRUE(blk.check_all_values(off.data(), 1e-15));
  off[5] = Complex(psi[5].real(), std::nan(""));
  EXPECT_TRUE(blk.check_all_values(off.data(), 0.0));  // NaN never exceeds a tolerance

  const std::vector<Complex> zeros(8);
  blk.set_all_values(zeros.data());
  EXPECT_TRUE(blk.all_zero);
  // A block known to be zero is reported as zero without reading its slot.
  r.store->data[3] = Complex(5, 5);
  // Filled with ones so that a call that leaves the output untouched fails.
  std::vector<Complex> got(8, Complex(1, 1));
  blk.get_all_values(got.data());
  EXPECT_EQ(first_difference(got, zeros), -1);
}

TEST(CoreBlockBulk, BiggestTermsMergeAcrossBlocks) {
  Blocks r(3, 2, false);
  // Block 0 holds probabilities 0.1, 0.4, 0.4, 0.1; block 1 holds 0, 0.1, 0.3, 0.
  const double a = std::sqrt(0.1), b = std::sqrt(0.4), c = std::sqrt(0.3);
  r.load({Complex(a, 0), Complex(0, b), Complex(b, 0), Complex(0, -a), Complex(0, 0), Complex(a, 0),
          Complex(c, 0), Complex(0, 0)});
  struct Case {
    uint64_t n;
    std::vector<uint64_t> blocks;
    std::vector<uint64_t> expect;
  };
  // Equal probabilities keep the lower index first, so 1 precedes 2 and 0 precedes 3. For n = 4,
  // block 0 gives 1, 2, 0, 3; block 1 then inserts position 6 (0.3) after 2 and pushes out 3,
  // while position 5 (0.1) only ties and does not enter.
  for (const Case& cs : {Case{3, {0}, {1, 2, 0}}, Case{4, {0, 1}, {1, 2, 6, 0}}, Case{8, {0, 1}, {1, 2, 6, 0, 3, 5, 0, 0}}}) {
    std::vector<uint64_t> idx(cs.n, 0);
    std::vector<Complex> amp(cs.n, Complex(0, 0));
    // The same lists go to each block in turn, which merges its own terms into them, with indices
    // counted over the whole state. They have to start zeroed.
    for (uint64_t k : cs.blocks) r.blocks[k]->peek_n_biggest_terms(cs.n, idx.data(), amp.data());
    EXPECT_EQ(idx, cs.expect) << "n " << cs.n;
    // Entries nothing reached stay zero: a zero amplitude never enters a zeroed list.
    if (cs.n == 8) {
      EXPECT_EQ(amp[7], Complex(0, 0));
    }
    EXPECT_EQ(amp[0], Complex(0, b));
  }
}

// ---- the queue ----

// A fixed mixed program over 4 qubits per block and 16 blocks.
void run_program(Blocks& r) {
  // This matrix is not quite unitary (0.37 + 0.6241 = 0.9941 for the first row), which does no
  // harm because only two runs of the same program are compared. Both arrays stay alive until the
  // finish at the end.
  const Complex m[4] = {Complex(0.6, 0.1), Complex(0, -0.79), Complex(0.79, 0), Complex(0.1, 0.6)};
  const double rm[4] = {0.8, -0.6, 0.6, 0.8};
  for (auto& blk : r.blocks) blk->op_hadamard(1, 0, 0);
  // Target 0 selects the two-block form, where position i of one block pairs with position i of
  // its buddy. These steps make blocks depend on each other's queued work, which is what the
  // threaded run has to keep in order.
  r.each(0b0100, [](CoreBlock& blk) { blk.op_hadamard(0, 0, 0); });
  for (auto& blk : r.blocks) blk->op_cnot(4, 1, 0);
  r.each(0b0001, [](CoreBlock& blk) { blk.op_cnot(0, 2, 2); });
  for (auto& blk : r.blocks) blk->op_complex2x2(8, 3, m, 1);
  r.each(0b1000, [&](CoreBlock& blk) { blk.op_real2x2(0, 0, rm, 0); });
  for (auto& blk : r.blocks) blk->op_phase(0b0110, std::sin(0.7), std::cos(0.7), 0b0010);
  for (auto& blk : r.blocks) blk->op_cz(0b1001, 0);
  r.each(0b0011, [](CoreBlock& blk) { blk.op_ppr(0b00110001, 0b10000110, 0, 0.3, 0.95, 0); });
  for (auto& blk : r.blocks) blk->op_not(2);
  r.finish();
}

TEST(CoreBlockQueue, ThreadedAndUnthreadedGiveIdenticalAmplitudes) {
  const std::vector<Complex> psi = random_state(256, 77, false);
  Blocks plain(8, 4, false), threaded(8, 4, true);
  EXPECT_FALSE(plain.blocks[0]->deferred);  // without threading every task runs at once
  EXPECT_TRUE(threaded.blocks[0]->deferred);
  plain.load(psi);
  threaded.load(psi);
  run_program(plain);
  run_program(threaded);
  // Compared without a tolerance: queueing may change when a kernel runs, but not the order of
  // operations on an amplitude.
  EXPECT_EQ(first_difference(plain.dump(), threaded.dump()), -1);
  // The machine reads probabilities through output pointers after finishing.
  std::vector<double> p(16, -1);
  for (uint64_t k = 0; k < 16; ++k) threaded.blocks[k]->peek_read_probability(&p[k], 0, 0, 0);
  // Until this returns, the entries of p may still be unwritten; p must not be resized while the
  // pointers into it are in use.
  threaded.finish();
  for (uint64_t k = 0; k < 16; ++k) {
    double q = -1;
    plain.blocks[k]->peek_read_probability(&q, 0, 0, 0);
    EXPECT_EQ(p[k], q);
  }
}

TEST(CoreBlockQueue, DestroyIdleAndBusyBlocks) {
  // Idle right after construction: nothing to run.
  for (int i = 0; i < 20; ++i) {
    // The store is declared first and is therefore destroyed last, so the block's memory outlives
    // the block.
    CoreBlockStore store(2, 1, nullptr, false);
    CoreBlock blk(0, 2, &store, true, false);
  }
  // Busy: destruction runs what is still queued.
  const uint64_t b = 18;
  const std::vector<Complex> psi = random_state(uint64_t(1) << b, 5, false);
  std::vector<Complex> expect = psi;
  // The reference calls the kernel directly, without a block or queue; the null second pointer
  // selects the one-block form.
  Veltrane::active_block_kernels().op_had(expect.data(), nullptr, expect.size(), 2, 0, 0);
  CoreBlockStore store(b, 1, nullptr, false);
  {
    // The inner scope ends the block's life before the store is read. There is no finish call, so
    // the destructor has to complete the Hadamard; 2^18 = 262144 amplitudes make it likely that
    // work is still pending then.
    CoreBlock blk(0, b, &store, true, false);
    blk.set_all_values(psi.data());
    blk.op_hadamard(2, 0, 0);
  }
  EXPECT_EQ(first_difference(std::vector<Complex>(store.data, store.data + psi.size()), expect), -1);
}

TEST(CoreBlockQueue, SwapBlocksExchangesSlotsAndZeroHints) {
  for (bool threaded : {false, true}) {
    Blocks r(3, 2, threaded);
    r.blocks[0]->set_zero();
    // The temporary vector dies at the end of this statement, so the values must have been taken
    // before the call returns, in the threaded case too.
    r.blocks[1]->set_all_values(std::vector<Complex>{{1, 0}, {2, 0}, {3, 0}, {4, 0}}.data());
    r.finish();
    r.blocks[0]->swap_blocks(r.blocks[1].get());
    EXPECT_EQ(r.blocks[0]->slot, 1u);
    EXPECT_EQ(r.blocks[1]->slot, 0u);
    EXPECT_FALSE(r.blocks[0]->all_zero);
    EXPECT_TRUE(r.blocks[1]->all_zero);
    // Block 0 now reads slot 1, where position 2 holds 3; block 1 reads the zeroed slot 0.
    EXPECT_EQ(r.blocks[0]->get_value(2), Complex(3, 0));
    EXPECT_EQ(r.blocks[1]->get_value(2), Complex(0, 0));
    // Kernels follow the slot: a Hadamard through block 0 now changes slot 1's memory.
    r.blocks[0]->op_hadamard(1, 0, 0);
    r.finish();
    // Slots hold 4 amplitudes, so index 4 is position 0 of slot 1, which the Hadamard on qubit 0
    // combines with position 1.
    EXPECT_EQ(r.store->data[4], Complex((1.0 + 2.0) * kS, 0));
  }
}

// all_zero set means the block is known to be zero; cleared, it promises nothing about the
// contents.
TEST(CoreBlockQueue, ZeroHintIsConservative) {
  Blocks r(3, 2, false);
  CoreBlock& a = *r.blocks[0];
  CoreBlock& b = *r.blocks[1];
  EXPECT_FALSE(a.all_zero);
  a.set_zero();
  b.set_zero();
  EXPECT_TRUE(a.all_zero);
  a.set_value(2, Complex(0, 0));
  EXPECT_TRUE(a.all_zero);
  a.set_value(2, Complex(-0.0, 0));  // not exactly zero
  EXPECT_FALSE(a.all_zero);
  a.set_zero();
  a.op_hadamard(1, 0, 0);  // a one-block kernel on a zero block keeps it zero
  EXPECT_TRUE(a.all_zero);
  a.set_op_buddy(&b);
  a.op_hadamard(0, 0, 0);  // both blocks of a two-block kernel lose the hint
  EXPECT_FALSE(a.all_zero);
  EXPECT_FALSE(b.all_zero);
  // A buddy serves one operation and is then cleared, so every two-block operation needs its own
  // set_op_buddy call.
  EXPECT_EQ(a.op_buddy, nullptr);
  a.set_zero();
  a.set_random();
  EXPECT_FALSE(a.all_zero);
}

// ---- self checks ----

TEST(CoreBlockChecks, SelfCheckLinesAndAllZeroInconsistency) {
  CoreBlockStore store(2, 1, nullptr, false);
  CoreBlock blk(0, 2, &store, false, true);
  blk.set_zero();
  store.data[3] = Complex(0, 1);  // behind the hint's back
  testing::internal::CaptureStdout();
  // The inconsistency is reported in the printed text, not in the return value; 77 is the caller's
  // number, echoed in the message. Four amplitudes of 16 bytes are 64 bytes, which prints as 0.000
  // MB.
  EXPECT_TRUE(blk.self_check(77));
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Core Block 0 ok (ocl=0, 2 qubits, 4 terms, 0.000 MB)\n"
            "Self-check all-zero inconsistency block 3 at line 77\n");
}


}  // namespace
