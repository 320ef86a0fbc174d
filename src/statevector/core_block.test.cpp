#include "statevector/core_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "statevector/core_block_kernels.h"
#include "statevector/core_block_store.h"
#include "util/bits.h"
#include "util/random.h"

using Veltrane::BlockKernels;
using Veltrane::Complex;
using Veltrane::CoreBlock;
using Veltrane::CoreBlockStore;
using Veltrane::SimdLevel;
using Veltrane::lowest_bit_mask;

namespace {

constexpr double kS = 0.7071067811865475;


bool same_bits(const Complex& a, const Complex& b) { return std::memcmp(&a, &b, sizeof(Complex)) == 0; }

bool plus_zero(const Complex& a) {
  const Complex z(0.0, 0.0);
  return same_bits(a, z);
}

// Index of the first amplitude whose bits differ, or -1.
int64_t first_difference(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return static_cast<int64_t>(i);
  }
  return -1;
}

std::vector<Complex> random_state(uint64_t n, uint64_t seed, bool with_zero_pairs = true) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<Complex> v(n);
  for (auto& x : v) x = Complex(dist(gen), dist(gen));
  if (with_zero_pairs) {
    // Exactly-zero amplitudes (and some -0.0 ones) so that the zero-pair shortcuts are exercised.
    for (uint64_t i = 0; i < n; i += 5) v[i] = Complex(0.0, 0.0);
    for (uint64_t i = 3; i < n; i += 11) v[i] = Complex(-0.0, 0.0);
  }
  return v;
}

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

// ---- straightforward references, written from the gate definitions ----

Complex mul(const Complex& m, const Complex& x) {
  return Complex(m.real() * x.real() - m.imag() * x.imag(), m.real() * x.imag() + m.imag() * x.real());
}
Complex add(const Complex& a, const Complex& b) { return Complex(a.real() + b.real(), a.imag() + b.imag()); }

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

// ---- a small register of blocks, driven the way the machine drives them ----

struct Blocks {
  uint64_t b, num;
  std::unique_ptr<CoreBlockStore> store;
  std::vector<std::unique_ptr<CoreBlock>> blocks;

  Blocks(uint64_t num_qubits, uint64_t block_qubits, bool threaded, Complex* buffer = nullptr)
      : b(block_qubits), num(uint64_t(1) << (num_qubits - block_qubits)) {
    store.reset(new CoreBlockStore(b, num, 0, buffer, threaded, false));
    for (uint64_t k = 0; k < num; ++k) blocks.emplace_back(new CoreBlock(k, b, store.get(), nullptr, threaded, false));
  }
  ~Blocks() {
    blocks.clear();  // workers quit before the store goes
  }
  uint64_t terms() const { return uint64_t(1) << b; }
  void finish() {
    for (auto& blk : blocks) blk->finish();
  }
  void load(const std::vector<Complex>& v) {
    finish();
    for (uint64_t k = 0; k < num; ++k) blocks[k]->set_all_values(v.data() + k * terms());
    finish();
  }
  std::vector<Complex> dump() {
    finish();
    std::vector<Complex> v(num * terms());
    for (uint64_t k = 0; k < num; ++k) blocks[k]->get_all_values(v.data() + k * terms());
    return v;
  }
  // Calls fn(lower block) for every block, or for every lower block of the pairs (k, k ^ sel)
  // with the buddy set, as the machine does for a kernel with block-selecting bits `sel`.
  template <class Fn>
  void each(uint64_t sel, Fn fn) {
    if (sel == 0) {
      for (auto& blk : blocks) fn(*blk);
    } else {
      const uint64_t t = lowest_bit_mask(sel);
      for (uint64_t k = 0; k < num; ++k) {
        if (k & t) continue;
        blocks[k]->set_op_buddy(blocks[k ^ sel].get());
        fn(*blocks[k]);
      }
    }
    finish();
  }
};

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

