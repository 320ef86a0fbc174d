#include "distributed/half_pair_kernels.h"

#include <cstring>

#include "statevector/core_block_kernels.h"

namespace Veltrane {

namespace {

inline bool bits_zero(const double* p) {
  uint64_t w[2];
  std::memcpy(w, p, sizeof w);
  return (w[0] | w[1]) == 0;
}

// Each element struct writes mine[j] from (lo, hi), the pair's lower and upper amplitudes, with
// exactly the expressions of the two-block kernels' row for the kept side.
struct HadLower {
  static void run(double* mine, const double* other, uint64_t count) {
    const double s = kHadamardFactor;
    for (uint64_t j = 0; j < 2 * count; ++j) mine[j] = (mine[j] + other[j]) * s;
  }
};

struct HadUpper {
  static void run(double* mine, const double* other, uint64_t count) {
    const double s = kHadamardFactor;
    for (uint64_t j = 0; j < 2 * count; ++j) mine[j] = (other[j] - mine[j]) * s;
  }
};

// A controlled NOT gives each side the other's amplitude (bit for bit, equal or not).
void copy_other(double* mine, const double* other, uint64_t count) {
  std::memcpy(mine, other, 16 * count);
}

// Row (a, b) of a complex matrix: new = (a * lo) + (b * hi), each product written out as the
// kernels write it; pairs of four +0.0 doubles stay as they are.
void complex_row(double* mine, const double* other, uint64_t count, bool upper, const Complex& a_entry,
                 const Complex& b_entry) {
  const double ar = a_entry.real(), ai = a_entry.imag(), br = b_entry.real(), bi = b_entry.imag();
  for (uint64_t j = 0; j < 2 * count; j += 2) {
    const double* lo = upper ? other + j : mine + j;
    const double* hi = upper ? mine + j : other + j;
    if (bits_zero(lo) && bits_zero(hi)) continue;
    const double lr = lo[0], li = lo[1], hr = hi[0], hm = hi[1];
    mine[j] = (ar * lr - ai * li) + (br * hr - bi * hm);
    mine[j + 1] = (ar * li + ai * lr) + (br * hm + bi * hr);
  }
}

void real_row(double* mine, const double* other, uint64_t count, bool upper, double a, double b) {
  for (uint64_t j = 0; j < 2 * count; j += 2) {
    const double* lo = upper ? other + j : mine + j;
    const double* hi = upper ? mine + j : other + j;
    if (bits_zero(lo) && bits_zero(hi)) continue;
    const double lr = lo[0], li = lo[1], hr = hi[0], hm = hi[1];
    mine[j] = a * lr + b * hr;
    mine[j + 1] = a * li + b * hm;
  }
}

void run_elements(const HalfPair& op, double* mine, const double* other, uint64_t count) {
  switch (op.kind) {
    case HalfPairKind::hadamard:
      if (op.upper)
        HadUpper::run(mine, other, count);
      else
        HadLower::run(mine, other, count);
      break;
    case HalfPairKind::cnot: copy_other(mine, other, count); break;
    case HalfPairKind::complex2x2: {
      const int row = op.upper ? 2 : 0;
      complex_row(mine, other, count, op.upper, op.complex_matrix[row], op.complex_matrix[row + 1]);
      break;
    }
    case HalfPairKind::real2x2: {
      const int row = op.upper ? 2 : 0;
      real_row(mine, other, count, op.upper, op.real_matrix[row], op.real_matrix[row + 1]);
      break;
    }
  }
}

}  // namespace

void apply_half_pair(const HalfPair& op, Complex* mine_c, const Complex* other_c, uint64_t offset, uint64_t count) {
  double* mine = reinterpret_cast<double*>(mine_c);
  const double* other = reinterpret_cast<const double*>(other_c);
  if (op.cond == 0) {
    run_elements(op, mine, other, count);
    return;
  }
  const uint64_t want = op.cond & ~op.anti;
  // Positions share their condition bits over aligned runs of the condition's lowest bit.
  const uint64_t run = op.cond & (~op.cond + 1);
  if (run >= count) {
    if ((offset & op.cond) == want) run_elements(op, mine, other, count);
    return;
  }
  for (uint64_t s = 0; s < count; s += run)
    if (((offset + s) & op.cond) == want) run_elements(op, mine + 2 * s, other + 2 * s, run);
}

}  // namespace Veltrane
