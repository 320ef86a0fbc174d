#include "statevector/single_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "statevector/single_register.h"
#include "util/random.h"

using Veltrane::ComplexF;
using Veltrane::SingleKernels;

namespace {

using Exact = std::complex<double>;

std::vector<const SingleKernels*> builds() {
  std::vector<const SingleKernels*> out = {&Veltrane::portable_single_kernels};
  if (const SingleKernels* k = Veltrane::avx2_single_kernels()) out.push_back(k);
  if (const SingleKernels* k = Veltrane::avx512_single_kernels()) out.push_back(k);
  return out;
}

ComplexF random_complex() {
  return ComplexF(static_cast<float>(random_plus_minus()), static_cast<float>(random_plus_minus()));
}

std::vector<ComplexF> random_vector(uint64_t n) {
  std::vector<ComplexF> v(n);
  for (auto& x : v) x = random_complex();
  return v;
}

double max_difference(const std::vector<ComplexF>& a, const std::vector<Exact>& b) {
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(Exact(a[i].real(), a[i].imag()) - b[i]));
  return worst;
}

Exact exact(ComplexF a) { return Exact(a.real(), a.imag()); }

// The offsets of a matrix's columns: column c's bits spread over the qubits of `high`.
std::vector<uint64_t> spread_offsets(uint64_t high) {
  std::vector<uint64_t> offsets;
  for (uint64_t c = 0; c < (uint64_t(1) << __builtin_popcountll(high)); ++c) {
    uint64_t off = 0, j = c;
    for (uint64_t m = high; m != 0 && j != 0; m &= m - 1, j >>= 1)
      if (j & 1) off |= m & (0 - m);
    offsets.push_back(off);
  }
  return offsets;
}

// Amplitude i of the matrix on `fused_qubits` (lowest first) times `in`, in double precision.
Exact exact_product_at(const std::vector<ComplexF>& matrix, const std::vector<ComplexF>& in,
                       const std::vector<unsigned>& fused_qubits, uint64_t i) {
  const unsigned width = static_cast<unsigned>(fused_qubits.size());
  const uint64_t dim = uint64_t(1) << width;
  uint64_t fused = 0, row = 0;
  for (unsigned j = 0; j < width; ++j) {
    fused |= uint64_t(1) << fused_qubits[j];
    if (i & (uint64_t(1) << fused_qubits[j])) row |= uint64_t(1) << j;
  }
  Exact sum(0.0, 0.0);
  for (uint64_t c = 0; c < dim; ++c) {
    uint64_t at = i & ~fused;
    for (unsigned j = 0; j < width; ++j)
      if ((c >> j) & 1) at |= uint64_t(1) << fused_qubits[j];
    sum += exact(matrix[row * dim + c]) * exact(in[at]);
  }
  return sum;
}

}  // namespace

// The pair and diagonal kernels against the products in double precision, on lengths with and
// without a tail shorter than one vector.
TEST(SingleKernels, PairAndDiagonalMatchTheProducts) {
  for (const SingleKernels* k : builds()) {
    for (uint64_t len : {1u, 3u, 4u, 7u, 64u, 67u}) {
      const std::vector<ComplexF> lo0 = random_vector(len), hi0 = random_vector(len);
      const ComplexF m[4] = {random_complex(), random_complex(), random_complex(), random_complex()};
      std::vector<ComplexF> lo = lo0, hi = hi0;
      k->pair(lo.data(), hi.data(), len, m);
      std::vector<Exact> want_lo(len), want_hi(len);
      for (uint64_t j = 0; j < len; ++j) {
        want_lo[j] = exact(m[0]) * exact(lo0[j]) + exact(m[1]) * exact(hi0[j]);
        want_hi[j] = exact(m[2]) * exact(lo0[j]) + exact(m[3]) * exact(hi0[j]);
      }
      EXPECT_LT(max_difference(lo, want_lo), 1e-6) << "level " << static_cast<int>(k->level) << " len " << len;
      EXPECT_LT(max_difference(hi, want_hi), 1e-6) << "level " << static_cast<int>(k->level) << " len " << len;

      std::vector<ComplexF> x = lo0;
      const ComplexF f = random_complex();
      k->diagonal(x.data(), len, f);
      std::vector<Exact> want(len);
      for (uint64_t j = 0; j < len; ++j) want[j] = exact(lo0[j]) * exact(f);
      EXPECT_LT(max_difference(x, want), 1e-6) << "level " << static_cast<int>(k->level) << " len " << len;
    }
  }
}

