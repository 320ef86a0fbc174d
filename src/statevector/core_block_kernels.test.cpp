#include "statevector/core_block_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "statevector/core_block_test_helpers.h"

using Veltrane::BlockKernels;
using Veltrane::SimdLevel;
using namespace block_testing;

namespace {

std::vector<SimdLevel> available_levels() {
  std::vector<SimdLevel> levels;
  for (SimdLevel l : {SimdLevel::portable, SimdLevel::sse2, SimdLevel::avx2}) {
    if (Veltrane::block_kernels_for(l)) levels.push_back(l);
  }
  return levels;
}

const char* level_name(SimdLevel l) {
  switch (l) {
    case SimdLevel::portable: return "portable";
    case SimdLevel::sse2: return "sse2";
    default: return "avx2";
  }
}

// Restores the kernel level chosen at start-up when a test has changed it.
struct LevelGuard {
  SimdLevel saved = Veltrane::active_block_kernels().level;
  ~LevelGuard() { Veltrane::set_active_simd_level(saved); }
};

// A buffer whose first amplitude sits 16 bytes past a 32-byte boundary (or on it), the only
// alignment a caller's array is promised.
struct OddBuffer {
  std::vector<unsigned char> raw;
  Complex* p;
  OddBuffer(uint64_t n, bool misaligned) : raw(n * sizeof(Complex) + 64) {
    uintptr_t a = reinterpret_cast<uintptr_t>(raw.data());
    a = (a + 31) & ~uintptr_t(31);
    if (misaligned) a += 16;
    p = reinterpret_cast<Complex*>(a);
  }
};


enum class PairKind { op_not, cnot, hadamard, complex2x2, real2x2 };

struct PairCase {
  PairKind kind;
  Complex cm[4];
  double rm[4];
};

void ref_apply_pair(const PairCase& pc, Complex& lo, Complex& hi) {
  switch (pc.kind) {
    case PairKind::op_not:
    case PairKind::cnot:
      std::swap(lo, hi);
      break;
    case PairKind::hadamard: {
      const Complex a = lo, b = hi;
      lo = Complex((a.real() + b.real()) * kS, (a.imag() + b.imag()) * kS);
      hi = Complex((a.real() - b.real()) * kS, (a.imag() - b.imag()) * kS);
      break;
    }
    case PairKind::complex2x2: {
      if (plus_zero(lo) && plus_zero(hi)) break;
      const Complex a = lo, b = hi;
      lo = add(mul(pc.cm[0], a), mul(pc.cm[1], b));
      hi = add(mul(pc.cm[2], a), mul(pc.cm[3], b));
      break;
    }
    case PairKind::real2x2: {
      if (plus_zero(lo) && plus_zero(hi)) break;
      const Complex a = lo, b = hi;
      lo = Complex(pc.rm[0] * a.real() + pc.rm[1] * b.real(), pc.rm[0] * a.imag() + pc.rm[1] * b.imag());
      hi = Complex(pc.rm[2] * a.real() + pc.rm[3] * b.real(), pc.rm[2] * a.imag() + pc.rm[3] * b.imag());
      break;
    }
  }
}

// Makes about a quarter of the pairs exactly zero on both sides, and a few half -0.0.
void zero_some_pairs(std::vector<Complex>& lo, std::vector<Complex>* hi, uint64_t target) {
  for (uint64_t i = 0; i < lo.size(); ++i) {
    if (!hi && (i & target)) continue;
    const uint64_t h = (i * 2654435761u) >> 7;
    Complex& partner = hi ? (*hi)[i] : lo[i + target];
    if ((h & 3) == 0) lo[i] = partner = Complex(0.0, 0.0);
    if ((h & 15) == 1) lo[i] = partner = Complex(-0.0, 0.0);
  }
}

// One-block form when hi is null.
void ref_pair(const PairCase& pc, std::vector<Complex>& lo, std::vector<Complex>* hi, uint64_t target,
              uint64_t cond, uint64_t anti) {
  for (uint64_t i = 0; i < lo.size(); ++i) {
    if (!hi && (i & target)) continue;
    if ((i & cond) != (cond & ~anti)) continue;
    if (hi) {
      ref_apply_pair(pc, lo[i], (*hi)[i]);
    } else {
      ref_apply_pair(pc, lo[i], lo[i + target]);
    }
  }
}

void run_pair(const BlockKernels& k, const PairCase& pc, Complex* lo, Complex* hi, uint64_t n,
              uint64_t target, uint64_t cond, uint64_t anti) {
  switch (pc.kind) {
    case PairKind::op_not: k.op_not(lo, n, target); break;
    case PairKind::cnot: k.op_cnot(lo, hi, n, target, cond, anti); break;
    case PairKind::hadamard: k.op_had(lo, hi, n, target, cond, anti); break;
    case PairKind::complex2x2: k.op_complex2x2(lo, hi, n, target, cond, anti, pc.cm); break;
    case PairKind::real2x2: k.op_real2x2(lo, hi, n, target, cond, anti, pc.rm); break;
  }
}

std::vector<PairCase> pair_cases() {
  std::vector<PairCase> cases;
  PairCase c{};
  c.kind = PairKind::op_not;
  cases.push_back(c);
  c.kind = PairKind::cnot;
  cases.push_back(c);
  c.kind = PairKind::hadamard;
  cases.push_back(c);
  c.kind = PairKind::complex2x2;
  // A generic unitary-like matrix with negative and zero parts.
  // Row 0 has negative real parts: on a zero pair it would produce -0.0, so the zero-pair
  // shortcut is visible in the bits.
  c.cm[0] = Complex(-0.6, 0.3);
  c.cm[1] = Complex(-0.2, 0.7);
  c.cm[2] = Complex(0.0, -0.45);
  c.cm[3] = Complex(-0.8, 0.0);
  cases.push_back(c);
  c.kind = PairKind::real2x2;
  c.rm[0] = -0.8;
  c.rm[1] = -0.6;
  c.rm[2] = -0.6;
  c.rm[3] = 0.8;
  cases.push_back(c);
  return cases;
}

const char* kind_name(PairKind k) {
  switch (k) {
    case PairKind::op_not: return "not";
    case PairKind::cnot: return "cnot";
    case PairKind::hadamard: return "hadamard";
    case PairKind::complex2x2: return "complex2x2";
    default: return "real2x2";
  }
}

// ---------------------------------------------------------------------------------------------

// Every test of this suite runs once per instruction-set build this CPU can run, with the blocks
// using that build.
class KernelLevel : public testing::TestWithParam<SimdLevel> {
 protected:
  void SetUp() override { ASSERT_TRUE(Veltrane::set_active_simd_level(GetParam())); }
  const BlockKernels& kernels() const { return *Veltrane::block_kernels_for(GetParam()); }

