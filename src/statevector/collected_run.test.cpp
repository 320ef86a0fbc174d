#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "statevector/core_block.h"
#include "statevector/core_register.h"
#include "statevector/core_register_test_helpers.h"
#include "util/random.h"

using Veltrane::Complex;
using Veltrane::QPU;
using namespace Veltrane::register_testing;

namespace {

uint64_t bit(uint64_t q) { return uint64_t(1) << q; }

// A random program of the gates a run collects (and a few it does not), on qubits chosen from
// `pool` (all of them when empty): targets, controls and anti-controls in-block and
// block-selecting, several targets per record, anti-controls on diagonal targets.
void random_program(QPU& q, uint64_t n, int gates, uint32_t seed, const std::vector<unsigned>& pool,
                    bool with_others) {
  set_random_seed(seed);
  auto pick = [&]() -> uint64_t {
    if (pool.empty()) return bit(random_int_inclusive(0, static_cast<uint32_t>(n) - 1));
    return bit(pool[random_int_inclusive(0, static_cast<uint32_t>(pool.size()) - 1)]);
  };
  for (int g = 0; g < gates; ++g) {
    uint64_t t = pick();
    if (random_int_inclusive(0, 5) == 0) t |= pick();
    uint64_t c = 0, a = 0;
    for (int k = random_int_inclusive(0, 2); k > 0; --k) c |= pick();
    c &= ~t;
    if (c && random_int_inclusive(0, 1)) a = c & (0 - c);
    const double angle = 360.0 * random_plus_minus();
    const int kinds = with_others ? 13 : 12;
    switch (random_int_inclusive(0, kinds - 1)) {
      case 0: q.hadamard(t, c, a, 0); break;
      case 1: q.cnot(t, c, a, 0); break;
      case 2: q.op_not(t, 0, 0, 0); break;
      case 3: q.cz(t, c, a, 0); break;
      case 4: q.phase(angle, t, c, a, 0); break;
      case 5: q.rx(angle, t, c, a, 0); break;
      case 6: q.ry(angle, t, c, a, 0); break;
      case 7: q.rz(angle, t, c, a, 0); break;
      case 8: q.phase(-90.0, t, c, a | (t & (0 - t)), 0); break;  // an anti-control on a target
      case 9: q.phase(180.0, t, c, a, 0); break;
      case 10: q.cswap(t | pick(), c, a, 0); break;
      case 11: q.y(t, c, a, 0); break;
      default: q.ppr(angle, t | (c & ~a), a, 0, 0, 0); break;
    }
  }
}

struct Outcome {
  std::vector<Complex> amplitudes;
  std::vector<bool> zero_hints;
};

// The program inside one gate run, from |0> (the first gates meet all-zero blocks) or from a
// state with every amplitude nonzero; with `collapse`, a measurement in the middle zeroes blocks
// and the gates after it meet all-zero blocks again.
Outcome run_program(uint64_t n, int64_t block_qubits, int64_t threads, bool collect, int gates, uint32_t seed,
                    const std::vector<unsigned>& pool, bool with_others, bool scrambled, bool collapse,
                    int64_t fusion = 0, uint64_t* fused = nullptr) {
  QPU q(nullptr);
  q.sim_params.max_num_threads = threads;
  q.sim_params.fusion_qubits = fusion;
  setup(q, n, block_qubits, threads != 1);
  q.collect_runs = collect;
  {
    QPU::GateRun run(q);
    if (scrambled) scramble(q, seed + 1000);
    random_program(q, n, gates / 2, seed, pool, with_others);
    if (collapse) {
      set_random_seed(seed + 7);
      q.read(bit(n - 1) | bit(n / 2), 0, 0);
    }
    random_program(q, n, gates - gates / 2, seed + 500, pool, with_others);
  }
  Outcome out{amplitudes(q), {}};
  for (const auto& block : q.blocks) out.zero_hints.push_back(block->all_zero);
  if (fused != nullptr) *fused = q.fused_matrices();
  return out;
}

bool same_bits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

}  // namespace

