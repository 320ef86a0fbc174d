#pragma once
// Reference data, comparisons and a small register of blocks shared by the block and kernel tests.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "statevector/core_block.h"
#include "statevector/core_block_store.h"
#include "util/bits.h"

namespace block_testing {

using Veltrane::Complex;
using Veltrane::CoreBlock;
using Veltrane::CoreBlockStore;
using Veltrane::lowest_bit_mask;

constexpr double kS = 0.7071067811865475;

inline bool same_bits(const Complex& a, const Complex& b) { return std::memcmp(&a, &b, sizeof(Complex)) == 0; }

inline bool plus_zero(const Complex& a) {
  const Complex z(0.0, 0.0);
  return same_bits(a, z);
}

// Index of the first amplitude whose bits differ, or -1.
inline int64_t first_difference(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return static_cast<int64_t>(i);
  }
  return -1;
}

inline std::vector<Complex> random_state(uint64_t n, uint64_t seed, bool with_zero_pairs = true) {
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

inline Complex mul(const Complex& m, const Complex& x) {
  return Complex(m.real() * x.real() - m.imag() * x.imag(), m.real() * x.imag() + m.imag() * x.real());
}
inline Complex add(const Complex& a, const Complex& b) { return Complex(a.real() + b.real(), a.imag() + b.imag()); }

// ---- a small register of blocks, driven the way the machine drives them ----

struct Blocks {
  uint64_t b, num;
  std::unique_ptr<CoreBlockStore> store;
  std::vector<std::unique_ptr<CoreBlock>> blocks;

  Blocks(uint64_t num_qubits, uint64_t block_qubits, bool threaded, Complex* buffer = nullptr)
      : b(block_qubits), num(uint64_t(1) << (num_qubits - block_qubits)) {
    store.reset(new CoreBlockStore(b, num, buffer, false));
    for (uint64_t k = 0; k < num; ++k) blocks.emplace_back(new CoreBlock(k, b, store.get(), threaded, false));
  }
  ~Blocks() {
    blocks.clear();  // the blocks run what is queued before the store goes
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

inline void ref_diag(std::vector<Complex>& v, uint64_t mask, uint64_t anti, bool negate, double s, double c) {
  for (uint64_t i = 0; i < v.size(); ++i) {
    if ((i & mask) != (mask & ~anti)) continue;
    v[i] = negate ? Complex(-v[i].real(), -v[i].imag()) : mul(Complex(c, s), v[i]);
  }
}

// (P psi)[y] = (-i)^k (-1)^popcount(Z & y) psi[y ^ X], k = popcount(X & Z) mod 4.
inline std::vector<std::complex<double>> ref_pauli(const std::vector<Complex>& psi, uint64_t x, uint64_t z) {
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
inline const std::vector<PauliCase> kPauliCases = {
    {0, 0b000001, 0, 0},        {0, 0b101010, 0, 0},      {0b000001, 0, 0, 0},
    {0b000101, 0b000100, 0, 0}, {0b000110, 0b010011, 0, 0}, {0b001000, 0, 0, 0},
    {0b011000, 0b001001, 0, 0}, {0b101011, 0b111011, 0, 0}, {0b100110, 0b100010, 0, 0},
    {0b000001, 0b000001, 0b110, 0b010}, {0b001000, 0b010100, 0b001, 0b001}, {0, 0b100100, 0b011, 0b000},
};

inline void run_pauli_on_blocks(Blocks& r, const PauliCase& pc, int kind, double s, double c, int outcome,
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

}  // namespace block_testing