 private:
  LevelGuard guard_;
};

INSTANTIATE_TEST_SUITE_P(EveryLevel, KernelLevel, testing::ValuesIn(available_levels()),
                         [](const testing::TestParamInfo<SimdLevel>& info) {
                           return std::string(level_name(info.param));
                         });

TEST_P(KernelLevel, HadamardValuesAreExactOnEveryPath) {
  for (bool two_block : {false, true}) {
    SCOPED_TRACE(two_block ? "two-block" : "one-block");
    Blocks r(3, two_block ? 2 : 3, false);
    r.blocks[0]->set_zero();
    r.blocks[0]->set_value(0, Complex(1.0, 0.0));
    if (two_block) r.blocks[1]->set_zero();
    auto had = [&] {
      if (two_block) {
        r.each(1, [](CoreBlock& blk) { blk.op_hadamard(0, 0, 0); });
      } else {
        r.blocks[0]->op_hadamard(4, 0, 0);
      }
    };
    had();
    std::vector<Complex> v = r.dump();
    EXPECT_EQ(v[0].real(), 0.7071067811865475);
    EXPECT_EQ(v[4].real(), 0.7071067811865475);
    EXPECT_EQ(v[0].imag(), 0.0);
    had();
    v = r.dump();
    EXPECT_EQ(v[0].real(), 0.9999999999999998);
    EXPECT_EQ(v[4].real(), 0.0);
    EXPECT_FALSE(std::signbit(v[4].real()));
  }
}

// One kernel call on copies of random data (in a buffer aligned to 32 or to only 16 bytes),
// compared bit for bit with the reference.
void check_pair_case(const BlockKernels& k, const PairCase& pc, uint64_t n, uint64_t target,
                     uint64_t cond, uint64_t anti, bool misaligned) {
  const bool two = target == 0;
  SCOPED_TRACE(std::string(level_name(k.level)) + " " + kind_name(pc.kind) + " n " + std::to_string(n) +
               " target " + std::to_string(target) + " cond " + std::to_string(cond) + " anti " +
               std::to_string(anti) + (misaligned ? " misaligned" : ""));
  std::vector<Complex> lo = random_state(n, 17 + target), hi = random_state(n, 91 + target);
  zero_some_pairs(lo, two ? &hi : nullptr, target);
  OddBuffer blo(n, misaligned), bhi(n, misaligned);
  std::memcpy(static_cast<void*>(blo.p), lo.data(), n * sizeof(Complex));
  std::memcpy(static_cast<void*>(bhi.p), hi.data(), n * sizeof(Complex));
  run_pair(k, pc, blo.p, two ? bhi.p : nullptr, n, target, cond, anti);
  ref_pair(pc, lo, two ? &hi : nullptr, target, cond, anti);
  EXPECT_EQ(first_difference(std::vector<Complex>(blo.p, blo.p + n), lo), -1);
  if (two) {
    EXPECT_EQ(first_difference(std::vector<Complex>(bhi.p, bhi.p + n), hi), -1);
  }
}

// Every pair kernel, every target position (0: the two-block form), with and without
// conditions and anti-conditions, on every instruction-set path and both alignments; blocks of
// 1 and 2 amplitudes exercise the odd tails of the vector paths.
TEST_P(KernelLevel, PairKernelsMatchReferenceBitForBit) {
  struct Cond {
    uint64_t cond, anti;
  };
  const std::vector<Cond> conds = {{0, 0}, {1, 0}, {1, 1}, {0x20, 0}, {0x20, 0x20}, {0x1A, 0x08},
                                   {0x101, 0x100}, {0x1C0, 0x0C0}};
  for (const PairCase& pc : pair_cases()) {
    for (uint64_t n : {uint64_t(1), uint64_t(2), uint64_t(8), uint64_t(512)}) {
      for (uint64_t target = 0; target <= n / 2; target = target ? 2 * target : 1) {
        for (const Cond& c : conds) {
          // The NOT kernel has only the one-block form and no condition.
          if (pc.kind == PairKind::op_not && (target == 0 || c.cond)) continue;
          // The target's own qubit in the condition: as a control no lower position qualifies,
          // as an anti-control every one does.
          for (int target_in_cond : {0, 1, 2}) {
            if (target_in_cond && (target == 0 || pc.kind == PairKind::op_not)) continue;
            const uint64_t cond = target_in_cond ? (c.cond | target) : (c.cond & ~target);
            const uint64_t anti = (c.anti & cond & ~target) | (target_in_cond == 2 ? target : 0);
            for (bool misaligned : {false, true}) {
              check_pair_case(kernels(), pc, n, target, cond, anti, misaligned);
            }
          }
        }
      }
    }
  }
}

TEST(CoreBlockKernels, ConditionSelectsWhereControlIsOneAndAntiConditionWhereItIsZero) {
  // Basis states: the X acts on qubit 1 only where qubit 0 has the required value.
  const BlockKernels& k = Veltrane::active_block_kernels();
  for (uint64_t anti : {uint64_t(0), uint64_t(1)}) {
    std::vector<Complex> v(4);
    v[0] = Complex(1, 0);  // |00>
    v[1] = Complex(2, 0);  // |01>: qubit 0 is 1
    k.op_cnot(v.data(), nullptr, 4, 2, 1, anti);
    if (anti) {
      EXPECT_EQ(v[2], Complex(1, 0));  // |00> -> |10>
      EXPECT_EQ(v[1], Complex(2, 0));
    } else {
      EXPECT_EQ(v[3], Complex(2, 0));  // |01> -> |11>
      EXPECT_EQ(v[0], Complex(1, 0));
    }
  }
}


TEST_P(KernelLevel, DiagonalKernelsMatchReferenceBitForBit) {
  const uint64_t n = 256;
  struct Case {
    uint64_t mask, anti;
  };
  const std::vector<Case> cases = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {0x30, 0x10}, {0x81, 0x80},
                                   {0xFF, 0x55}, {0x100, 0}, {0x100, 0x100}};
  const BlockKernels& k = kernels();
  for (bool misaligned : {false, true}) {
    for (const Case& c : cases) {
      for (bool negate : {true, false}) {
        SCOPED_TRACE("mask " + std::to_string(c.mask) + " anti " +
                     std::to_string(c.anti) + (negate ? " cz" : " phase"));
        std::vector<Complex> ref = random_state(n, 5 + c.mask);
        OddBuffer buf(n, misaligned);
        std::memcpy(static_cast<void*>(buf.p), ref.data(), n * sizeof(Complex));
        const double s = std::sin(0.3), co = std::cos(0.3);
        if (negate) {
          k.op_cz(buf.p, n, c.mask, c.anti);
        } else {
          k.op_cphase(buf.p, n, c.mask, s, co, c.anti);
        }
        ref_diag(ref, c.mask, c.anti, negate, s, co);
        EXPECT_EQ(first_difference(std::vector<Complex>(buf.p, buf.p + n), ref), -1);
      }
    }
  }
}


