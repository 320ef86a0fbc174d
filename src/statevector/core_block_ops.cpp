// The block operations: single amplitudes, the task bodies (run from the queue, or at once when
// the block is not deferred) and bulk state access. The inner loops are in the kernel table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "statevector/core_block.h"
#include "statevector/core_block_kernels.h"
#include "util/random.h"

namespace Veltrane {

namespace {

inline int parity(uint64_t x) { return __builtin_parityll(x); }

// Amplitude i is read as doubles 2*i (real) and 2*i + 1 (imaginary), so the code below relies on a
// Complex being exactly two adjacent doubles, real part first.
inline double* doubles(Complex* p) { return reinterpret_cast<double*>(p); }
inline const double* doubles(const Complex* p) { return reinterpret_cast<const double*>(p); }

// Both doubles +0.0: the only amplitude that counts as exactly zero.
inline bool exactly_zero(const double* x) {
  // The bit patterns are tested instead of comparing with 0.0 because -0.0 == 0.0 is true: -0.0
  // has its sign bit set and so counts as non-zero here. The memcpy reads the bits without
  // breaking the aliasing rules.
  uint64_t w[2];
  std::memcpy(w, x, sizeof w);
  return (w[0] | w[1]) == 0;
}

inline void store_zero(double* x) { x[0] = x[1] = 0.0; }

// Pauli products. P acts as (P psi)[y] = (-i)^k (-1)^popcount(Z & y) psi[y ^ X] with
// k = popcount(X & Z) mod 4; the kernels apply the factors that are powers of i exactly.
PauliFrame pauli_frame(uint64_t x, uint64_t z, uint64_t n, uint64_t block_qubits, uint64_t lo_index,
                       uint64_t hi_index) {
  // The masks are split at the block boundary. Bits below n, which must be a power of two, go to
  // the kernel as x_in and z_in; the Z bits above are constant within a block and shrink to one
  // parity per block. With block_qubits = 3, lo_index = 2 and z = 0b10001, the index contributes
  // 16, z & 16 has one bit set, and lo_parity is 1.
  PauliFrame f;
  f.x_in = x & (n - 1);
  f.z_in = z & (n - 1);
  f.lo_parity = parity(z & (lo_index << block_qubits));
  f.hi_parity = parity(z & (hi_index << block_qubits));
  f.k = __builtin_popcountll(x & z) & 3;
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Single amplitudes

void CoreBlock::set_value(uint64_t position, const Complex& amplitude) {
  // A -0.0 part also clears all_zero, since the test is on bits. Deferred work is finished before
  // the store, so that a queued task cannot act on the new amplitude.
  double parts[2] = {amplitude.real(), amplitude.imag()};
  if (!exactly_zero(parts)) all_zero = false;
  if (deferred) finish();
  bind_data();
  if (data && position < num_terms) data[position] = amplitude;
}

Complex CoreBlock::get_value(uint64_t position) {
  bind_data();
  return (data && position < num_terms) ? data[position] : Complex(0.0, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Task bodies (the block, and the buddy of a two-block task, bound to their slots)

namespace block_task {

void SelfCheck::run(CoreBlock& block, CoreBlock*) const {
  const double* d = doubles(block.data);
  for (uint64_t i = 0; i < block.num_terms; ++i) {
    if (!exactly_zero(d + 2 * i)) {
      std::printf("Self-check all-zero inconsistency block %llu at line %d\n", static_cast<unsigned long long>(i),
                  line);
    }
  }
}

void SetZero::run(CoreBlock& block, CoreBlock*) const {
  std::memset(static_cast<void*>(block.data), 0, block.num_terms * sizeof(Complex));
}

void SetRandom::run(CoreBlock& block, CoreBlock*) const {
  double* d = doubles(block.data);
  for (uint64_t i = 0; i < block.num_terms; ++i) {
    // Two named draws fix the order in which the random stream is consumed: the first becomes the
    // imaginary part, the second the real part. Swapping them would change the state a given
    // stream produces. Nothing is normalized here.
    const double first = random_plus_minus();
    const double second = random_plus_minus();
    d[2 * i] = second;
    d[2 * i + 1] = first;
  }
}

void SetZeroMask::run(CoreBlock& block, CoreBlock*) const {
  double* d = doubles(block.data);
  const uint64_t m = mask;
  for (uint64_t i = 0; i < block.num_terms; ++i) {
    // One shared bit is enough to clear an amplitude: mask 0b101 keeps position 2 and clears 4. A
    // zero mask clears nothing.
    if (i & m) store_zero(d + 2 * i);
  }
}

void Collapse::run(CoreBlock& block, CoreBlock*) const {
  double* d = doubles(block.data);
  const uint64_t m = mask, v = value;
  for (uint64_t i = 0; i < block.num_terms; ++i) {
    // Keeps only positions whose masked bits equal value: mask 0b110 with value 0b010 keeps 2 and
    // 3 of each eight. Value is not masked here, so a bit set outside mask would match no position
    // and clear the whole block.
    if ((i & m) != v) store_zero(d + 2 * i);
  }
}

void PeekReadProbability::run(CoreBlock& block, CoreBlock*) const {
  *out = active_block_kernels().probability_sum(block.data, block.num_terms, mask, value & mask, threshold);
}

void GetIndexFromProbability::run(CoreBlock& block, CoreBlock*) const {
  const double* d = doubles(block.data);
  const double r = target_probability;
  // Walks the cumulative probability until it reaches the target. For probabilities 0, 0.25, 0.75,
  // a target of 0.25 gives index 1 and 0.3 gives index 2. If the sum never gets there, through
  // rounding for instance, the last position is the answer.
  double sum = 0.0;
  for (uint64_t i = 0; i < block.num_terms; ++i) {
    const double* p = d + 2 * i;
    // Without this skip a target of 0 would select a leading amplitude that has no probability.
    if (exactly_zero(p)) continue;
    sum += p[0] * p[0] + p[1] * p[1];
    if (r <= sum) {
      *out = i;
      return;
    }
  }
  *out = block.num_terms - 1;
}

void ScaleProbability::run(CoreBlock& block, CoreBlock*) const {
  double* d = doubles(block.data);
  const double f = factor;
  for (uint64_t i = 0; i < block.num_terms; ++i) {
    double* p = d + 2 * i;
    // Zeros stay +0.0 whatever the factor; a negative one would turn them into -0.0, which no
    // longer counts as exactly zero. The factor multiplies amplitudes, so probabilities scale by
    // its square.
    if (exactly_zero(p)) continue;
    p[0] *= f;
    p[1] *= f;
  }
}

void Not::run(CoreBlock& block, CoreBlock*) const { active_block_kernels().op_not(block.data, block.num_terms, target); }

void Cnot::run(CoreBlock& block, CoreBlock* buddy) const {
  // A null buddy tells the kernel that both halves of each pair lie in this block; the other pair
  // gates below pass it the same way.
  active_block_kernels().op_cnot(block.data, buddy ? buddy->data : nullptr, block.num_terms, target, cond, anti);
}

void Hadamard::run(CoreBlock& block, CoreBlock* buddy) const {
  active_block_kernels().op_had(block.data, buddy ? buddy->data : nullptr, block.num_terms, target, cond, anti);
}

void Complex2x2::run(CoreBlock& block, CoreBlock* buddy) const {
  active_block_kernels().op_complex2x2(block.data, buddy ? buddy->data : nullptr, block.num_terms, target, cond,
                                       anti, matrix);
}

void Real2x2::run(CoreBlock& block, CoreBlock* buddy) const {
  active_block_kernels().op_real2x2(block.data, buddy ? buddy->data : nullptr, block.num_terms, target, cond, anti,
                                    matrix);
}

void Phase::run(CoreBlock& block, CoreBlock*) const {
  active_block_kernels().op_cphase(block.data, block.num_terms, mask, sine, cosine, anti);
}

void Cz::run(CoreBlock& block, CoreBlock*) const { active_block_kernels().op_cz(block.data, block.num_terms, mask, anti); }

void Ppr::run(CoreBlock& block, CoreBlock* buddy) const {
  // Blocks selected by X need the partner block; without one there is nothing to pair with.
  if (!buddy && (x_mask >> block.block_qubits) != 0) return;
  // The block takes the lo side of the frame and the buddy the hi side, matching the data pointers
  // passed on. Since (-i)^k = i^(-k) and -i = i^3, the power of i is 3 - k: one Y gives k = 1 and
  // i^2 = -1.
  const PauliFrame f = pauli_frame(x_mask, z_mask, block.num_terms, block.block_qubits, block.index,
                                   buddy ? buddy->index : block.index);
  // psi'[y] = cos psi[y] + sin * (i^q (-1)^parity(Z & y)) psi[y ^ X], i^q = -i * (-i)^k
  active_block_kernels().pauli_rotate(block.data, buddy ? buddy->data : nullptr, block.num_terms, f, (3 - f.k) & 3,
                                      cond, anti, sine, cosine);
}

void Ppm::run(CoreBlock& block, CoreBlock* buddy) const {
  if (!buddy && (x_mask >> block.block_qubits) != 0) return;
  // The power is not reduced again after the outcome is added, so it ranges from 0 to 5: k = 1
  // with outcome 1 gives 3 + 2 = 5, and i^5 = i.
  const PauliFrame f = pauli_frame(x_mask, z_mask, block.num_terms, block.block_qubits, block.index,
                                   buddy ? buddy->index : block.index);
  // sigma (-i)^k: outcome 1 (eigenvalue -1) adds the factor -1.
  active_block_kernels().pauli_project(block.data, buddy ? buddy->data : nullptr, block.num_terms, f,
                                       ((4 - f.k) & 3) + (outcome ? 2 : 0));
}

void Pps::run(CoreBlock& block, CoreBlock* buddy) const {
  if (!buddy && (x_mask >> block.block_qubits) != 0) {
    *out = 0.0;
    return;
  }
  // The projector on the +1 eigenspace is (1 + P) / 2, so its squared norm is the kernel's sum
  // times 1/4.
  const PauliFrame f = pauli_frame(x_mask, z_mask, block.num_terms, block.block_qubits, block.index,
                                   buddy ? buddy->index : block.index);
  // |psi[y] + (P psi)[y]|^2 over this block's amplitudes, then the buddy's.
  *out = 0.25 * active_block_kernels().pauli_square_sum(block.data, buddy ? buddy->data : nullptr, block.num_terms,
                                                        f, (4 - f.k) & 3);
}

}  // namespace block_task

// ---------------------------------------------------------------------------------------------
// Bulk state access (caller's thread)

void CoreBlock::get_all_values(Complex* dst) {
  bind_data();
  // The flag alone decides that the result is zero, so the block's memory is not read in that
  // case.
  if (all_zero || !data) {
    std::fill(dst, dst + num_terms, Complex(0.0, 0.0));
  } else {
    std::memcpy(static_cast<void*>(dst), data, num_terms * sizeof(Complex));
  }
}

void CoreBlock::set_all_values(const Complex* src) {
  const double* s = doubles(src);
  bool zero = true;
  // The scan stops at the first non-zero amplitude, so only a fully zero input is read to the end
  // and handed to set_zero.
  for (uint64_t i = 0; i < num_terms && zero; ++i) zero = exactly_zero(s + 2 * i);
  if (zero) {
    set_zero();
    return;
  }
  all_zero = false;
  if (deferred) finish();
  bind_data();
  if (data) std::memcpy(static_cast<void*>(data), src, num_terms * sizeof(Complex));
}

bool CoreBlock::check_all_values(const Complex* expected, double tolerance) {
  bind_data();
  const double* e = doubles(expected);
  // A null d stands for a block of zeros. The tolerance applies to real and imaginary parts
  // separately, not to the modulus of the difference.
  const double* d = (all_zero || !data) ? nullptr : doubles(data);
  bool ok = true;
  for (uint64_t j = 0; j < 2 * num_terms; ++j) {
    const double actual = d ? d[j] : 0.0;
    // A NaN difference compares false, so it never counts as exceeding the tolerance.
    if (std::fabs(e[j] - actual) > tolerance) {
      ok = false;
      break;
    }
  }
  return ok;
}

void CoreBlock::peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* values) {
  if (all_zero || n == 0) return;
  bind_data();
  if (!data) return;
  // The indices and values arrays are input as well as output: they must already hold n entries in
  // decreasing probability. This lets one list be carried from block to block.
  std::vector<double> probs(n);
  for (uint64_t j = 0; j < n; ++j) {
    const double re = values[j].real(), im = values[j].imag();
    probs[j] = re * re + im * im;
  }
  const double* d = doubles(data);
  // Reported indices are global: block 3 with block_qubits = 4 has base 48, so its position 5 is
  // listed as 53.
  const uint64_t base = index << block_qubits;
  for (uint64_t i = 0; i < num_terms; ++i) {
    const double re = d[2 * i], im = d[2 * i + 1];
    const double p = re * re + im * im;
    // Ties with the smallest entry are rejected, and so is a NaN, which p <= probs[n - 1] would
    // let through. Passing this test also guarantees at <= n - 1, so moved cannot wrap below zero.
    if (!(p > probs[n - 1])) continue;
    // The list is in decreasing order: the first entry smaller than p is found by bisection.
    const uint64_t at = static_cast<uint64_t>(
        std::upper_bound(probs.begin(), probs.end(), p, [](double a, double b) { return a > b; }) -
        probs.begin());
    // Entries from at onward shift down one place and the last drops out. With probabilities 0.5,
    // 0.3, 0.1, 0 and p = 0.2, at is 2 and one entry moves, giving 0.5, 0.3, 0.2, 0.1. The three
    // arrays must shift together to stay matched.
    const uint64_t moved = n - 1 - at;
    std::memmove(&probs[at + 1], &probs[at], moved * sizeof(double));
    std::memmove(indices + at + 1, indices + at, moved * sizeof(uint64_t));
    std::memmove(static_cast<void*>(values + at + 1), values + at, moved * sizeof(Complex));
    probs[at] = p;
    indices[at] = base + i;
    values[at] = Complex(re, im);
  }
}

}  // namespace Veltrane