void ref_diag(std::vector<Complex>& v, uint64_t mask, uint64_t anti, bool negate, double s, double c) {
  for (uint64_t i = 0; i < v.size(); ++i) {
    if ((i & mask) != (mask & ~anti)) continue;
    v[i] = negate ? Complex(-v[i].real(), -v[i].imag()) : mul(Complex(c, s), v[i]);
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

TEST(CoreBlockKernels, CzNegatesZerosToMinusZeroAndMaskZeroNegatesWholeBlock) {
  Blocks r(3, 3, false);
  std::vector<Complex> v = {{1, 2}, {0, 0}, {-3, 0.5}, {4, -4}, {0, 1}, {5, 5}, {-6, 0}, {7, 8}};
  r.load(v);
  r.blocks[0]->op_cz(0, 0);
  const std::vector<Complex> out = r.dump();
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(out[i], -v[i]);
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
  std::vector<Complex> expect = v;
  ref_diag(expect, 1, 0, true, 0, 0);
  EXPECT_EQ(first_difference(r.dump(), expect), -1);
}

// ---- Pauli kernels ----

// (P psi)[y] = (-i)^k (-1)^popcount(Z & y) psi[y ^ X], k = popcount(X & Z) mod 4.
std::vector<std::complex<double>> ref_pauli(const std::vector<Complex>& psi, uint64_t x, uint64_t z) {
  std::complex<double> phase(1, 0);
  for (int j = 0; j < __builtin_popcountll(x & z) % 4; ++j) phase *= std::complex<double>(0, -1);
  std::vector<std::complex<double>> out(psi.size());
  for (uint64_t y = 0; y < psi.size(); ++y) {
    const double sign = (__builtin_popcountll(z & y) & 1) ? -1.0 : 1.0;
    out[y] = phase * sign * psi[y ^ x];
  }
  return out;
}

struct PauliCase {
  uint64_t x, z, cond, anti;
};

// N = 6 qubits in blocks of 3: X and Z with in-block and block-selecting bits, X and Z overlapping
// (Y letters), X = 0.
const std::vector<PauliCase> kPauliCases = {
    {0, 0b000001, 0, 0},        {0, 0b101010, 0, 0},      {0b000001, 0, 0, 0},
    {0b000101, 0b000100, 0, 0}, {0b000110, 0b010011, 0, 0}, {0b001000, 0, 0, 0},
    {0b011000, 0b001001, 0, 0}, {0b101011, 0b111011, 0, 0}, {0b100110, 0b100010, 0, 0},
    {0b000001, 0b000001, 0b110, 0b010}, {0b001000, 0b010100, 0b001, 0b001}, {0, 0b100100, 0b011, 0b000},
};

void run_pauli_on_blocks(Blocks& r, const PauliCase& pc, int kind, double s, double c, int outcome,
                         std::vector<double>* sums) {
  const uint64_t inb = r.terms() - 1;
  const uint64_t cond = pc.cond & inb, anti = pc.anti & inb;
  if (sums) sums->assign(r.num, 0.0);
  r.each(pc.x >> r.b, [&](CoreBlock& blk) {
    if (kind == 0) blk.op_ppr(pc.x, pc.z, cond, s, c, anti);
    if (kind == 1) blk.op_ppm(pc.x, pc.z, outcome);
    if (kind == 2) blk.op_pps(pc.x, pc.z, &(*sums)[blk.index]);
  });
}

TEST(CoreBlockKernels, PauliRotationMatchesDenseReference) {
  for (bool threaded : {false, true}) {
    for (const PauliCase& pc : kPauliCases) {
      SCOPED_TRACE("x " + std::to_string(pc.x) + " z " + std::to_string(pc.z) + " cond " +
                   std::to_string(pc.cond) + (threaded ? " threaded" : ""));
      Blocks r(6, 3, threaded);
      const std::vector<Complex> psi = random_state(64, 11 + pc.x, false);
      r.load(psi);
      const double th = 0.37, s = std::sin(th), c = std::cos(th);
      run_pauli_on_blocks(r, pc, 0, s, c, 0, nullptr);
      const std::vector<Complex> out = r.dump();
      const auto p = ref_pauli(psi, pc.x, pc.z);
      // The condition is tested on the lower member of each pair (lowest X bit clear).
      const uint64_t sel = pc.x >> 3;
      const uint64_t low = sel ? lowest_bit_mask(sel) << 3 : lowest_bit_mask(pc.x);
      for (uint64_t y = 0; y < 64; ++y) {
        const uint64_t lower = (y & low) ? (y ^ pc.x) : y;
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
      EXPECT_NEAR(total, 0.25 * expect, 1e-13);
    }
    for (int outcome : {0, 1}) {
      Blocks r(6, 3, false);
      r.load(psi);
      run_pauli_on_blocks(r, pc, 1, 0, 0, outcome, nullptr);
      const std::vector<Complex> out = r.dump();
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
    double out = -1;
    blk.op_pps(0, 1, &out);
    blk.finish();
    EXPECT_NEAR(out, c.pps, 1e-15);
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

TEST(CoreBlockKernels, MultiQubitNotByMaskInOneAndTwoBlockForms) {
  const std::vector<Complex> psi = random_state(32, 8, false);
  for (uint64_t mask : {uint64_t(0b00101), uint64_t(0b11010), uint64_t(0b10000)}) {
    Blocks r(5, 3, false);
    r.load(psi);
    r.each(mask >> 3, [&](CoreBlock& blk) { blk.op_x_multi(mask & 7); });
    const std::vector<Complex> out = r.dump();
    for (uint64_t y = 0; y < 32; ++y) EXPECT_EQ(out[y], psi[y ^ mask]) << "mask " << mask << " y " << y;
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

TEST(CoreBlockKernels, LocatingACumulativeProbability) {
  Blocks r(3, 3, false);
  CoreBlock& blk = *r.blocks[0];
  r.load({Complex(0, 0), Complex(0, 0), Complex(0.5, 0), Complex(0, 0), Complex(0, 0.5), Complex(0, 0),
          Complex(0.5, 0.5), Complex(0, 0)});
  struct Case {
    double r;
    uint64_t pos;
  };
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
  blk.collapse(0, 0);
  EXPECT_EQ(first_difference(r.dump(), psi), -1);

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
  for (const Case& cs : {Case{3, {0}, {1, 2, 0}}, Case{4, {0, 1}, {1, 2, 6, 0}}, Case{8, {0, 1}, {1, 2, 6, 0, 3, 5, 0, 0}}}) {
    std::vector<uint64_t> idx(cs.n, 0);
    std::vector<Complex> amp(cs.n, Complex(0, 0));
    for (uint64_t k : cs.blocks) r.blocks[k]->peek_n_biggest_terms(cs.n, idx.data(), amp.data());
    EXPECT_EQ(idx, cs.expect) << "n " << cs.n;
    // Entries nothing reached stay zero: a zero amplitude never enters a zeroed list.
    if (cs.n == 8) {
      EXPECT_EQ(amp[7], Complex(0, 0));
    }
    EXPECT_EQ(amp[0], Complex(0, b));
  }
}

// ---- worker protocol ----

// A fixed mixed program over 4 qubits per block and 16 blocks.
void run_program(Blocks& r) {
  const Complex m[4] = {Complex(0.6, 0.1), Complex(0, -0.79), Complex(0.79, 0), Complex(0.1, 0.6)};
  const double rm[4] = {0.8, -0.6, 0.6, 0.8};
  for (auto& blk : r.blocks) blk->op_hadamard(1, 0, 0);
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

TEST(CoreBlockWorkers, ThreadedAndUnthreadedGiveIdenticalAmplitudes) {
  const std::vector<Complex> psi = random_state(256, 77, false);
  Blocks plain(8, 4, false), threaded(8, 4, true);
  EXPECT_FALSE(plain.blocks[0]->deferred);  // without threading every task runs at once
  EXPECT_TRUE(threaded.blocks[0]->deferred);
  plain.load(psi);
  threaded.load(psi);
  run_program(plain);
  run_program(threaded);
  EXPECT_EQ(first_difference(plain.dump(), threaded.dump()), -1);
  // The machine reads probabilities through output pointers after finishing.
  std::vector<double> p(16, -1);
  for (uint64_t k = 0; k < 16; ++k) threaded.blocks[k]->peek_read_probability(&p[k], 0, 0, 0);
  threaded.finish();
  for (uint64_t k = 0; k < 16; ++k) {
    double q = -1;
    plain.blocks[k]->peek_read_probability(&q, 0, 0, 0);
    EXPECT_EQ(p[k], q);
  }
}

TEST(CoreBlockWorkers, DestroyIdleAndBusyBlocks) {
  // Idle right after construction (the worker may not even have entered its loop yet).
  for (int i = 0; i < 20; ++i) {
    CoreBlockStore store(2, 1, 0, nullptr, true, false);
    CoreBlock blk(0, 2, &store, nullptr, true, false);
  }
  // Busy: destruction waits for the running kernel, then for the quit.
  const uint64_t b = 18;
  const std::vector<Complex> psi = random_state(uint64_t(1) << b, 5, false);
  std::vector<Complex> expect = psi;
  Veltrane::active_block_kernels().op_had(expect.data(), nullptr, expect.size(), 2, 0, 0);
  CoreBlockStore store(b, 1, 0, nullptr, true, false);
  {
    CoreBlock blk(0, b, &store, nullptr, true, false);
    blk.set_all_values(psi.data());
    blk.op_hadamard(2, 0, 0);
  }
  EXPECT_EQ(first_difference(std::vector<Complex>(store.data, store.data + psi.size()), expect), -1);
}

TEST(CoreBlockWorkers, InvalidTaskIsReportedAndLeavesTheBlockIdle) {
  Blocks r(4, 2, true);
  CoreBlock& blk = *r.blocks[3];
  blk.wait_for_worker(true);
  testing::internal::CaptureStdout();
  blk.start_worker(static_cast<Veltrane::TaskID>(21));
  blk.wait_for_worker(true);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Thread 3 got invalid task ID 21.\n");
  EXPECT_EQ(blk.task, Veltrane::task_idle);
  // Still works afterwards.
  blk.set_zero();
  blk.set_value(1, Complex(1, 0));
  blk.op_not(1);
  blk.finish();
  EXPECT_EQ(blk.get_value(0), Complex(1, 0));
}

TEST(CoreBlockWorkers, SwapBlocksExchangesSlotsAndZeroHints) {
  for (bool threaded : {false, true}) {
    Blocks r(3, 2, threaded);
    r.blocks[0]->set_zero();
    r.blocks[1]->set_all_values(std::vector<Complex>{{1, 0}, {2, 0}, {3, 0}, {4, 0}}.data());
    r.finish();
    r.blocks[0]->swap_blocks(r.blocks[1].get());
    EXPECT_EQ(r.blocks[0]->slot, 1u);
    EXPECT_EQ(r.blocks[1]->slot, 0u);
    EXPECT_FALSE(r.blocks[0]->all_zero);
    EXPECT_TRUE(r.blocks[1]->all_zero);
    EXPECT_EQ(r.blocks[0]->get_value(2), Complex(3, 0));
    EXPECT_EQ(r.blocks[1]->get_value(2), Complex(0, 0));
    // Kernels follow the slot: a Hadamard through block 0 now changes slot 1's memory.
    r.blocks[0]->op_hadamard(1, 0, 0);
    r.finish();
    EXPECT_EQ(r.store->data[4], Complex((1.0 + 2.0) * kS, 0));
  }
}

TEST(CoreBlockWorkers, ZeroHintIsConservative) {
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
  EXPECT_EQ(a.op_buddy, nullptr);
  a.set_zero();
  a.set_random();
  EXPECT_FALSE(a.all_zero);
}

// ---- self checks and the store ----

TEST(CoreBlockChecks, SelfCheckLinesAndAllZeroInconsistency) {
  CoreBlockStore store(2, 1, 0, nullptr, false, false);
  CoreBlock blk(0, 2, &store, nullptr, false, true);
  blk.set_zero();
  store.data[3] = Complex(0, 1);  // behind the hint's back
  testing::internal::CaptureStdout();
  EXPECT_TRUE(blk.self_check(77));
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Core Block 0 ok (ocl=0, 2 qubits, 4 terms, 0.000 MB)\n"
            "Self-check all-zero inconsistency block 3 at line 77\n");
}

TEST(CoreBlockStoreTest, AlignmentCallerBufferAndFailedAllocation) {
  {
    CoreBlockStore store(5, 4, 0, nullptr, false, false);
    ASSERT_TRUE(store.self_check(0));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(store.data) % 32, 0u);
    EXPECT_EQ(store.request_block(3), store.data + 3 * 32);
    EXPECT_FALSE(store.external);
    for (int fd : store.block_files) EXPECT_EQ(fd, -1);
  }
  {
    std::vector<Complex> buffer(8, Complex(2, 3));
    {
      testing::internal::CaptureStdout();
      CoreBlockStore store(2, 2, 0, buffer.data(), false, true);
      std::fflush(stdout);
      const std::string line = testing::internal::GetCapturedStdout();
      EXPECT_EQ(line.rfind("> Blockstore RAM alloc (", 0), 0u) << line;
      EXPECT_TRUE(store.external);
      EXPECT_EQ(store.request_block(1), buffer.data() + 4);
      CoreBlock blk(1, 2, &store, nullptr, false, false);
      blk.set_value(0, Complex(7, 0));
    }
    // Block 1 wrote element 4 of the caller's array, which outlives the store.
    EXPECT_EQ(buffer[4], Complex(7, 0));
    EXPECT_EQ(buffer[0], Complex(2, 3));
  }
  {
    // 2^40 slots of 2^30 amplitudes: the byte count does not fit in 64 bits.
    CoreBlockStore store(30, uint64_t(1) << 40, 0, nullptr, false, false);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(store.self_check(0));
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: NULL block_data at line 0\n");
    EXPECT_EQ(store.data, nullptr);
  }
}

}  // namespace