// Exact products by a power of i: w = i^q.
Complex times_unit(int q, const Complex& x) {
  switch (q & 3) {
    case 0: return x;
    case 1: return Complex(-x.imag(), x.real());
    case 2: return Complex(-x.real(), -x.imag());
    default: return Complex(x.imag(), -x.real());
  }
}

// The Pauli kernels element by element from their definitions: rotation c psi[y] + s w(y)
// psi[y ^ X] with w(y) = -i (-i)^k (-1)^popcount(Z & y), projection psi[y] + sigma (P psi)[y],
// and the probability sum of each lower block over its own positions, then its buddy's.
TEST_P(KernelLevel, PauliKernelsAreBitExactAgainstTheirDefinitions) {
  struct Geometry {
    uint64_t qubits, b;
    std::vector<PauliCase> cases;
  };
  // Ten qubits in blocks of 7 give long runs of positions with one parity and one condition test.
  const std::vector<Geometry> geometries = {
      {6, 3, kPauliCases},
      {10, 7,
       {{0, 0b0000000001, 0, 0},        {0, 0b0001100000, 0b0000000110, 0b0000000010},
        {0b0000010100, 0b0000100000, 0, 0}, {0b0000010100, 0b0001100001, 0b0000001000, 0b0000001000},
        {0b0010000100, 0b0000100100, 0, 0}, {0b1010000000, 0b1000010000, 0b0000100010, 0b0000000010},
        {0b0101001000, 0b0110001011, 0b0000010000, 0}, {0b1000000000, 0b1000000000, 0, 0}}},
  };
  const double s = std::sin(0.37), c = std::cos(0.37);
  for (const Geometry& g : geometries) {
    const uint64_t size = uint64_t(1) << g.qubits, terms = uint64_t(1) << g.b, inb = terms - 1;
    for (const PauliCase& pc : g.cases) {
      SCOPED_TRACE("qubits " + std::to_string(g.qubits) + " x " + std::to_string(pc.x) + " z " +
                   std::to_string(pc.z) + " cond " + std::to_string(pc.cond));
      const std::vector<Complex> psi = random_state(size, 31 + pc.x + pc.z, true);
      const int k = __builtin_popcountll(pc.x & pc.z) & 3;
      const uint64_t sel = pc.x >> g.b;
      const uint64_t low = sel ? lowest_bit_mask(sel) << g.b : lowest_bit_mask(pc.x);
      const uint64_t cond = pc.cond & inb, want = (pc.cond & ~pc.anti) & inb;
      auto sign = [&](uint64_t y) { return __builtin_popcountll(pc.z & y) & 1; };
      std::vector<Complex> rot(size), proj0(size), proj1(size);
      for (uint64_t y = 0; y < size; ++y) {
        const uint64_t lower = (y & low) ? (y ^ pc.x) : y;
        const Complex partner = psi[y ^ pc.x];
        const Complex t = times_unit(3 - k + 2 * sign(y), partner);
        rot[y] = ((lower & cond) == want)
                     ? Complex(c * psi[y].real() + s * t.real(), c * psi[y].imag() + s * t.imag())
                     : psi[y];
        const Complex p0 = times_unit(4 - k + 2 * sign(y), partner);
        const Complex p1 = times_unit(6 - k + 2 * sign(y), partner);
        proj0[y] = Complex(psi[y].real() + p0.real(), psi[y].imag() + p0.imag());
        proj1[y] = Complex(psi[y].real() + p1.real(), psi[y].imag() + p1.imag());
      }
      for (bool threaded : {false, true}) {
        Blocks r(g.qubits, g.b, threaded);
        r.load(psi);
        run_pauli_on_blocks(r, pc, 0, s, c, 0, nullptr);
        EXPECT_EQ(first_difference(r.dump(), rot), -1) << "rotation threaded " << threaded;
        for (int outcome : {0, 1}) {
          r.load(psi);
          run_pauli_on_blocks(r, pc, 1, 0, 0, outcome, nullptr);
          EXPECT_EQ(first_difference(r.dump(), outcome ? proj1 : proj0), -1) << "projection " << outcome;
        }
        if (pc.cond) continue;
        r.load(psi);
        std::vector<double> sums;
        run_pauli_on_blocks(r, pc, 2, 0, 0, 0, &sums);
        for (uint64_t blk = 0; blk < r.num; ++blk) {
          if (sel && (blk & lowest_bit_mask(sel))) continue;
          double sr = 0, si = 0;
          for (uint64_t part : sel ? std::vector<uint64_t>{blk, blk ^ sel} : std::vector<uint64_t>{blk}) {
            for (uint64_t y = part * terms; y < (part + 1) * terms; ++y) {
              const Complex t = times_unit(4 - k + 2 * sign(y), psi[y ^ pc.x]);
              const double vr = psi[y].real() + t.real(), vm = psi[y].imag() + t.imag();
              sr += vr * vr;
              si += vm * vm;
            }
          }
          EXPECT_EQ(sums[blk], 0.25 * (sr + si)) << "block " << blk;
        }
      }
    }
  }
}


