#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "util/byte_size.h"
#include "util/complex_matrix.h"
#include "util/cpu_features.h"
#include "util/random.h"
#include "util/stopwatch.h"

TEST(Random, SeededDrawsAreKnownAndTakeTwoOutputsEach) {
  // Outputs of MT19937 seeded with 42: 1608637542, 3421126067, 4083286876, 787846414, ...
  set_random_seed(42);
  EXPECT_EQ(random_zero_to_one(), 0.796542984287846);
  EXPECT_EQ(random_plus_minus(), -0.633130424213263);
  // The fifth output: both real draws consumed exactly two outputs.
  EXPECT_EQ(random_int_inclusive(0, UINT32_MAX), 3143890026u);
}

TEST(Random, SameSeedSameStream) {
  set_random_seed(7);
  double a[5];
  for (double& v : a) v = random_zero_to_one();
  set_random_seed(7);
  for (double v : a) EXPECT_EQ(random_zero_to_one(), v);
}

TEST(Random, AThreadStreamRepeatsWithItsSeedAndLeavesTheSharedSourceAlone) {
  set_random_seed(7);
  const double shared_first = random_zero_to_one();
  set_random_seed(7);
  std::vector<double> seen[2];
  {
    ThreadRandomStream outer(99);
    for (int i = 0; i < 4; ++i) seen[0].push_back(random_zero_to_one());
    {
      ThreadRandomStream inner(99);  // nested: its own stream, then the outer one goes on
      EXPECT_EQ(random_zero_to_one(), seen[0][0]);
    }
    seen[0].push_back(random_zero_to_one());
    outer.reseed(99);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(random_zero_to_one(), seen[0][i]);
  }
  // another thread with the same seed draws the same values, side by side with this one
  std::thread other([&] {
    ThreadRandomStream own(99);
    for (int i = 0; i < 5; ++i) seen[1].push_back(random_zero_to_one());
  });
  other.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[0][0], seen[0][1]);
  // the process-wide source gave nothing to the streams
  EXPECT_EQ(random_zero_to_one(), shared_first);
}

TEST(Random, IntegerDrawsStayInRangeAndConsumeOneOutputWithoutRejection) {
  set_random_seed(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(random_int_inclusive(5, 5), 5u);
  std::mt19937 mirror(1);
  for (int i = 0; i < 3; ++i) mirror();
  EXPECT_EQ(random_int_inclusive(0, UINT32_MAX), static_cast<uint32_t>(mirror()));
  for (int i = 0; i < 1000; ++i) {
    uint32_t v = random_int_inclusive(10, 16);
    EXPECT_GE(v, 10u);
    EXPECT_LE(v, 16u);
  }
}

TEST(Random, RealDrawsNeverReachTheUpperBound) {
  set_random_seed(3);
  for (int i = 0; i < 10000; ++i) {
    double a = random_zero_to_one(), b = random_plus_minus();
    ASSERT_GE(a, 0.0);
    ASSERT_LT(a, 1.0);
    ASSERT_GE(b, -1.0);
    ASSERT_LT(b, 1.0);
  }
}

TEST(ByteSize, Units) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},        {1023, "1023 bytes"},     {1024, "1 KB"},
      {1536, "1.5 KB"},      {1048575, "1024 KB"},     {1048576, "1 MB"},
      {1ull << 30, "1 GB"},  {3ull << 39, "1.5 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_byte_size(bytes), text) << bytes;
}

// Must run before any tic in this process: the stopwatch then counts from the clock's epoch.
TEST(Stopwatch, TocWithoutTicCountsFromTheEpoch) {
  const double since_epoch =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(Veltrane::toc(), since_epoch, 60.0);
}

TEST(Stopwatch, MeasuresForwardFromTic) {
  Veltrane::tic();
  double t = Veltrane::toc();
  EXPECT_GE(t, 0.0);
  EXPECT_LT(t, 60.0);
}

TEST(ComplexMatrix, IdentityTolerance) {
  ComplexMatrix m = ComplexMatrix::identity(2);
  EXPECT_TRUE(m.is_identity());
  EXPECT_TRUE(ComplexMatrix().is_identity());
  m.at(0, 1) = 1e-8;
  EXPECT_TRUE(m.is_identity());
  m.at(0, 1) = 1e-7;
  EXPECT_FALSE(m.is_identity());
  // An element that is not a number is not within any tolerance.
  m.at(0, 1) = std::nan("");
  EXPECT_FALSE(m.is_identity());
  m.at(0, 1) = 0.0;
  m.at(1, 1) = Veltrane::Complex(1.0, std::nan(""));
  EXPECT_FALSE(m.is_identity());
}

TEST(ComplexMatrix, ProductAndTransposes) {
  using C = Veltrane::Complex;
  ComplexMatrix a(2, 2, {C(1, 1), C(2, 0), C(0, 3), C(4, -1)});
  ComplexMatrix b(2, 2, {C(0, 1), C(1, 0), C(2, 2), C(0, -1)});
  ComplexMatrix p = a * b;
  // (1+i)i + 2(2+2i) = 3+5i ; (1+i) + 2(-i) = 1-i ; 3i*i + (4-i)(2+2i) = 7+6i ; 3i + (4-i)(-i) = -1-i
  EXPECT_EQ(p.at(0, 0), C(3, 5));
  EXPECT_EQ(p.at(0, 1), C(1, -1));
  EXPECT_EQ(p.at(1, 0), C(7, 6));
  EXPECT_EQ(p.at(1, 1), C(-1, -1));
  ComplexMatrix t = a.transpose();
  EXPECT_EQ(t.at(0, 1), C(0, 3));
  EXPECT_EQ(t.at(1, 0), C(2, 0));
  ComplexMatrix h = a.conjugate_transpose();
  EXPECT_EQ(h.at(0, 1), C(0, -3));
  EXPECT_EQ(h.at(1, 1), C(4, 1));
  a.transpose_in_place();
  EXPECT_EQ(a.elements, t.elements);
  // A unitary times its adjoint is the identity.
  const double r = std::sqrt(0.5);
  ComplexMatrix u(2, 2, {C(r, 0), C(0, r), C(0, r), C(r, 0)});
  EXPECT_TRUE((u * u.conjugate_transpose()).is_identity());
  EXPECT_THROW(a * ComplexMatrix(3, 3), std::runtime_error);
}

TEST(CpuFeatures, TheLevelsUpToTheBestRunAndNoneAbove) {
  using Veltrane::SimdLevel;
  const SimdLevel best = Veltrane::best_simd_level();
  for (SimdLevel level : {SimdLevel::portable, SimdLevel::sse2, SimdLevel::avx2}) {
    EXPECT_EQ(Veltrane::cpu_runs(level), static_cast<int>(level) <= static_cast<int>(best))
        << static_cast<int>(level);
  }
}
