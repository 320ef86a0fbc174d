#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames/frame_kernels.h"
#include "frames/frame_program.h"
#include "frames/frame_sampler.h"
#include "machine/noise_channel.h"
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

// Noise into frames: one column a shot per bit, several words.

FrameNoise one_event(double p, uint8_t pattern) {
  FrameNoise n;
  n.p = p;
  n.cumulative = {1.0};
  n.pattern = {pattern};
  return n;
}

TEST(FrameNoise, ProbabilityZeroAndOneReachNoShotAndEveryShot) {
  // 130 shots over 4 words: words 0 and 1 whole, 2 bits of word 2, nothing of word 3.
  const uint64_t W = 4, shots = 130;
  FrameRandom rng(3);
  std::vector<uint64_t> x0(W, 0), z0(W, 0), x1(W, 0), z1(W, 0);
  apply_pauli_noise(one_event(0.0, 0xF), rng, shots, x0.data(), z0.data(), x1.data(), z1.data(), nullptr);
  for (const auto* c : {&x0, &z0, &x1, &z1}) EXPECT_EQ(*c, std::vector<uint64_t>(W, 0));
  // Y on channel qubit 0, X on channel qubit 1: bits x0, z0, x1 (pattern 0b0111).
  apply_pauli_noise(one_event(1.0, 0x7), rng, shots, x0.data(), z0.data(), x1.data(), z1.data(), nullptr);
  const std::vector<uint64_t> all = {~uint64_t(0), ~uint64_t(0), 3, 0};
  EXPECT_EQ(x0, all);
  EXPECT_EQ(z0, all);
  EXPECT_EQ(x1, all);
  EXPECT_EQ(z1, std::vector<uint64_t>(W, 0));
  // Under a condition only the shots whose condition bit is set; a second pass undoes the first.
  const std::vector<uint64_t> cond = {0x8000000000000001ull, 0, 2, ~uint64_t(0)};
  apply_pauli_noise(one_event(1.0, 0x1), rng, shots, x0.data(), z0.data(), nullptr, nullptr, cond.data());
  EXPECT_EQ(x0, (std::vector<uint64_t>{~cond[0], ~uint64_t(0), 1, 0}));
  EXPECT_EQ(z0, all);
}

TEST(FrameNoise, EventsFollowTheChannelInEveryWordAndBit) {
  // Depolarizing-like: X, Y, Z with weights 1, 2, 3, at a rare probability (gaps skipped) and a
  // common one (a draw per shot). Each Pauli's share and each bit position's count must hold.
  const uint64_t W = 64, shots = 64 * W;
  for (double p : {0.02, 0.6}) {
    FrameNoise n;
    n.p = p;
    n.cumulative = {1.0, 3.0, 6.0};
    n.pattern = {0x1, 0x3, 0x2};
    uint64_t x_count = 0, z_count = 0, y_count = 0, rounds = 40;
    std::vector<uint64_t> per_bit(64, 0);
    FrameRandom rng(11);
    for (uint64_t r = 0; r < rounds; ++r) {
      std::vector<uint64_t> x(W, 0), z(W, 0);
      apply_pauli_noise(n, rng, shots, x.data(), z.data(), nullptr, nullptr, nullptr);
      for (uint64_t w = 0; w < W; ++w) {
        x_count += __builtin_popcountll(x[w] & ~z[w]);
        y_count += __builtin_popcountll(x[w] & z[w]);
        z_count += __builtin_popcountll(z[w] & ~x[w]);
        for (int b = 0; b < 64; ++b) per_bit[b] += ((x[w] | z[w]) >> b) & 1;
      }
    }
    const double total = static_cast<double>(shots * rounds);
    auto near = [&](uint64_t count, double q, const char* what) {
      const double mean = total * q, sd = std::sqrt(total * q * (1 - q));
      EXPECT_NEAR(static_cast<double>(count), mean, 6 * sd) << what << " at p = " << p;
    };
    near(x_count, p / 6, "X");
    near(y_count, p / 3, "Y");
    near(z_count, p / 2, "Z");
    for (int b = 0; b < 64; ++b) {
      const double per = total / 64, mean = per * p, sd = std::sqrt(per * p * (1 - p));
      EXPECT_NEAR(static_cast<double>(per_bit[b]), mean, 6 * sd) << "bit " << b << " at p = " << p;
    }
  }
}