// ---- probabilities, sampling and bulk access ----

TEST_P(KernelLevel, ProbabilitySumsExactOrStopEarly) {
  Blocks r(3, 3, false);
  CoreBlock& blk = *r.blocks[0];
  // probabilities 0.36, 0.16, 0.25, 0.04, 0.09, 0, 0.1, 0
  r.load({Complex(0.6, 0), Complex(0, 0.4), Complex(0.3, 0.4), Complex(0.2, 0), Complex(0, -0.3),
          Complex(0, 0), Complex(std::sqrt(0.1), 0), Complex(0, 0)});
  auto prob = [&](uint64_t value, uint64_t mask, double x) {
    double out = -1;
    blk.peek_read_probability(&out, value, mask, x);
    blk.finish();
    return out;
  };
  const double re = 0.6 * 0.6 + 0.3 * 0.3 + 0.2 * 0.2 + std::sqrt(0.1) * std::sqrt(0.1);
  const double im = 0.4 * 0.4 + 0.4 * 0.4 + 0.3 * 0.3;
  EXPECT_EQ(prob(0, 0, 0), re + im);
  // qubit 0 reads 1: positions 1, 3, 5, 7
  EXPECT_EQ(prob(1, 1, 0), (0.2 * 0.2) + (0.4 * 0.4));
  // qubits 1, 2 read 0b10: positions 4, 5
  EXPECT_EQ(prob(0b100, 0b110, 0), 0.3 * 0.3);
  // Early stop: the first amplitude alone reaches 0.5, so 0.36 + ... stops as soon as it is reached.
  r.load({Complex(std::sqrt(0.6), 0), Complex(0, std::sqrt(0.4)), Complex(0, 0), Complex(0, 0),
          Complex(0, 0), Complex(0, 0), Complex(0, 0), Complex(0, 0)});
  EXPECT_EQ(prob(0, 0, 0.5), std::sqrt(0.6) * std::sqrt(0.6));
  // Below the threshold the sum is exact.
  EXPECT_EQ(prob(1, 1, 0.5), std::sqrt(0.4) * std::sqrt(0.4));
  // A value outside the mask counts only through the masked bits.
  EXPECT_EQ(prob(0b11, 0b01, 0), std::sqrt(0.4) * std::sqrt(0.4));
}

