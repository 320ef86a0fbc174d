#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames/frame_kernels.h"
#include "frames/frame_program.h"
#include "frames/frame_sampler.h"
#include "stream/qpu_op.h"

namespace {

using namespace Veltrane;
using namespace Veltrane::frames;

QPUOp rec(uint64_t opcode, uint64_t targets = 0, uint64_t conditions = 0, int64_t result = 0,
          int64_t classical = 0, double angle = 0.0) {
  QPUOp op{};
  op.opcode = opcode;
  op.target_mask = targets;
  op.condition_mask = conditions;
  op.result_flag = result;
  op.classical_condition = classical;
  op.angle = angle;
  return op;
}

uint64_t bit(int q) { return uint64_t(1) << q; }

// shots x columns bytes of flags 2 .. 2 + columns - 1.
std::vector<uint8_t> sample(const std::vector<QPUOp>& ops, uint64_t shots, uint64_t columns, uint64_t seed = 7,
                            uint64_t block_words = 0) {
  const FrameProgram program = compile_frames(ops.data(), ops.size(), seed);
  std::vector<uint8_t> out(shots * columns, 0xAA);
  FrameOutput target;
  target.bits = out.data();
  target.columns = columns;
  target.first_flag = 2;
  sample_frames(program, shots, seed, target, nullptr, best_frame_kernels(), block_words);
  return out;
}

TEST(FrameKernels, EverySetMatchesTheRules) {
  std::mt19937_64 gen(5);
  const uint64_t W = 8;
  auto fresh = [&] {
    std::vector<uint64_t> v(W);
    for (auto& w : v) w = gen();
    return v;
  };
  for (const FrameKernels* k : {&portable_frame_kernels, frame_kernels_for(SimdLevel::avx2)}) {
    if (!k) continue;
    auto xc = fresh(), zc = fresh(), xt = fresh(), zt = fresh();
    auto xc0 = xc, zc0 = zc, xt0 = xt, zt0 = zt;
    k->cx(xc.data(), zc.data(), xt.data(), zt.data(), W);
    for (uint64_t w = 0; w < W; ++w) {
      EXPECT_EQ(xt[w], xt0[w] ^ xc0[w]);
      EXPECT_EQ(zc[w], zc0[w] ^ zt0[w]);
      EXPECT_EQ(xc[w], xc0[w]);
      EXPECT_EQ(zt[w], zt0[w]);
    }
    k->cz(xc.data(), zc.data(), xt.data(), zt.data(), W);
    for (uint64_t w = 0; w < W; ++w) {
      EXPECT_EQ(zc[w], zc0[w] ^ zt0[w] ^ xt[w]);
      EXPECT_EQ(zt[w], zt0[w] ^ xc0[w]);
    }
    auto a = fresh(), b = fresh(), c = fresh(), out = fresh();
    const auto out0 = out;
    k->nand_into(out.data(), a.data(), b.data(), c.data(), ~uint64_t(0), W);
    for (uint64_t w = 0; w < W; ++w) EXPECT_EQ(out[w], ((a[w] & b[w]) & c[w]) | (out0[w] & ~c[w]));
    auto x = fresh(), z = fresh();
    const auto x0 = x, z0 = z;
    k->exchange(x.data(), z.data(), W);
    EXPECT_EQ(x, z0);
    EXPECT_EQ(z, x0);
  }
}

TEST(FrameSampler, BellPairOutcomesAgreeAndVary) {
  const std::vector<QPUOp> ops = {rec(OP_qc_reset, 2), rec(OP_qc_had, bit(0)), rec(OP_qc_x, bit(1), bit(0)),
                                  rec(OP_qc_read, bit(0) | bit(1), 0, 2)};
  const uint64_t shots = 3000;
  const auto out = sample(ops, shots, 2);
  uint64_t ones = 0;
  for (uint64_t s = 0; s < shots; ++s) {
    ASSERT_EQ(out[2 * s], out[2 * s + 1]) << "shot " << s;
    ASSERT_LE(out[2 * s], 1);
    ones += out[2 * s];
  }
  // Binomial(3000, 1/2): more than 6 standard deviations away never happens by chance.
  EXPECT_NEAR(static_cast<double>(ones), 1500.0, 6 * 27.4);
}

TEST(FrameSampler, DeterministicOutcomesStayFixed) {
  // H S S H is X; H H is the identity, so the random Z parts of the frames must not show.
  const std::vector<QPUOp> ops = {rec(OP_qc_reset, 3),         rec(OP_qc_had, bit(0) | bit(1)),
                                  rec(OP_qc_s, bit(0)),        rec(OP_qc_s, bit(0)),
                                  rec(OP_qc_had, bit(0) | bit(1)), rec(OP_qc_x, bit(2)),
                                  rec(OP_qc_read, 7, 0, 2)};
  const auto out = sample(ops, 700, 3);
  for (uint64_t s = 0; s < 700; ++s) {
    ASSERT_EQ(out[3 * s], 1);
    ASSERT_EQ(out[3 * s + 1], 0);
    ASSERT_EQ(out[3 * s + 2], 1);
  }
}

TEST(FrameSampler, ConditionedPauliUndoesARandomOutcome) {
  // Measure |+> into flag 2, flip back under flag 2, measure again into flag 3: always 0. A reset
  // in the middle (alloc) and an inverted condition on flag 2 for qubit 1 (so qubit 1 reads 1 - f2).
  const std::vector<QPUOp> ops = {rec(OP_qc_reset, 2),         rec(OP_qc_had, bit(0)),
                                  rec(OP_qc_read, bit(0), 0, 2), rec(OP_qc_x, bit(0), 0, 0, 2),
                                  rec(OP_qc_read, bit(0), 0, 3), rec(OP_qc_alloc, bit(1)),
                                  rec(OP_qc_x, bit(1), 0, 0, -2), rec(OP_qc_read, bit(1), 0, 4)};
  const uint64_t shots = 2000;
  const auto out = sample(ops, shots, 3);
  uint64_t ones = 0;
  for (uint64_t s = 0; s < shots; ++s) {
    ASSERT_EQ(out[3 * s + 1], 0);
    ASSERT_EQ(out[3 * s + 2], 1 - out[3 * s]);
    ones += out[3 * s];
  }
  EXPECT_NEAR(static_cast<double>(ones), 1000.0, 6 * 22.4);
}

TEST(FrameSampler, WideOutputsLandInTheirColumns) {
  // 300 qubits: X on every third, a CNOT chain copying qubit 0 (after H) into 1..9, read all.
  std::vector<QPUOp> ops = {rec(OP_qc_reset, 300)};
  for (uint64_t w = 0; w < 5; ++w) {
    uint64_t m = 0;
    for (int j = 0; j < 64; ++j)
      if ((64 * w + j) % 3 == 2 && 64 * w + j < 300) m |= bit(j);
    QPUOp x = rec(OP_qc_x, m);
    x.target_offset = 64 * w;
    ops.push_back(x);
  }
  ops.push_back(rec(OP_qc_had, bit(0)));
  for (int t = 1; t < 10; ++t) ops.push_back(rec(OP_qc_x, bit(t), bit(0)));
  for (uint64_t w = 0; w < 5; ++w) {
    QPUOp r = rec(OP_qc_read, w < 4 ? ~uint64_t(0) : (bit(44) - 1), 0, static_cast<int64_t>(2 + 64 * w));
    r.target_offset = 64 * w;
    ops.push_back(r);
  }
  const uint64_t shots = 1000, columns = 301;  // one column more than flags written: it reads 0
  for (uint64_t block_words : {uint64_t(0), uint64_t(4)}) {
    const auto out = sample(ops, shots, columns, 11, block_words);
    uint64_t ones = 0;
    for (uint64_t s = 0; s < shots; ++s) {
      const uint8_t* row = &out[s * columns];
      ones += row[0];
      for (uint64_t q = 0; q < columns; ++q) {
        const uint8_t flipped = q < 300 && q % 3 == 2;
        ASSERT_EQ(row[q], q < 10 ? (row[0] ^ flipped) : flipped) << "shot " << s << " column " << q;
      }
    }
    EXPECT_GT(ones, 300u);
    EXPECT_LT(ones, 700u);
  }
}

TEST(FrameSampler, SeedsRepeatAndDiffer) {
  const std::vector<QPUOp> ops = {rec(OP_qc_reset, 4), rec(OP_qc_had, 15), rec(OP_qc_read, 15, 0, 2)};
  EXPECT_EQ(sample(ops, 500, 4, 3), sample(ops, 500, 4, 3));
  EXPECT_NE(sample(ops, 500, 4, 3), sample(ops, 500, 4, 4));
}

TEST(FrameProgram, RefusesWhatFramesCannotCarry) {
  auto refusal = [](const std::vector<QPUOp>& ops) -> std::string {
    try {
      compile_frames(ops.data(), ops.size(), 1);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  const QPUOp reset = rec(OP_qc_reset, 2), h = rec(OP_qc_had, bit(0)), read = rec(OP_qc_read, bit(0), 0, 2);
  EXPECT_NE(refusal({reset, h, read, rec(OP_qc_had, bit(1), 0, 0, 2)}).find("qc.had() is conditioned on flag 2"),
            std::string::npos);
  EXPECT_EQ(refusal({reset, rec(OP_qc_t, 1)}), "qc.t has not been implemented for the Clifford sim.");
  EXPECT_EQ(refusal({h}), "qc.reset() has not been called or did not succeed.");
  EXPECT_NE(refusal({reset, rec(OP_qc_x, bit(2))}).find("qubit 2 of 2"), std::string::npos);
  QPUOp jump = rec(OP_qc_jump_fwd, 5, 0, 0, 2);
  EXPECT_NE(refusal({reset, h, read, jump}).find("forward jump on flag 2"), std::string::npos);
  // A condition on a flag no measurement has set is the same in every shot: taken.
  EXPECT_EQ(refusal({reset, rec(OP_qc_had, bit(1), 0, 0, -9), read}), "");
}

}  // namespace