TEST(FrameNoise, ReadoutFlipsDependOnTheValueRead) {
  const uint64_t W = 4, shots = 200;
  FrameRandom rng(5);
  // One flag: 1 always becomes 0, 0 never changes. The flag read inverted swaps the roles.
  const std::vector<FrameNoise> one_to_zero = {one_event(0.0, 1), one_event(1.0, 1)};
  const std::vector<uint64_t> start = {0x00FF00FF00FF00FFull, 0x1234567890ABCDEFull, 0xFFull, 0};
  for (bool inverted : {false, true}) {
    std::vector<uint64_t> flag = start, flips(2 * W);
    uint64_t* columns[2] = {flag.data(), nullptr};
    const bool invert[2] = {inverted, false}, constant[2] = {false, false};
    apply_readout_noise(one_to_zero.data(), rng, shots, 1, columns, invert, constant, nullptr, flips.data(), W);
    const uint64_t live_last = (uint64_t(1) << (shots - 192)) - 1;
    for (uint64_t w = 0; w < W; ++w) {
      const uint64_t live = w < 3 ? ~uint64_t(0) : w == 3 ? live_last : 0;
      // Inverted, the flag reads 1 where its bit is 0: those bits become 1.
      EXPECT_EQ(flag[w], inverted ? start[w] | live : 0) << "word " << w;
    }
  }
  // Two flags: value v is always stored as v + 1 (mod 4); a flag beyond the second column is
  // the constant 1, which is read but never written.
  std::vector<FrameNoise> next(4);
  for (unsigned v = 0; v < 4; ++v) next[v] = one_event(1.0, static_cast<uint8_t>(v ^ ((v + 1) & 3)));
  std::vector<uint64_t> f0 = start, f1 = {0xF0F0F0F0F0F0F0F0ull, 0, ~uint64_t(0), 0}, flips(2 * W);
  {
    uint64_t* columns[2] = {f0.data(), f1.data()};
    const bool invert[2] = {false, false}, constant[2] = {false, false};
    apply_readout_noise(next.data(), rng, 64, 2, columns, invert, constant, nullptr, flips.data(), W);
    const uint64_t v0 = start[0], v1 = 0xF0F0F0F0F0F0F0F0ull;
    EXPECT_EQ(f0[0], ~v0);
    EXPECT_EQ(f1[0], v1 ^ v0);  // bit 1 changes where bit 0 carries
    EXPECT_EQ(f0[1], start[1]);  // beyond the 64 shots: untouched
  }
  {
    std::vector<uint64_t> g0 = start;
    uint64_t* columns[2] = {g0.data(), nullptr};
    const bool invert[2] = {false, false}, constant[2] = {false, true};
    const std::vector<uint64_t> cond = {~uint64_t(0) << 32, 0, 0, 0};
    apply_readout_noise(next.data(), rng, 64, 2, columns, invert, constant, cond.data(), flips.data(), W);
    EXPECT_EQ(g0[0], start[0] ^ cond[0]);  // v = 2 + bit 0: bit 0 always flips where the condition holds
  }
}

TEST(FrameNoise, ProgramsTakePauliChannelsAndReadoutErrors) {
  const uint64_t x_always = register_pauli_channel(1, {1.0, 0.0, 0.0});
  const uint64_t never = register_pauli_channel(2, std::vector<double>(15, 0.0));
  const uint64_t flip_ones = register_readout_error(1, {1.0, 0.0, 1.0, 0.0});
  auto noise = [](uint64_t id, uint64_t targets, int64_t classical = 0) {
    return rec(OP_qc_noise, targets, id, 0, classical);
  };
  auto readout = [](uint64_t id, int64_t flag) { return rec(OP_qc_readout_error, 0, id, flag); };
  // Qubit 0: X always, read 1, then the readout error stores 0. Qubit 1: a two-qubit channel of no
  // error, read 0. Qubit 2: H, read into flag 4, X noise on qubit 3 under flag 4: flag 5 = flag 4.
  const std::vector<QPUOp> ops = {rec(OP_qc_reset, 4),
                                  noise(x_always, bit(0)),
                                  rec(OP_qc_read, bit(0), 0, 2),
                                  readout(flip_ones, 2),
                                  noise(never, bit(0) | bit(1)),
                                  rec(OP_qc_read, bit(0) | bit(1), 0, 6),
                                  rec(OP_qc_had, bit(2)),
                                  rec(OP_qc_read, bit(2), 0, 4),
                                  noise(x_always, bit(3), 4),
                                  rec(OP_qc_read, bit(3), 0, 5)};
  const uint64_t shots = 5000, columns = 6;
  const auto out = sample(ops, shots, columns);
  uint64_t ones = 0;
  for (uint64_t s = 0; s < shots; ++s) {
    const uint8_t* row = &out[s * columns];
    ASSERT_EQ(row[0], 0) << "shot " << s;
    ASSERT_EQ(row[4], 1) << "shot " << s;  // qubit 0 still holds its X
    ASSERT_EQ(row[5], 0) << "shot " << s;
    ASSERT_EQ(row[3], row[2]) << "shot " << s;
    ones += row[2];
  }
  EXPECT_NEAR(static_cast<double>(ones), 2500.0, 6 * 35.4);
  EXPECT_EQ(sample(ops, 300, columns, 9), sample(ops, 300, columns, 9));

  auto refusal = [](const std::vector<QPUOp>& program) -> std::string {
    try {
      compile_frames(program.data(), program.size(), 1);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  const double g = std::sqrt(0.5);
  const uint64_t damping = register_kraus_channel(1, {{{1, 0}, {0, 0}, {0, 0}, {g, 0}}, {{0, 0}, {g, 0}, {0, 0}, {0, 0}}});
  const QPUOp reset = rec(OP_qc_reset, 2);
  EXPECT_EQ(refusal({reset, noise(damping, bit(0))}),
            "Error: the frame sampler takes Pauli noise only; noise channel " + std::to_string(damping) +
                " is a Kraus channel that is not a Pauli channel.");
  EXPECT_EQ(refusal({reset, noise(x_always, bit(0) | bit(1))}),
            "Error: noise channel " + std::to_string(x_always) + " acts on 1 qubit(s), but the record names 2.");
  EXPECT_EQ(refusal({reset, noise(flip_ones, bit(0))}),
            "Error: noise channel " + std::to_string(flip_ones) +
                " is a readout error; a noise record needs a quantum channel.");
  EXPECT_EQ(refusal({reset, readout(x_always, 2)}),
            "Error: noise channel " + std::to_string(x_always) +
                " is not a readout error; a readout-error record needs one.");
  EXPECT_EQ(refusal({reset, noise(x_always, bit(2))}),
            "Error: a noise record names a qubit beyond the register of 2 qubits.");
  EXPECT_EQ(refusal({noise(x_always, bit(0))}), "qc.reset() has not been called or did not succeed.");
}

}  // namespace