// The probability sum over random data with zero amplitudes, in buffers aligned to 32 or to only
// 16 bytes: real and imaginary squares in two sums in position order, bit for bit, also where the
// threshold stops it.
TEST_P(KernelLevel, ProbabilitySumMatchesReferenceBitForBit) {
  const uint64_t n = 512;
  const std::vector<Complex> v = random_state(n, 77);
  struct Case {
    uint64_t mask, pattern;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{1, 0}, Case{0x30, 0x20}, Case{0x101, 0x100}, Case{0x1FF, 0x0A5}}) {
    for (double threshold : {0.0, 5.0, 1e9}) {
      for (bool misaligned : {false, true}) {
        SCOPED_TRACE("mask " + std::to_string(c.mask) + " pattern " + std::to_string(c.pattern) + " threshold " +
                     std::to_string(threshold) + (misaligned ? " misaligned" : ""));
        OddBuffer buf(n, misaligned);
        std::memcpy(static_cast<void*>(buf.p), v.data(), n * sizeof(Complex));
        double sr = 0, si = 0, expect = -1;
        for (uint64_t i = 0; i < n && expect < 0; ++i) {
          if ((i & c.mask) != c.pattern) continue;
          sr += v[i].real() * v[i].real();
          si += v[i].imag() * v[i].imag();
          if (threshold > 0 && threshold <= sr + si) expect = sr + si;
        }
        if (expect < 0) expect = sr + si;
        const double got = kernels().probability_sum(buf.p, n, c.mask, c.pattern, threshold);
        EXPECT_EQ(std::memcmp(&got, &expect, sizeof got), 0) << got << " " << expect;
      }
    }
  }
}