// The dense kernel on every width, with the fused lane qubits inside the vectors (0 and 1 in the
// AVX2 build, 0 to 2 in the AVX-512 one) or as offsets, against the matrix product in double
// precision.
TEST(SingleKernels, DenseMatchesTheMatrixProductForEveryWidthAndLowQubits) {
  const std::vector<std::vector<unsigned>> cases = {
      {0}, {1}, {2}, {0, 1}, {1, 4}, {0, 5}, {2, 3}, {0, 1, 2}, {1, 3, 6}, {0, 1, 2, 3}, {2, 3, 5, 7},
      {0, 2, 4, 6}, {0, 1, 3, 5, 7}, {1, 2, 3, 4, 5}, {3, 4, 5, 6, 7}, {0, 1, 2, 3, 4}, {0, 2, 3, 5, 6}, {1, 2, 7}};
  const unsigned n = 8;
  const uint64_t terms = uint64_t(1) << n;
  for (const SingleKernels* k : builds()) {
    for (const auto& fused_qubits : cases) {
      const unsigned width = static_cast<unsigned>(fused_qubits.size());
      const uint64_t dim = uint64_t(1) << width;
      std::vector<ComplexF> matrix(dim * dim);
      for (auto& e : matrix) e = random_complex();
      uint64_t fused = 0;
      for (unsigned q : fused_qubits) fused |= uint64_t(1) << q;
      const unsigned low_mask = static_cast<unsigned>(fused & k->lane_qubits);
      const uint64_t high = fused & ~uint64_t(low_mask);
      const std::vector<uint64_t> offsets = spread_offsets(high);
      std::vector<float> prepared(Veltrane::kSinglePreparedFloats);
      k->prepare_matrix(matrix.data(), width, low_mask, prepared.data());
      const std::vector<ComplexF> in = random_vector(terms);
      std::vector<ComplexF> out = in;
      // The register's runs: consecutive positions below the lowest qubit that is an offset.
      const uint64_t run = high == 0 ? terms : (high & (0 - high));
      for (uint64_t start = 0; start < terms; start += run) {
        if (start & high) continue;
        k->dense(out.data(), start, run, width, low_mask, offsets.data(), matrix.data(), prepared.data());
      }
      std::vector<Exact> want(terms);
      for (uint64_t i = 0; i < terms; ++i) {
        want[i] = exact_product_at(matrix, in, fused_qubits, i);
      }
      EXPECT_LT(max_difference(out, want), 1e-5 * static_cast<double>(dim))
          << "level " << static_cast<int>(k->level) << " width " << width << " low mask " << low_mask;
    }
  }
}

// Eight bytes an amplitude: a memory limit holds one more qubit than in double precision.
TEST(SingleRegisterSize, HalfTheBytesOfDoublePrecision) {
  for (uint64_t n : {0u, 10u, 27u, 30u, 40u}) {
    EXPECT_DOUBLE_EQ(Veltrane::single_register_gigabytes(n), std::ldexp(16.0, static_cast<int>(n)) / 2 / 1073741824.0);
    EXPECT_DOUBLE_EQ(Veltrane::single_register_gigabytes(n + 1), std::ldexp(16.0, static_cast<int>(n)) / 1073741824.0);
  }
  EXPECT_DOUBLE_EQ(Veltrane::single_register_gigabytes(27), 1.0);
}

