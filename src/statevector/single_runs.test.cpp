#include "statevector/single_runs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "statevector/gate_fusion.h"
#include "util/random.h"

using Veltrane::CollectedRun;
using Veltrane::Complex;
using Veltrane::ComplexF;
using Veltrane::SingleKernels;
using Veltrane::SingleRuns;

namespace {

std::vector<const SingleKernels*> builds() {
  std::vector<const SingleKernels*> out = {&Veltrane::portable_single_kernels};
  if (const SingleKernels* k = Veltrane::avx2_single_kernels()) out.push_back(k);
  if (const SingleKernels* k = Veltrane::avx512_single_kernels()) out.push_back(k);
  return out;
}

uint64_t random_below(uint64_t n) { return static_cast<uint64_t>(random_zero_to_one() * static_cast<double>(n)) % n; }

Complex random_complex() { return Complex(random_plus_minus(), random_plus_minus()); }

// A gate of every kind on random qubits, some with controls and anti-controls; `reach` limits
// the qubits (low ones only when it is small).
CollectedRun::Gate random_gate(unsigned n, unsigned reach) {
  using Kind = CollectedRun::Kind;
  CollectedRun::Gate g{};
  g.kind = static_cast<Kind>(random_below(6));
  const uint64_t target = uint64_t(1) << random_below(reach);
  uint64_t cond = 0;
  const uint64_t controls = n > 1 ? random_below(3) : 0;
  for (uint64_t c = 0; c < controls; ++c) cond |= uint64_t(1) << random_below(reach);
  cond &= ~target;
  const uint64_t anti = cond & random_below(uint64_t(1) << n);
  if (g.kind == Kind::cz || g.kind == Kind::phase) {
    g.target = target | cond;
    g.anti = anti;
    const double theta = 6.283185307179586 * random_zero_to_one();
    g.sine = std::sin(theta);
    g.cosine = g.kind == Kind::cz ? -1.0 : std::cos(theta);
    if (g.kind == Kind::cz) g.sine = 0.0;
    return g;
  }
  g.target = target;
  g.cond = cond;
  g.anti = anti;
  if (g.kind == Kind::complex2x2) {
    // A random unitary: a rotation with phases.
    const double a = random_zero_to_one() * 3.0, p = random_zero_to_one() * 3.0, q = random_zero_to_one() * 3.0;
    g.cmatrix[0] = std::polar(std::cos(a), p);
    g.cmatrix[1] = -std::polar(std::sin(a), q);
    g.cmatrix[2] = std::polar(std::sin(a), -q);
    g.cmatrix[3] = std::polar(std::cos(a), -p);
  } else if (g.kind == Kind::real2x2) {
    const double a = random_zero_to_one() * 3.0;
    g.rmatrix[0] = std::cos(a);
    g.rmatrix[1] = -std::sin(a);
    g.rmatrix[2] = std::sin(a);
    g.rmatrix[3] = std::cos(a);
  }
  return g;
}

struct Case {
  unsigned n, threads, fusion, reach;
  bool wide;  // one gate controlled by more qubits than a tile holds
};

// Applies `gates` to `exact` gate by gate in double precision and to a single-precision copy of
// it by `runs` (prepared for the case's size, threads and fusion); their largest difference.
double single_against_exact(SingleRuns& runs, const Case& c, const SingleKernels* kernels,
                            const std::vector<CollectedRun::Gate>& gates, std::vector<Complex>& exact) {
  const uint64_t terms = exact.size();
  std::vector<ComplexF> single(terms);
  for (uint64_t i = 0; i < terms; ++i)
    single[i] = ComplexF(static_cast<float>(exact[i].real()), static_cast<float>(exact[i].imag()));
  EXPECT_TRUE(runs.prepare(c.n, c.threads, c.fusion, 1024, kernels));
  runs.apply(single.data(), gates.data(), gates.size());
  for (const auto& g : gates) Veltrane::apply_gate_to_vector(g, exact.data(), terms);
  double worst = 0.0;
  for (uint64_t i = 0; i < terms; ++i)
    worst = std::max(worst, std::abs(Complex(single[i].real(), single[i].imag()) - exact[i]));
  return worst;
}

double run_case(const Case& c, const SingleKernels* kernels, uint64_t* fused) {
  const uint64_t terms = uint64_t(1) << c.n;
  std::vector<Complex> exact(terms);
  double norm = 0.0;
  for (auto& x : exact) {
    x = random_complex();
    norm += std::norm(x);
  }
  for (auto& x : exact) x /= std::sqrt(norm);
  std::vector<CollectedRun::Gate> gates;
  for (int i = 0; i < 150; ++i) gates.push_back(random_gate(c.n, c.reach));
  if (c.wide) {
    CollectedRun::Gate g = random_gate(c.n, c.n);
    g.kind = CollectedRun::Kind::hadamard;
    g.target = uint64_t(1) << (c.n - 1);
    g.cond = (terms - 1) & ~g.target & ~uint64_t(0b100);
    g.anti = 0b11;
    gates.insert(gates.begin() + 70, g);
  }
  SingleRuns runs;
  const double worst = single_against_exact(runs, c, kernels, gates, exact);
  *fused = runs.fused_matrices();
  return worst;
}

}  // namespace