// Collected runs give the bits of gate-by-gate application on every geometry: one block, blocks
// smaller and larger than a tile, with and without workers; gates on few qubits (runs stay long,
// several tiles per block) and on any qubit (runs end when their qubits no longer fit).
TEST(QPURuns, CollectedRunsEqualGateByGateApplicationToTheLastBit) {
  struct Case {
    uint64_t n;
    int64_t block_qubits;  // 0: automatic
    int64_t threads;       // max_num_threads (0: automatic, 1: no workers)
    std::vector<unsigned> pool;
  };
  const std::vector<Case> cases = {
      {16, 0, 0, {}},  {16, 16, 1, {}},         {16, 16, 0, {}},         {17, 15, 0, {}},
      {17, 9, 0, {}},  {17, 4, 1, {}},          {18, 14, 2, {}},         {18, 0, 0, {0, 3, 15, 17}},
      {18, 0, 4, {}},  {18, 0, 1, {1, 2, 16}},  {17, 17, 0, {15, 16}},   {16, 12, 0, {0, 1, 2, 3, 4, 5}},
      // Small registers: the whole state one tile (one block, or gathered from several).
      {12, 0, 0, {}},  {13, 0, 0, {}},          {14, 11, 0, {}},         {5, 2, 0, {}},
      {15, 0, 0, {}},  {16, 0, 0, {0, 13, 14, 15}},
  };
  for (const Case& c : cases) {
    for (uint32_t seed : {1u, 2u}) {
      for (bool others : {false, true}) {
        const bool scrambled = seed == 1, collapse = others;
        const Outcome expect =
            run_program(c.n, c.block_qubits, c.threads, false, 300, seed, c.pool, others, scrambled, collapse);
        const Outcome got =
            run_program(c.n, c.block_qubits, c.threads, true, 300, seed, c.pool, others, scrambled, collapse);
        EXPECT_TRUE(same_bits(got.amplitudes, expect.amplitudes))
            << "n " << c.n << " block qubits " << c.block_qubits << " threads " << c.threads << " pool size "
            << c.pool.size() << " seed " << seed << " with others " << others;
        EXPECT_EQ(got.zero_hints, expect.zero_hints);
      }
    }
  }
}

// The gates of a run stay with the register until something needs the state: the blocks get
// no tasks (with collection off, the same gates are queued in the blocks).
TEST(QPURuns, ARunKeepsItsGatesUntilTheStateIsNeeded) {
  Complex read_back[2];
  for (bool collect : {true, false}) {
    QPU q(nullptr);
    setup(q, 16, 12, true);
    q.hadamard(0xFFFF, 0, 0, 0);
    const Complex start = q.get_value(0);
    q.collect_runs = collect;
    QPU::GateRun run(q);
    q.ry(30.0, bit(3), 0, 0, 0);
    q.phase(40.0, bit(5), bit(14), 0, 0);
    q.cnot(bit(2), bit(7), 0, 0);
    size_t queued = 0;
    for (const auto& block : q.blocks) queued += block->queue.size();
    if (collect)
      EXPECT_EQ(queued, 0u);
    else
      EXPECT_GT(queued, 0u);
    // A read of the state applies them first (the RY changes amplitude 0).
    read_back[collect] = q.get_value(0);
    EXPECT_NE(read_back[collect], start);
  }
  EXPECT_EQ(read_back[0], read_back[1]);
}

// Reads of the state inside an open run see every gate collected before them, and a measurement
// in the middle of a run draws the same outcome.
TEST(QPURuns, StateAccessInsideARunSeesTheCollectedGates) {
  const uint64_t n = 16;
  auto session = [&](bool collect, std::vector<Complex>& seen, std::vector<double>& sums) {
    QPU q(nullptr);
    setup(q, n, 12, true);
    q.collect_runs = collect;
    {
      QPU::GateRun run(q);
      scramble(q, 5);
      q.hadamard(bit(15) | bit(3), 0, 0, 0);
      q.cnot(bit(14), bit(2), 0, 0);
      q.phase(33.0, bit(13), bit(15), 0, 0);
      seen.push_back(q.get_value(0xABCD));
      sums.push_back(q.peek_read_probability_sv(0, bit(15), 0.0));
      q.ry(50.0, bit(12), 0, 0, 0);
      Complex peeked;
      q.peek_value(0x1234, &peeked);
      seen.push_back(peeked);
      q.set_value(7, Complex(0.25, -0.5));
      q.cz(bit(7), bit(15), 0, 0);
      sums.push_back(q.peek_total_probability());
      q.rz(70.0, bit(0), 0, 0, 0);
      set_random_seed(9);
      sums.push_back(static_cast<double>(q.read(bit(0) | bit(14), 0, 0)));
      q.hadamard(bit(9), bit(0), 0, 0);
      q.rx(20.0, bit(10), 0, 0, 0);
      sums.push_back(q.pps(bit(10), bit(9)));
      q.ry(10.0, bit(11), 0, 0, 0);
    }
    const auto all = amplitudes(q);
    seen.insert(seen.end(), all.begin(), all.end());
  };
  std::vector<Complex> expect_seen, got_seen;
  std::vector<double> expect_sums, got_sums;
  session(false, expect_seen, expect_sums);
  session(true, got_seen, got_sums);
  EXPECT_TRUE(same_bits(got_seen, expect_seen));
  ASSERT_EQ(got_sums.size(), expect_sums.size());
  EXPECT_EQ(std::memcmp(got_sums.data(), expect_sums.data(), got_sums.size() * sizeof(double)), 0);
  // The values depend on the gates before them: a state without them differs.
  EXPECT_NE(got_seen[0], Complex(0.0, 0.0));
}

