#include "statevector/fused_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "util/random.h"

using Veltrane::Complex;
using Veltrane::FusedKernels;

namespace {

std::vector<const FusedKernels*> builds() {
  std::vector<const FusedKernels*> out = {&Veltrane::portable_fused_kernels};
  if (const FusedKernels* k = Veltrane::avx2_fused_kernels()) out.push_back(k);
  if (const FusedKernels* k = Veltrane::avx512_fused_kernels()) out.push_back(k);
  return out;
}

Complex random_complex() { return Complex(random_plus_minus(), random_plus_minus()); }

// The matrix product written out position by position: amplitude i is row (i's fused bits) of
// the matrix against its group.
std::vector<Complex> reference(const std::vector<Complex>& in, const std::vector<uint64_t>& qubits,
                               const std::vector<Complex>& m) {
  const uint64_t dim = uint64_t(1) << qubits.size();
  uint64_t fused = 0;
  for (uint64_t q : qubits) fused |= q;
  std::vector<Complex> out(in.size());
  for (uint64_t i = 0; i < in.size(); ++i) {
    uint64_t row = 0;
    for (size_t j = 0; j < qubits.size(); ++j)
      if (i & qubits[j]) row |= uint64_t(1) << j;
    Complex sum(0.0, 0.0);
    for (uint64_t c = 0; c < dim; ++c) {
      uint64_t at = i & ~fused;
      for (size_t j = 0; j < qubits.size(); ++j)
        if ((c >> j) & 1) at |= qubits[j];
      sum += m[row * dim + c] * in[at];
    }
    out[i] = sum;
  }
  return out;
}

}  // namespace

// Every width on every build: the fused qubits at the bottom (groups side by side), in the
// middle and at the top, and spanning the whole run (a single group); runs of one to many groups.
TEST(FusedKernels, EveryWidthAndBuildMatchesTheMatrixProduct) {
  struct Case {
    unsigned run_qubits;
    std::vector<unsigned> fused;
  };
  const std::vector<Case> cases = {
      {1, {0}},          {3, {1}},       {6, {5}},          {2, {0, 1}},          {7, {0, 6}},
      {7, {2, 3}},       {3, {0, 1, 2}}, {8, {1, 4, 7}},    {9, {0, 2, 3}},       {4, {0, 1, 2, 3}},
      {10, {3, 5, 6, 9}}, {9, {1, 2, 3, 4}}, {5, {0, 1, 2, 3, 4}}, {10, {0, 3, 4, 8, 9}}, {11, {2, 4, 6, 8, 10}},
      {6, {0, 1, 3, 4, 5}},
      // Qubits 0 and 1 free (groups side by side in the vector builds), or qubit 0 alone.
      {9, {2, 5, 8}},    {12, {1, 3, 5, 7, 11}}, {6, {2, 3, 4, 5}},
  };
  set_random_seed(7);
  for (const Case& c : cases) {
    const uint64_t n = uint64_t(1) << c.run_qubits;
    const uint64_t dim = uint64_t(1) << c.fused.size();
    std::vector<uint64_t> qubits;
    for (unsigned q : c.fused) qubits.push_back(uint64_t(1) << q);
    std::vector<Complex> matrix(dim * dim), data(n);
    for (Complex& x : matrix) x = random_complex();
    for (Complex& x : data) x = random_complex();
    const std::vector<Complex> expect = reference(data, qubits, matrix);
    for (const FusedKernels* k : builds()) {
      std::vector<Complex> got = data;
      k->apply(got.data(), n, static_cast<unsigned>(qubits.size()), qubits.data(), matrix.data());
      double worst = 0.0;
      for (uint64_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(got[i] - expect[i]));
      // Sums of up to 32 products of numbers below 1.5 in magnitude.
      EXPECT_LT(worst, 1e-13) << "build " << static_cast<int>(k->level) << " run qubits " << c.run_qubits
                              << " width " << qubits.size();
      // The same pass in uneven ranges of groups (as threads share it) gives the same bits, and
      // leaves the groups outside a range alone.
      const uint64_t groups = n / dim;
      std::vector<Complex> split = data;
      for (uint64_t first = 0, step = 1; first < groups; first += step, step = step * 2 + 1) {
        const uint64_t count = std::min(step, groups - first);
        k->apply_groups(split.data(), n, static_cast<unsigned>(qubits.size()), qubits.data(), matrix.data(), first,
                        count);
      }
      EXPECT_EQ(split, got) << "build " << static_cast<int>(k->level) << " run qubits " << c.run_qubits
                            << " width " << qubits.size();
    }
  }
}