// Tile runs against gate-by-gate application in double precision: registers of one tile and of
// many (threaded ones have smaller tiles), gates on low qubits only (tiles in place) and on every
// qubit (tiles gathered), every fusion width, a gate wider than a tile, every kernel build.
TEST(SingleRuns, MatchGateByGateInDoublePrecision) {
  const std::vector<Case> cases = {
      {1, 1, 0, 1, false},  {2, 1, 4, 2, false},   {3, 1, 0, 3, false},   {3, 1, 5, 3, false},
      {9, 1, 0, 9, false},  {9, 1, 4, 9, false},   {16, 1, 0, 16, false}, {16, 1, 4, 16, true},
      {16, 4, 0, 16, true}, {16, 4, 2, 16, false}, {16, 4, 4, 16, true},  {16, 4, 5, 16, false},
      {17, 4, 4, 9, false}, {17, 4, 0, 12, false}, {18, 3, 3, 18, true},
  };
  for (const SingleKernels* k : builds()) {
    uint64_t fused_in_build = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      set_random_seed(17 + static_cast<uint32_t>(i));
      uint64_t fused = 0;
      const double worst = run_case(c, k, &fused);
      EXPECT_LT(worst, 2e-5) << "level " << static_cast<int>(k->level) << " n " << c.n << " threads " << c.threads
                             << " fusion " << c.fusion << " reach " << c.reach;
      if (c.fusion == 0) {
        EXPECT_EQ(fused, 0u);
      }
      fused_in_build += fused;
    }
    // Some random runs have no group worth a matrix; all of them together do.
    EXPECT_GT(fused_in_build, 0u) << "level " << static_cast<int>(k->level);
  }
}

// Layers of Hadamards, a CNOT ladder and RZ rotations (as the register receives them: complex
// 2x2 matrices with zeros off the diagonal) fused over tiled registers: such groups are often a
// real matrix with phases on its rows, which the builds that have a kernel for it apply as such.
// Every build against gate-by-gate application in double precision.
TEST(SingleRuns, LayeredRunsWithRealMatricesMatchGateByGate) {
  using Kind = CollectedRun::Kind;
  for (const SingleKernels* k : builds()) {
    for (const Case& c : {Case{16, 1, 4, 16, false}, Case{18, 4, 3, 18, false}}) {
      set_random_seed(5);
      std::vector<CollectedRun::Gate> gates;
      for (int layer = 0; layer < 3; ++layer) {
        for (unsigned q = 0; q < c.n; ++q) {
          CollectedRun::Gate g{};
          g.kind = Kind::hadamard;
          g.target = uint64_t(1) << q;
          gates.push_back(g);
        }
        for (unsigned q = 0; q + 1 < c.n; ++q) {
          CollectedRun::Gate g{};
          g.kind = Kind::cnot;
          g.target = uint64_t(1) << (q + 1);
          g.cond = uint64_t(1) << q;
          gates.push_back(g);
        }
        for (unsigned q = 0; q < c.n; ++q) {
          const double h = 3.0 * random_plus_minus();
          CollectedRun::Gate g{};
          g.kind = Kind::complex2x2;
          g.target = uint64_t(1) << q;
          g.cmatrix[0] = std::polar(1.0, -h);
          g.cmatrix[3] = std::polar(1.0, h);
          gates.push_back(g);
        }
      }
      const uint64_t terms = uint64_t(1) << c.n;
      std::vector<Complex> exact(terms);
      for (uint64_t i = 0; i < terms; ++i) exact[i] = std::polar(1.0 / std::sqrt(static_cast<double>(terms)), 0.001 * i);
      SingleRuns runs;
      const double worst = single_against_exact(runs, c, k, gates, exact);
      EXPECT_LT(worst, 1e-5) << "level " << static_cast<int>(k->level) << " n " << c.n;
      EXPECT_GT(runs.fused_matrices(), 0u);
      if (k->dense_real_spread != nullptr) {
        EXPECT_GT(runs.real_matrices(), 0u) << "n " << c.n;
      } else {
        EXPECT_EQ(runs.real_matrices(), 0u) << "level " << static_cast<int>(k->level);
      }
    }
  }
}