// Fused runs stay within 1e-12 of gate-by-gate application on every geometry: a register that
// is one tile (small, one block or a few), tiles gathered from blocks smaller and larger than a
// tile, with workers and on one thread; gates on any qubit, on the lowest and highest few only,
// with controls and anti-controls (some too wide to fuse), measurements in the middle; every
// width. Each case must fuse something, or it would compare gate-by-gate with itself.
TEST(QPURuns, FusedRunsStayCloseToGateByGateApplication) {
  struct Case {
    uint64_t n;
    int64_t block_qubits;
    int64_t threads;
    std::vector<unsigned> pool;
  };
  const std::vector<Case> cases = {
      {3, 0, 0, {}},       {8, 0, 1, {}},          {12, 0, 0, {}},      {13, 0, 0, {}},
      {14, 11, 0, {}},     {16, 0, 0, {}},         {17, 9, 0, {}},      {16, 16, 1, {}},
      {18, 0, 1, {}},      {17, 0, 0, {0, 1, 2, 14, 15, 16}},          {16, 12, 0, {0, 1, 2, 3, 4, 5}},
      {18, 14, 2, {0, 3, 15, 17}},
  };
  for (const Case& c : cases) {
    for (int64_t width : {2, 3, 4, 5}) {
      for (bool others : {false, true}) {
        const uint32_t seed = static_cast<uint32_t>(width) + 10;
        // From |0> a pool of a few qubits leaves blocks all zero, which no run collects.
        const bool scrambled = !others || !c.pool.empty(), collapse = others;
        const Outcome expect =
            run_program(c.n, c.block_qubits, c.threads, false, 400, seed, c.pool, others, scrambled, collapse);
        uint64_t fused = 0;
        const Outcome got = run_program(c.n, c.block_qubits, c.threads, true, 400, seed, c.pool, others, scrambled,
                                        collapse, width, &fused);
        double worst = 0.0;
        for (size_t i = 0; i < got.amplitudes.size(); ++i)
          worst = std::max(worst, std::abs(got.amplitudes[i] - expect.amplitudes[i]));
        const std::string where = "n " + std::to_string(c.n) + " block qubits " + std::to_string(c.block_qubits) +
                                  " threads " + std::to_string(c.threads) + " width " + std::to_string(width) +
                                  " with others " + std::to_string(others);
        EXPECT_LT(worst, 1e-12) << where;
        EXPECT_GT(fused, 0u) << where;
        EXPECT_EQ(got.zero_hints, expect.zero_hints) << where;
      }
    }
  }
}

// A fusion setting of 0 after fused runs gives the bits of gate-by-gate application again (a
// reset of the same register sets the run up afresh).
TEST(QPURuns, FusionOffAgainIsGateByGateToTheLastBit) {
  auto final_state = [](int64_t first, int64_t second, bool collect) {
    QPU q(nullptr);
    q.sim_params.fusion_qubits = first;
    setup(q, 16, 0, true);
    q.sim_params.fusion_qubits = second;
    EXPECT_TRUE(q.reset(16, nullptr));
    q.collect_runs = collect;
    {
      QPU::GateRun run(q);
      scramble(q, 4);
      random_program(q, 16, 300, 21, {}, false);
    }
    EXPECT_EQ(q.fused_matrices(), 0u);
    return amplitudes(q);
  };
  EXPECT_TRUE(same_bits(final_state(4, 0, true), final_state(0, 0, false)));
}
