// The block operations: single amplitudes, the task bodies (run by the worker, or by the
// caller when not threaded) and bulk state access. The inner loops are in the kernel table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "statevector/core_block.h"
#include "statevector/core_block_kernels.h"
#include "util/bits.h"
#include "util/random.h"

namespace Veltrane {

namespace {

inline int parity(uint64_t x) { return __builtin_parityll(x); }

inline double* doubles(Complex* p) { return reinterpret_cast<double*>(p); }
inline const double* doubles(const Complex* p) { return reinterpret_cast<const double*>(p); }

// Both doubles +0.0: the only amplitude that counts as exactly zero.
inline bool exactly_zero(const double* x) {
  uint64_t w[2];
  std::memcpy(w, x, sizeof w);
  return (w[0] | w[1]) == 0;
}

inline void store_zero(double* x) { x[0] = x[1] = 0.0; }

// Pauli products. P acts as (P psi)[y] = (-i)^k (-1)^popcount(Z & y) psi[y ^ X] with
// k = popcount(X & Z) mod 4; the kernels apply the factors that are powers of i exactly.
PauliFrame pauli_frame(uint64_t x, uint64_t z, uint64_t n, uint64_t block_qubits, uint64_t lo_index,
                       uint64_t hi_index) {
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
  double parts[2] = {amplitude.real(), amplitude.imag()};
  if (!exactly_zero(parts)) all_zero = false;
  if (deferred) finish();
  lock(false);
  if (data && position < num_terms) data[position] = amplitude;
  unlock(true);
}

Complex CoreBlock::get_value(uint64_t position) {
  lock(true);
  const Complex v = (data && position < num_terms) ? data[position] : Complex(0.0, 0.0);
  unlock(false);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Worker bodies (called with the block, and the buddy of a two-block task, locked)

void CoreBlock::self_check_worker() {
  const double* d = doubles(data);
  for (uint64_t i = 0; i < num_terms; ++i) {
    if (!exactly_zero(d + 2 * i)) {
      std::printf("Self-check all-zero inconsistency block %llu at line %d\n",
                  static_cast<unsigned long long>(i), args.line);
    }
  }
}

void CoreBlock::set_zero_worker() { std::memset(static_cast<void*>(data), 0, num_terms * sizeof(Complex)); }

void CoreBlock::set_random_worker() {
  double* d = doubles(data);
  for (uint64_t i = 0; i < num_terms; ++i) {
    const double first = random_plus_minus();
    const double second = random_plus_minus();
    d[2 * i] = second;
    d[2 * i + 1] = first;
  }
}

void CoreBlock::set_zero_mask_worker() {
  double* d = doubles(data);
  const uint64_t m = args.mask;
  for (uint64_t i = 0; i < num_terms; ++i) {
    if (i & m) store_zero(d + 2 * i);
  }
}

void CoreBlock::collapse_worker() {
  double* d = doubles(data);
  const uint64_t m = args.mask, v = args.value;
  for (uint64_t i = 0; i < num_terms; ++i) {
    if ((i & m) != v) store_zero(d + 2 * i);
  }
}

void CoreBlock::peek_read_probability_worker() {
  *args.out_double =
      active_block_kernels().probability_sum(data, num_terms, args.mask, args.value & args.mask, args.real);
}

void CoreBlock::get_index_from_probability_worker() {
  const double* d = doubles(data);
  const double r = args.real;
  double sum = 0.0;
  for (uint64_t i = 0; i < num_terms; ++i) {
    const double* p = d + 2 * i;
    if (exactly_zero(p)) continue;
    sum += p[0] * p[0] + p[1] * p[1];
    if (r <= sum) {
      *args.out_index = i;
      return;
    }
  }
  *args.out_index = num_terms - 1;
}

void CoreBlock::scale_probability_worker() {
  double* d = doubles(data);
  const double f = args.real;
  for (uint64_t i = 0; i < num_terms; ++i) {
    double* p = d + 2 * i;
    if (exactly_zero(p)) continue;
    p[0] *= f;
    p[1] *= f;
  }
}

void CoreBlock::op_not_worker() { active_block_kernels().op_not(data, num_terms, args.target); }

void CoreBlock::op_cnot_worker() {
  active_block_kernels().op_cnot(data, op_buddy ? op_buddy->data : nullptr, num_terms, args.target,
                                 args.cond, args.anti);
}

void CoreBlock::op_had_worker() {
  active_block_kernels().op_had(data, op_buddy ? op_buddy->data : nullptr, num_terms, args.target,
                                args.cond, args.anti);
}

void CoreBlock::op_complex2x2_worker() {
  active_block_kernels().op_complex2x2(data, op_buddy ? op_buddy->data : nullptr, num_terms,
                                       args.target, args.cond, args.anti, args.complex_matrix);
}

void CoreBlock::op_real2x2_worker() {
  active_block_kernels().op_real2x2(data, op_buddy ? op_buddy->data : nullptr, num_terms,
                                    args.target, args.cond, args.anti, args.real_matrix);
}

void CoreBlock::op_cphase_worker() {
  active_block_kernels().op_cphase(data, num_terms, args.mask, args.sine, args.cosine, args.anti);
}

void CoreBlock::op_cz_worker() { active_block_kernels().op_cz(data, num_terms, args.mask, args.anti); }

void CoreBlock::op_x_multi_worker() {
  double* lo = doubles(data);
  const uint64_t m = args.mask & (num_terms - 1);
  if (op_buddy) {
    double* hi = doubles(op_buddy->data);
    for (uint64_t i = 0; i < num_terms; ++i) {
      double* a = lo + 2 * i;
      double* b = hi + 2 * (i ^ m);
      std::swap(a[0], b[0]);
      std::swap(a[1], b[1]);
    }
    return;
  }
  if (m == 0) return;
  const uint64_t low = lowest_bit_mask(m);
  for (uint64_t i = 0; i < num_terms; ++i) {
    if (i & low) continue;
    double* a = lo + 2 * i;
    double* b = lo + 2 * (i ^ m);
    std::swap(a[0], b[0]);
    std::swap(a[1], b[1]);
  }
}

void CoreBlock::op_ppr_worker() {
  // Blocks selected by X need the partner block; without one there is nothing to pair with.
  if (!op_buddy && (args.x_mask >> block_qubits) != 0) return;
  const PauliFrame f = pauli_frame(args.x_mask, args.z_mask, num_terms, block_qubits, index,
                                   op_buddy ? op_buddy->index : index);
  // psi'[y] = cos psi[y] + sin * (i^q (-1)^parity(Z & y)) psi[y ^ X], i^q = -i * (-i)^k
  active_block_kernels().pauli_rotate(data, op_buddy ? op_buddy->data : nullptr, num_terms, f, (3 - f.k) & 3,
                                      args.cond, args.anti, args.sine, args.cosine);
}

void CoreBlock::op_ppm_worker() {
  if (!op_buddy && (args.x_mask >> block_qubits) != 0) return;
  const PauliFrame f = pauli_frame(args.x_mask, args.z_mask, num_terms, block_qubits, index,
                                   op_buddy ? op_buddy->index : index);
  // sigma (-i)^k: outcome 1 (eigenvalue -1) adds the factor -1.
  active_block_kernels().pauli_project(data, op_buddy ? op_buddy->data : nullptr, num_terms, f,
                                       ((4 - f.k) & 3) + (args.outcome ? 2 : 0));
}

void CoreBlock::op_pps_worker() {
  if (!op_buddy && (args.x_mask >> block_qubits) != 0) {
    *args.out_double = 0.0;
    return;
  }
  const PauliFrame f = pauli_frame(args.x_mask, args.z_mask, num_terms, block_qubits, index,
                                   op_buddy ? op_buddy->index : index);
  // |psi[y] + (P psi)[y]|^2 over this block's amplitudes, then the buddy's.
  *args.out_double = 0.25 * active_block_kernels().pauli_square_sum(data, op_buddy ? op_buddy->data : nullptr,
                                                                   num_terms, f, (4 - f.k) & 3);
}

// ---------------------------------------------------------------------------------------------
// Bulk state access (caller's thread)

void CoreBlock::get_all_values(Complex* dst) {
  lock(true);
  if (all_zero || !data) {
    std::fill(dst, dst + num_terms, Complex(0.0, 0.0));
  } else {
    std::memcpy(static_cast<void*>(dst), data, num_terms * sizeof(Complex));
  }
  unlock(false);
}

void CoreBlock::set_all_values(const Complex* src) {
  const double* s = doubles(src);
  bool zero = true;
  for (uint64_t i = 0; i < num_terms && zero; ++i) zero = exactly_zero(s + 2 * i);
  if (zero) {
    set_zero();
    return;
  }
  all_zero = false;
  if (deferred) finish();
  lock(false);
  if (data) std::memcpy(static_cast<void*>(data), src, num_terms * sizeof(Complex));
  unlock(true);
}

bool CoreBlock::check_all_values(const Complex* expected, double tolerance) {
  lock(true);
  const double* e = doubles(expected);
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
  unlock(false);
  return ok;
}

void CoreBlock::peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* values) {
  if (all_zero || n == 0) return;
  lock(true);
  if (!data) {
    unlock(false);
    return;
  }
  std::vector<double> probs(n);
  for (uint64_t j = 0; j < n; ++j) {
    const double re = values[j].real(), im = values[j].imag();
    probs[j] = re * re + im * im;
  }
  const double* d = doubles(data);
  const uint64_t base = index << block_qubits;
  for (uint64_t i = 0; i < num_terms; ++i) {
    const double re = d[2 * i], im = d[2 * i + 1];
    const double p = re * re + im * im;
    if (!(p > probs[n - 1])) continue;
    // The list is in decreasing order: the first entry smaller than p is found by bisection.
    const uint64_t at = static_cast<uint64_t>(
        std::upper_bound(probs.begin(), probs.end(), p, [](double a, double b) { return a > b; }) -
        probs.begin());
    const uint64_t moved = n - 1 - at;
    std::memmove(&probs[at + 1], &probs[at], moved * sizeof(double));
    std::memmove(indices + at + 1, indices + at, moved * sizeof(uint64_t));
    std::memmove(static_cast<void*>(values + at + 1), values + at, moved * sizeof(Complex));
    probs[at] = p;
    indices[at] = base + i;
    values[at] = Complex(re, im);
  }
  unlock(false);
}

}  // namespace Veltrane