// The kernels that walk a step's runs themselves (fused qubits inside the vectors or at 3 and
// above, with a control among the skipped qubits and a part of the positions only), against the
// matrix product in double precision: a complex matrix, and a real one with phases on its rows
// (fused qubits above the vectors only).
TEST(SingleKernels, SpreadKernelsMatchTheMatrixProduct) {
  const std::vector<std::vector<unsigned>> cases = {{3},       {5},          {3, 4},    {4, 7},    {3, 4, 5},
                                                    {3, 6, 8}, {5, 6, 7, 8}, {3, 4, 6, 8}, {0, 3}, {2, 3, 4},
                                                    {1, 2, 3}, {0, 1, 2},    {0, 2, 5, 8}, {1, 3, 4, 5}, {0, 1, 2, 6}};
  const unsigned n = 10;
  const uint64_t terms = uint64_t(1) << n;
  const uint64_t control = uint64_t(1) << 9;
  int checked = 0;
  for (const SingleKernels* k : builds()) {
    if (k->dense_spread == nullptr) continue;
    ASSERT_NE(k->dense_real_spread, nullptr);
    ASSERT_NE(k->dense_lanes_spread, nullptr);
    for (const auto& fused_qubits : cases) {
      const unsigned width = static_cast<unsigned>(fused_qubits.size());
      const uint64_t dim = uint64_t(1) << width;
      uint64_t fused = 0;
      for (unsigned q : fused_qubits) fused |= uint64_t(1) << q;
      const unsigned low_mask = static_cast<unsigned>(fused & k->lane_qubits);
      const uint64_t high = fused & ~uint64_t(low_mask);
      const std::vector<uint64_t> offsets = spread_offsets(high);
      std::vector<float> real(dim * dim), prepared(Veltrane::kSinglePreparedFloats);
      std::vector<ComplexF> phases(dim), complex_matrix(dim * dim), real_as_complex(dim * dim);
      for (auto& e : real) e = static_cast<float>(random_plus_minus());
      for (auto& p : phases) p = std::polar(1.0f, static_cast<float>(3.0 * random_plus_minus()));
      for (auto& e : complex_matrix) e = random_complex();
      for (uint64_t r = 0; r < dim; ++r)
        for (uint64_t c = 0; c < dim; ++c) real_as_complex[r * dim + c] = phases[r] * real[r * dim + c];
      k->prepare_matrix(complex_matrix.data(), width, low_mask, prepared.data());
      // The positions where the control holds, from the second quarter of them to the end.
      const uint64_t fixed = high | control;
      const uint64_t positions = terms >> __builtin_popcountll(fixed);
      const uint64_t first = positions / 4, last = positions;
      for (bool is_real : {false, true}) {
        if (is_real && low_mask != 0) continue;
        const std::vector<ComplexF>& matrix = is_real ? real_as_complex : complex_matrix;
        const std::vector<ComplexF> in = random_vector(terms);
        std::vector<ComplexF> out = in;
        if (low_mask != 0)
          k->dense_lanes_spread(out.data(), first, last, fixed, control, width, low_mask, offsets.data(),
                                prepared.data());
        else if (is_real)
          k->dense_real_spread(out.data(), first, last, fixed, control, width, offsets.data(), real.data(), phases.data());
        else
          k->dense_spread(out.data(), first, last, fixed, control, width, offsets.data(), matrix.data());
        std::vector<Exact> want(terms);
        for (uint64_t i = 0; i < terms; ++i) {
          want[i] = exact(in[i]);
          if ((i & control) == 0) continue;
          // i's rank among the positions: its bits outside `fixed`, lowest first.
          uint64_t position = 0, bit = 0;
          for (unsigned b = 0; b < n; ++b) {
            if ((fixed >> b) & 1) continue;
            if ((i >> b) & 1) position |= uint64_t(1) << bit;
            ++bit;
          }
          if (position < first || position >= last) continue;
          want[i] = exact_product_at(matrix, in, fused_qubits, i);
        }
        EXPECT_LT(max_difference(out, want), 1e-5 * static_cast<double>(dim))
            << "level " << static_cast<int>(k->level) << " width " << width << " low mask " << low_mask << " real "
            << is_real;
        ++checked;
      }
    }
  }
  if (checked == 0) GTEST_SKIP() << "no build of this processor walks runs itself";
}