// Matrices made of real gates between phases (as H, CNOT and RZ fuse), dense and sparse, with
// phases on both sides or on one, whose passes may take the real matrix between the phases
// instead, and the same matrices with one entry moved off that form (which must not be taken for
// it), on every build, also in uneven ranges of groups.
TEST(FusedKernels, RealMatricesBetweenPhasesMatchTheMatrixProduct) {
  struct Case {
    unsigned run_qubits;
    std::vector<unsigned> fused;
  };
  const std::vector<Case> cases = {{9, {2, 5, 8}}, {8, {1, 4, 7}}, {7, {0, 3, 4}}, {10, {2, 3, 6, 9}},
                                   {12, {3, 5, 7, 9, 11}}, {11, {1, 2, 3, 4, 10}}, {7, {2, 3, 4, 5, 6}}};
  set_random_seed(5);
  for (const Case& c : cases) {
    const unsigned k = static_cast<unsigned>(c.fused.size());
    const uint64_t n = uint64_t(1) << c.run_qubits;
    const uint64_t dim = uint64_t(1) << k;
    std::vector<uint64_t> qubits;
    for (unsigned q : c.fused) qubits.push_back(uint64_t(1) << q);
    std::vector<Complex> data(n);
    for (Complex& x : data) x = random_complex();
    for (int sides = 0; sides < 3; ++sides) {
      // Phases on both sides, or on one side only (the other one phase with signs: a sign of R).
      std::vector<Complex> in(dim), out(dim);
      const Complex one = std::polar(1.0, 3.0 * random_plus_minus());
      const auto phase = [&one](bool signed_one) {
        return signed_one ? (random_plus_minus() < 0 ? -one : one) : std::polar(1.0, 3.0 * random_plus_minus());
      };
      for (Complex& p : in) p = phase(sides == 2);
      for (Complex& p : out) p = phase(sides == 1);
      for (int shape = 0; shape < 4; ++shape) {
        // 0: dense; 1: a signed permutation (CNOTs and X); 2: two blocks that share no entry (a
        // matrix whose phases come from separate parts); 3: dense with one entry off the form.
        std::vector<Complex> matrix(dim * dim, Complex(0.0, 0.0));
        for (uint64_t r = 0; r < dim; ++r)
          for (uint64_t col = 0; col < dim; ++col) {
            double real = 0.0;
            if (shape == 1)
              real = col == ((r * 5 + 3) & (dim - 1)) ? (r & 1 ? -1.0 : 1.0) : 0.0;
            else if (shape == 2)
              real = (r < dim / 2) == (col < dim / 2) ? random_plus_minus() : 0.0;
            else
              real = random_plus_minus();
            matrix[r * dim + col] = out[r] * real * in[col];
          }
        if (shape == 3) matrix[dim + 2] *= std::polar(1.0, 1e-6);
        const std::vector<Complex> expect = reference(data, qubits, matrix);
        for (const FusedKernels* b : builds()) {
          std::vector<Complex> got = data;
          b->apply(got.data(), n, k, qubits.data(), matrix.data());
          double worst = 0.0;
          for (uint64_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(got[i] - expect[i]));
          EXPECT_LT(worst, 1e-13) << "build " << static_cast<int>(b->level) << " run qubits " << c.run_qubits
                                  << " width " << k << " shape " << shape << " sides " << sides;
          const uint64_t groups = n / dim;
          std::vector<Complex> split = data;
          for (uint64_t first = 0, step = 1; first < groups; first += step, step = step * 2 + 1)
            b->apply_groups(split.data(), n, k, qubits.data(), matrix.data(), first, std::min(step, groups - first));
          EXPECT_EQ(split, got) << "build " << static_cast<int>(b->level) << " run qubits " << c.run_qubits
                                << " width " << k << " shape " << shape << " sides " << sides;
        }
      }
    }
  }
}

// The identity leaves every amplitude as it was, to the bit (a product with 1 and sums with 0).
TEST(FusedKernels, TheIdentityChangesNothing) {
  set_random_seed(3);
  std::vector<Complex> data(256);
  for (Complex& x : data) x = random_complex();
  for (unsigned k = 1; k <= Veltrane::kMaxFusedQubits; ++k) {
    const uint64_t dim = uint64_t(1) << k;
    std::vector<Complex> identity(dim * dim, Complex(0.0, 0.0));
    for (uint64_t i = 0; i < dim; ++i) identity[i * dim + i] = Complex(1.0, 0.0);
    // Qubits 0, 2, 4, 6 and then 1, or from qubit 2 on (groups side by side): lowest first.
    for (unsigned low : {0u, 2u}) {
      std::vector<uint64_t> qubits;
      for (unsigned j = 0; j < k; ++j) qubits.push_back(uint64_t(1) << (low == 0 ? 2 * j % 8 + j / 4 : low + j));
      std::sort(qubits.begin(), qubits.end());
      for (const FusedKernels* b : builds()) {
        std::vector<Complex> got = data;
        b->apply(got.data(), got.size(), k, qubits.data(), identity.data());
        EXPECT_EQ(got, data) << "width " << k << " build " << static_cast<int>(b->level) << " from qubit " << low;
      }
    }
  }
}