// The Pauli kernels called straight from the table on buffers aligned to only 16 bytes give the
// portable build's bits.
TEST_P(KernelLevel, PauliKernelsOnMisalignedBuffersMatchThePortableBuild) {
  const BlockKernels& portable = *Veltrane::block_kernels_for(SimdLevel::portable);
  const uint64_t n = 256;
  const double s = std::sin(0.41), c = std::cos(0.41);
  for (const PauliCase& pc : {PauliCase{0, 0x12, 0, 0}, PauliCase{0x05, 0x14, 0x02, 0x02},
                              PauliCase{0x40, 0xC1, 0, 0}, PauliCase{0x100, 0x103, 0x08, 0}}) {
    const bool two = pc.x >= n;
    const Veltrane::PauliFrame f{pc.x & (n - 1), pc.z & (n - 1), 0, 1, __builtin_popcountll(pc.x & pc.z) & 3};
    for (int unit : {0, 1, 2, 3, 5}) {
      SCOPED_TRACE("x " + std::to_string(pc.x) + " z " + std::to_string(pc.z) + " unit " + std::to_string(unit));
      const std::vector<Complex> lo = random_state(n, 3 + unit), hi = random_state(n, 9 + unit);
      for (int kind = 0; kind < 3; ++kind) {
        std::vector<Complex> lo_ref = lo, hi_ref = hi;
        OddBuffer blo(n, true), bhi(n, true);
        std::memcpy(static_cast<void*>(blo.p), lo.data(), n * sizeof(Complex));
        std::memcpy(static_cast<void*>(bhi.p), hi.data(), n * sizeof(Complex));
        Complex* h = two ? bhi.p : nullptr;
        Complex* h_ref = two ? hi_ref.data() : nullptr;
        if (kind == 0) {
          kernels().pauli_rotate(blo.p, h, n, f, unit, pc.cond, pc.anti, s, c);
          portable.pauli_rotate(lo_ref.data(), h_ref, n, f, unit, pc.cond, pc.anti, s, c);
        } else if (kind == 1) {
          kernels().pauli_project(blo.p, h, n, f, unit);
          portable.pauli_project(lo_ref.data(), h_ref, n, f, unit);
        } else {
          const double got = kernels().pauli_square_sum(blo.p, h, n, f, unit);
          const double expect = portable.pauli_square_sum(lo_ref.data(), h_ref, n, f, unit);
          EXPECT_EQ(std::memcmp(&got, &expect, sizeof got), 0) << got << " " << expect;
        }
        EXPECT_EQ(first_difference(std::vector<Complex>(blo.p, blo.p + n), lo_ref), -1) << "kind " << kind;
        EXPECT_EQ(first_difference(std::vector<Complex>(bhi.p, bhi.p + n), hi_ref), -1) << "kind " << kind;
      }
    }
  }
}

}  // namespace
