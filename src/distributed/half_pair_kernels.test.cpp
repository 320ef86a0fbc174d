// Each side of a pair, computed alone, against the two-block kernel of every SIMD build: the
// kept block must be bit for bit what the kernel leaves there, for every kind of gate, with and
// without in-block conditions, on data with +0.0 pairs, -0.0 and mixed amplitudes, computed in
// aligned pieces as the distributed register does.
#include "distributed/half_pair_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "statevector/core_block_kernels.h"

namespace Veltrane {
namespace {

constexpr uint64_t kTerms = 256;

std::vector<Complex> random_block(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<Complex> v(kTerms);
  for (uint64_t i = 0; i < kTerms; ++i) {
    switch (rng() % 5) {
      case 0: v[i] = Complex(0.0, 0.0); break;  // +0.0 pairs are left alone by the matrix kernels
      case 1: v[i] = Complex(-0.0, uniform(rng)); break;
      default: v[i] = Complex(uniform(rng), uniform(rng)); break;
    }
  }
  return v;
}

bool same_bits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

struct Case {
  HalfPairKind kind;
  uint64_t cond, anti;
};

TEST(HalfPairKernels, EachSideEqualsTheTwoBlockKernelBitForBit) {
  std::mt19937_64 rng(12345);
  // Negative real parts with positive imaginary ones make the products of +0.0 sum to -0.0 in
  // both rows: a pair that the kernel skips must stay as it was.
  const Complex cmatrix[4] = {{-0.6, 0.25}, {-0.3, 0.8}, {-0.5, 0.125}, {-0.7, 0.3}};
  const double rmatrix[4] = {-0.6, -0.8, -0.8, -0.6};
  const Case cases[] = {
      {HalfPairKind::hadamard, 0, 0},    {HalfPairKind::hadamard, 0b101, 0b001},
      {HalfPairKind::cnot, 0, 0},        {HalfPairKind::cnot, 0b1000000, 0},
      {HalfPairKind::complex2x2, 0, 0},  {HalfPairKind::complex2x2, 0b10010, 0b10},
      {HalfPairKind::real2x2, 0, 0},     {HalfPairKind::real2x2, 0b1, 0b1},
      {HalfPairKind::real2x2, 0b11000000, 0b01000000},
  };
  for (SimdLevel level : {SimdLevel::portable, SimdLevel::sse2, SimdLevel::avx2}) {
    const BlockKernels* kernels = block_kernels_for(level);
    if (kernels == nullptr) continue;
    for (const Case& c : cases) {
      for (uint64_t piece : {kTerms, uint64_t(64), uint64_t(4), uint64_t(1)}) {
        SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(level) << " kind " << static_cast<int>(c.kind)
                                        << " cond " << c.cond << " anti " << c.anti << " piece " << piece);
        const std::vector<Complex> lo = random_block(rng), hi = random_block(rng);
        std::vector<Complex> want_lo = lo, want_hi = hi;
        switch (c.kind) {
          case HalfPairKind::hadamard: kernels->op_had(want_lo.data(), want_hi.data(), kTerms, 0, c.cond, c.anti); break;
          case HalfPairKind::cnot: kernels->op_cnot(want_lo.data(), want_hi.data(), kTerms, 0, c.cond, c.anti); break;
          case HalfPairKind::complex2x2:
            kernels->op_complex2x2(want_lo.data(), want_hi.data(), kTerms, 0, c.cond, c.anti, cmatrix);
            break;
          case HalfPairKind::real2x2:
            kernels->op_real2x2(want_lo.data(), want_hi.data(), kTerms, 0, c.cond, c.anti, rmatrix);
            break;
        }
        for (bool upper : {false, true}) {
          HalfPair op;
          op.kind = c.kind;
          op.upper = upper;
          op.cond = c.cond;
          op.anti = c.anti;
          for (int e = 0; e < 4; ++e) {
            op.complex_matrix[e] = cmatrix[e];
            op.real_matrix[e] = rmatrix[e];
          }
          std::vector<Complex> mine = upper ? hi : lo;
          const std::vector<Complex> other = upper ? lo : hi;
          for (uint64_t at = 0; at < kTerms; at += piece)
            apply_half_pair(op, mine.data() + at, other.data() + at, at, piece);
          EXPECT_TRUE(same_bits(mine, upper ? want_hi : want_lo)) << (upper ? "upper" : "lower");
        }
      }
    }
  }
}

TEST(HalfPairKernels, ConditionLeavesUnselectedPositionsAlone) {
  // Only positions with bit 2 set and bit 0 clear change (a controlled Hadamard, one anti-control).
  std::vector<Complex> mine(16), other(16);
  for (uint64_t i = 0; i < 16; ++i) {
    mine[i] = Complex(1.0 + static_cast<double>(i), 0.0);
    other[i] = Complex(0.5, -1.0);
  }
  const std::vector<Complex> before = mine;
  HalfPair op;
  op.kind = HalfPairKind::hadamard;
  op.upper = true;
  op.cond = 0b101;
  op.anti = 0b001;
  for (uint64_t at = 0; at < 16; at += 2) apply_half_pair(op, mine.data() + at, other.data() + at, at, 2);
  for (uint64_t i = 0; i < 16; ++i) {
    if ((i & 0b101) == 0b100) {
      EXPECT_EQ(mine[i].real(), (0.5 - before[i].real()) * kHadamardFactor) << i;
      EXPECT_EQ(mine[i].imag(), (-1.0 - 0.0) * kHadamardFactor) << i;
    } else {
      EXPECT_EQ(mine[i], before[i]) << i;
    }
  }
}

}  // namespace
}  // namespace Veltrane
