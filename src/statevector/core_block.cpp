#include "statevector/core_block.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "statevector/core_block_kernels.h"
#include "util/bits.h"
#include "util/random.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Veltrane {

namespace {

constexpr auto kPollInterval = std::chrono::microseconds(10);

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

// Multiplication by i^q, times -1 when a sign parity is odd: a swap of the parts and sign-bit
// flips, exact and without a branch per amplitude (the parity changes from one position to
// the next).
class UnitFactor {
 public:
  explicit UnitFactor(int q) {
    q &= 3;
    swap_ = (q & 1) != 0;
    sign_r_ = (q == 1 || q == 2) ? kSign : 0;
    sign_m_ = (q == 2 || q == 3) ? kSign : 0;
  }
  // The sign bits to flip in the (swapped) parts for one parity.
  struct Signs {
    uint64_t r, m;
  };
  bool swaps() const { return swap_; }
  Signs signs(int parity) const {
    const uint64_t p = static_cast<uint64_t>(parity & 1) << 63;
    return Signs{sign_r_ ^ p, sign_m_ ^ p};
  }
  static double flip(double x, uint64_t sign) {
    uint64_t w;
    std::memcpy(&w, &x, sizeof w);
    w ^= sign;
    std::memcpy(&x, &w, sizeof w);
    return x;
  }

 private:
  static constexpr uint64_t kSign = uint64_t(1) << 63;
  bool swap_;
  uint64_t sign_r_, sign_m_;
};

// Calls fn(start, length) for every run of consecutive positions below n whose bits in mask
// equal pattern, in increasing order; fn returns false to stop early.
template <class Fn>
void for_each_matching_run(uint64_t n, uint64_t mask, uint64_t pattern, Fn fn) {
  if (mask == 0) {
    fn(uint64_t(0), n);
    return;
  }
  const uint64_t f = lowest_bit_mask(mask);
  if (f >= n) {
    if (pattern == 0) fn(uint64_t(0), n);
    return;
  }
  for (uint64_t s = pattern & f; s < n; s += 2 * f) {
    if ((s & mask) == pattern && !fn(s, f)) return;
  }
}

bool is_two_block_task(TaskID id) {
  switch (id) {
    case task_op_cnot:
    case task_op_had:
    case task_op_complex2x2:
    case task_op_real2x2:
    case task_op_ppr:
    case task_op_ppm:
    case task_op_pps:
    case task_op_x_multi:
      return true;
    default:
      return false;
  }
}

}  // namespace

CoreBlock::CoreBlock(uint64_t index_, uint64_t block_qubits_, CoreBlockStore* store_,
                     CoreBlockOpsOCLContext* ocl_context_, bool threaded_, bool verbose_)
    : index(index_),
      slot(index_),
      block_qubits(block_qubits_),
      store(store_),
      ocl_context(ocl_context_),
      threaded(threaded_),
      verbose(verbose_),
      num_terms(uint64_t(1) << block_qubits_) {
  if (threaded) worker = std::thread(&CoreBlock::worker_loop, this);
}

CoreBlock::~CoreBlock() {
  if (threaded && worker.joinable()) {
    // The worker must have entered its loop: a quit posted before that would be cleared by the
    // loop's first step and the join would never return.
    wait_for_worker(true);
    start_worker(task_quit);
    worker.join();
  }
}

// ---------------------------------------------------------------------------------------------
// Worker protocol

void CoreBlock::worker_loop() {
  std::unique_lock<std::mutex> guard(mutex);
  for (;;) {
    task = task_idle;
    ready = true;
    while (task == task_idle) wake.wait(guard);
    if (task == task_quit) return;
    // The body runs under the mutex, so a poller never sees the block idle before it is done.
    run_task(task);
  }
}

void CoreBlock::start_worker(TaskID id) {
  if (!threaded) return;
  for (;;) {
    bool posted = false;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (task == task_idle) {
        task = id;
        posted = true;
      }
    }
    wake.notify_one();
    if (posted) return;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void CoreBlock::wait_for_worker(bool wait_ready) {
  if (!threaded) return;
  if (wait_ready) {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        if (ready) break;
      }
      wake.notify_one();
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  for (;;) {
    TaskID current;
    {
      std::lock_guard<std::mutex> guard(mutex);
      current = task;
    }
    if (current == task_idle) return;
    wake.notify_one();
    std::this_thread::sleep_for(kPollInterval);
  }
}

void CoreBlock::finish() {
  wait_for_worker(true);
  for (CoreBlock* b = op_buddy; b != nullptr && b != this; b = b->op_buddy) b->wait_for_worker(true);
}

void CoreBlock::set_op_buddy(CoreBlock* block) {
  if (block) finish();
  op_buddy = block;
}

void CoreBlock::lock(bool, CoreBlock* other) {
  data = store ? store->request_block(slot) : nullptr;
  if (other) other->data = other->store ? other->store->request_block(other->slot) : nullptr;
  ++lock_count;
}

void CoreBlock::unlock(bool, CoreBlock*) { --lock_count; }

void CoreBlock::swap_blocks(CoreBlock* other) {
  if (!other || other == this) return;
  finish();
  other->finish();
  std::swap(slot, other->slot);
  std::swap(all_zero, other->all_zero);
  lock(true, other);
  unlock(false, other);
}

void CoreBlock::begin_dispatch() {
  if (threaded) {
    finish();
    wait_for_worker(true);
  }
}

void CoreBlock::dispatch(TaskID id) {
  if (threaded) {
    start_worker(id);
  } else if (!ocl_context) {
    run_task(id);
  }
}

void CoreBlock::run_task(TaskID id) {
  if (id < task_self_check || id > task_op_cz) {
    std::printf("Thread %d got invalid task ID %d.\n", static_cast<int>(index), static_cast<int>(id));
    return;
  }
  const bool two_block = is_two_block_task(id);
  CoreBlock* buddy = two_block ? op_buddy : nullptr;
  lock(true, buddy);
  if (data && (!buddy || buddy->data)) {
    switch (id) {
      case task_self_check: self_check_worker(); break;
      case task_set_zero: set_zero_worker(); break;
      case task_set_random: set_random_worker(); break;
      case task_set_zero_mask: set_zero_mask_worker(); break;
      case task_collapse: collapse_worker(); break;
      case task_peek_read_probability: peek_read_probability_worker(); break;
      case task_get_index_from_probability: get_index_from_probability_worker(); break;
      case task_scale_probability: scale_probability_worker(); break;
      case task_op_not: op_not_worker(); break;
      case task_op_x_multi: op_x_multi_worker(); break;
      case task_op_had: op_had_worker(); break;
      case task_op_ppr: op_ppr_worker(); break;
      case task_op_ppm: op_ppm_worker(); break;
      case task_op_pps: op_pps_worker(); break;
      case task_op_complex2x2: op_complex2x2_worker(); break;
      case task_op_real2x2: op_real2x2_worker(); break;
      case task_op_cnot: op_cnot_worker(); break;
      case task_op_cphase: op_cphase_worker(); break;
      case task_op_cz: op_cz_worker(); break;
      default: break;
    }
  }
  unlock(true, buddy);
  // Only a pair task owns the buddy pointer; an in-block task must not write it while the
  // dispatcher may be reading it.
  if (buddy) op_buddy = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Single amplitudes

void CoreBlock::set_value(uint64_t position, const Complex& amplitude) {
  double parts[2] = {amplitude.real(), amplitude.imag()};
  if (!exactly_zero(parts)) all_zero = false;
  if (threaded) finish();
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
// Dispatchers

// Called after begin_dispatch(), so the worker is idle and no longer touches op_buddy.
void CoreBlock::clear_zero_hints_of_pair() {
  if (op_buddy) {
    all_zero = false;
    op_buddy->all_zero = false;
  }
}

void CoreBlock::op_not(uint64_t target) {
  begin_dispatch();
  arg_target = target;
  dispatch(task_op_not);
}

void CoreBlock::op_cnot(uint64_t target, uint64_t cond, uint64_t anti) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  arg_target = target;
  arg_cond = cond;
  arg_anti = anti;
  dispatch(task_op_cnot);
}

void CoreBlock::op_hadamard(uint64_t target, uint64_t cond, uint64_t anti) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  arg_target = target;
  arg_cond = cond;
  arg_anti = anti;
  dispatch(task_op_had);
}

void CoreBlock::op_complex2x2(uint64_t target, uint64_t cond, const Complex* matrix, uint64_t anti) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  arg_target = target;
  arg_cond = cond;
  arg_anti = anti;
  for (int k = 0; k < 4; ++k) arg_complex_matrix[k] = matrix[k];
  dispatch(task_op_complex2x2);
}

void CoreBlock::op_real2x2(uint64_t target, uint64_t cond, const double* matrix, uint64_t anti) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  arg_target = target;
  arg_cond = cond;
  arg_anti = anti;
  for (int k = 0; k < 4; ++k) arg_real_matrix[k] = matrix[k];
  dispatch(task_op_real2x2);
}

void CoreBlock::op_phase(uint64_t mask, double sine, double cosine, uint64_t anti) {
  if (cosine == 1.0) return;
  if (cosine == -1.0) {
    op_cz(mask, anti);
    return;
  }
  begin_dispatch();
  arg_mask = mask;
  arg_anti = anti;
  arg_sine = sine;
  arg_cosine = cosine;
  dispatch(task_op_cphase);
}

void CoreBlock::op_cz(uint64_t mask, uint64_t anti) {
  begin_dispatch();
  arg_mask = mask;
  arg_anti = anti;
  dispatch(task_op_cz);
}

void CoreBlock::op_ppr(uint64_t x_mask, uint64_t z_mask, uint64_t cond, double sine, double cosine,
                       uint64_t anti) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  arg_x_mask = x_mask;
  arg_z_mask = z_mask;
  arg_cond = cond;
  arg_anti = anti;
  arg_sine = sine;
  arg_cosine = cosine;
  dispatch(task_op_ppr);
}

void CoreBlock::op_ppm(uint64_t x_mask, uint64_t z_mask, int outcome) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  arg_x_mask = x_mask;
  arg_z_mask = z_mask;
  arg_outcome = outcome;
  dispatch(task_op_ppm);
}

void CoreBlock::op_pps(uint64_t x_mask, uint64_t z_mask, double* out) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  arg_x_mask = x_mask;
  arg_z_mask = z_mask;
  arg_out_double = out;
  dispatch(task_op_pps);
}

void CoreBlock::op_x_multi(uint64_t mask) {
  begin_dispatch();
  clear_zero_hints_of_pair();
  arg_mask = mask;
  dispatch(task_op_x_multi);
}

void CoreBlock::set_zero() {
  all_zero = true;
  begin_dispatch();
  dispatch(task_set_zero);
}

void CoreBlock::set_random() {
  all_zero = false;
  begin_dispatch();
  dispatch(task_set_random);
}

void CoreBlock::set_zero_mask(uint64_t mask) {
  begin_dispatch();
  arg_mask = mask;
  dispatch(task_set_zero_mask);
}

void CoreBlock::collapse(uint64_t mask, uint64_t value) {
  begin_dispatch();
  arg_mask = mask;
  arg_value = value;
  dispatch(task_collapse);
}

void CoreBlock::peek_read_probability(double* out, uint64_t value, uint64_t mask, double threshold) {
  begin_dispatch();
  arg_out_double = out;
  arg_value = value;
  arg_mask = mask;
  arg_real = threshold;
  dispatch(task_peek_read_probability);
}

void CoreBlock::get_index_from_probability(double target_probability, uint64_t* out) {
  begin_dispatch();
  arg_real = target_probability;
  arg_out_index = out;
  dispatch(task_get_index_from_probability);
}

void CoreBlock::scale_probability(double factor) {
  begin_dispatch();
  arg_real = factor;
  dispatch(task_scale_probability);
}

bool CoreBlock::self_check(int line) {
  lock(true);
  if (!data && !ocl_context) std::printf("Error: NULL block_data at line %d\n", line);
  if (verbose) {
    std::printf("Core Block %d ok (ocl=%d, %d qubits, %.0f terms, %.3f MB)\n", static_cast<int>(index),
                ocl_context ? 1 : 0, static_cast<int>(block_qubits), static_cast<double>(num_terms),
                static_cast<double>(num_terms) * 16.0 / 1048576.0);
  }
  unlock(false);
  if (!all_zero) return true;
  begin_dispatch();
  arg_line = line;
  dispatch(task_self_check);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Worker bodies (called with the block, and the buddy of a two-block task, locked)

void CoreBlock::self_check_worker() {
  const double* d = doubles(data);
  for (uint64_t i = 0; i < num_terms; ++i) {
    if (!exactly_zero(d + 2 * i)) {
      std::printf("Self-check all-zero inconsistency block %llu at line %d\n",
                  static_cast<unsigned long long>(i), arg_line);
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
  const uint64_t m = arg_mask;
  for (uint64_t i = 0; i < num_terms; ++i) {
    if (i & m) store_zero(d + 2 * i);
  }
}

void CoreBlock::collapse_worker() {
  double* d = doubles(data);
  const uint64_t m = arg_mask, v = arg_value;
  for (uint64_t i = 0; i < num_terms; ++i) {
    if ((i & m) != v) store_zero(d + 2 * i);
  }
}

void CoreBlock::peek_read_probability_worker() {
  const double* d = doubles(data);
  const uint64_t m = arg_mask, pattern = arg_value & arg_mask;
  const double x = arg_real;
  // Real and imaginary squares in two accumulators, each summed in position order.
  double sr = 0.0, si = 0.0;
  if (x <= 0.0) {
    for_each_matching_run(num_terms, m, pattern, [&](uint64_t s, uint64_t len) {
      const double* p = d + 2 * s;
      for (uint64_t j = 0; j < 2 * len; j += 2) {
        sr += p[j] * p[j];
        si += p[j + 1] * p[j + 1];
      }
      return true;
    });
    *arg_out_double = sr + si;
    return;
  }
  bool reached = false;
  double total = 0.0;
  for_each_matching_run(num_terms, m, pattern, [&](uint64_t s, uint64_t len) {
    const double* p = d + 2 * s;
    for (uint64_t j = 0; j < 2 * len; j += 2) {
      sr += p[j] * p[j];
      si += p[j + 1] * p[j + 1];
      total = sr + si;
      if (x <= total) {
        reached = true;
        return false;
      }
    }
    return true;
  });
  *arg_out_double = reached ? total : sr + si;
}

void CoreBlock::get_index_from_probability_worker() {
  const double* d = doubles(data);
  const double r = arg_real;
  double sum = 0.0;
  for (uint64_t i = 0; i < num_terms; ++i) {
    const double* p = d + 2 * i;
    if (exactly_zero(p)) continue;
    sum += p[0] * p[0] + p[1] * p[1];
    if (r <= sum) {
      *arg_out_index = i;
      return;
    }
  }
  *arg_out_index = num_terms - 1;
}

void CoreBlock::scale_probability_worker() {
  double* d = doubles(data);
  const double f = arg_real;
  for (uint64_t i = 0; i < num_terms; ++i) {
    double* p = d + 2 * i;
    if (exactly_zero(p)) continue;
    p[0] *= f;
    p[1] *= f;
  }
}

void CoreBlock::op_not_worker() { active_block_kernels().op_not(data, num_terms, arg_target); }

void CoreBlock::op_cnot_worker() {
  active_block_kernels().op_cnot(data, op_buddy ? op_buddy->data : nullptr, num_terms, arg_target,
                                 arg_cond, arg_anti);
}

void CoreBlock::op_had_worker() {
  active_block_kernels().op_had(data, op_buddy ? op_buddy->data : nullptr, num_terms, arg_target,
                                arg_cond, arg_anti);
}

void CoreBlock::op_complex2x2_worker() {
  active_block_kernels().op_complex2x2(data, op_buddy ? op_buddy->data : nullptr, num_terms,
                                       arg_target, arg_cond, arg_anti, arg_complex_matrix);
}

void CoreBlock::op_real2x2_worker() {
  active_block_kernels().op_real2x2(data, op_buddy ? op_buddy->data : nullptr, num_terms,
                                    arg_target, arg_cond, arg_anti, arg_real_matrix);
}

void CoreBlock::op_cphase_worker() {
  active_block_kernels().op_cphase(data, num_terms, arg_mask, arg_sine, arg_cosine, arg_anti);
}

void CoreBlock::op_cz_worker() { active_block_kernels().op_cz(data, num_terms, arg_mask, arg_anti); }

void CoreBlock::op_x_multi_worker() {
  double* lo = doubles(data);
  const uint64_t m = arg_mask & (num_terms - 1);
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

// Pauli products. P acts as (P psi)[y] = (-i)^k (-1)^popcount(Z & y) psi[y ^ X] with
// k = popcount(X & Z) mod 4; factors that are powers of i are applied exactly, as i^q.
namespace {

struct PauliFrame {
  uint64_t x_in;      // in-block part of X
  uint64_t z_in;      // in-block part of Z
  int lo_parity;      // parity of Z over this block's selecting bits
  int hi_parity;      // the same for the buddy (two-block form)
  int k;              // popcount(X & Z) mod 4
};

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

namespace {

// Runs of consecutive positions share the pairing offset, the parity of Z and the outcome of
// the condition test as long as they stay below the lowest bit of every mask; the loops below
// test and compute those once per run and leave a branch-free inner loop.
inline uint64_t pauli_run_length(uint64_t n, uint64_t x_in, uint64_t z_in, uint64_t cond) {
  uint64_t run = n;
  for (uint64_t m : {x_in, z_in, cond}) {
    if (m != 0 && lowest_bit_mask(m) < run) run = lowest_bit_mask(m);
  }
  return run;
}

// psi'[y] from psi[y] and the exactly multiplied partner t: cosine psi + sine t (rotation) or
// psi + t (projection). The vector forms do the same operations on both parts at once.
struct RotationTerms {
  double c, s;
  double operator()(double x, double t) const { return c * x + s * t; }
#if defined(__SSE2__)
  __m128d operator()(__m128d x, __m128d t) const {
    return _mm_add_pd(_mm_mul_pd(_mm_set1_pd(c), x), _mm_mul_pd(_mm_set1_pd(s), t));
  }
#endif
};
struct ProjectionTerms {
  double operator()(double x, double t) const { return x + t; }
#if defined(__SSE2__)
  __m128d operator()(__m128d x, __m128d t) const { return _mm_add_pd(x, t); }
#endif
};

#if defined(__SSE2__)
// One amplitude times i^q (-1)^p: the parts swapped when q is odd, then sign bits flipped.
template <bool kSwap>
inline __m128d unit_times(__m128d x, __m128d signs) {
  return _mm_xor_pd(kSwap ? _mm_shuffle_pd(x, x, 1) : x, signs);
}
inline __m128d sign_vector(UnitFactor::Signs u) {
  return _mm_castsi128_pd(_mm_set_epi64x(static_cast<long long>(u.m), static_cast<long long>(u.r)));
}
#endif

template <bool kSwap, class Terms>
void pauli_pair_run(double* a, double* b, uint64_t count, UnitFactor::Signs ua, UnitFactor::Signs ub,
                    const Terms& terms) {
#if defined(__SSE2__)
  const __m128d sa = sign_vector(ua), sb = sign_vector(ub);
  for (uint64_t j = 0; j < 2 * count; j += 2) {
    const __m128d x = _mm_loadu_pd(a + j), y = _mm_loadu_pd(b + j);
    _mm_storeu_pd(a + j, terms(x, unit_times<kSwap>(y, sa)));
    _mm_storeu_pd(b + j, terms(y, unit_times<kSwap>(x, sb)));
  }
#else
  for (uint64_t j = 0; j < 2 * count; j += 2) {
    const double ar = a[j], am = a[j + 1], br = b[j], bm = b[j + 1];
    const double tr = UnitFactor::flip(kSwap ? bm : br, ua.r), tm = UnitFactor::flip(kSwap ? br : bm, ua.m);
    const double ur = UnitFactor::flip(kSwap ? am : ar, ub.r), um = UnitFactor::flip(kSwap ? ar : am, ub.m);
    a[j] = terms(ar, tr);
    a[j + 1] = terms(am, tm);
    b[j] = terms(br, ur);
    b[j + 1] = terms(bm, um);
  }
#endif
}

template <bool kSwap, class Terms>
void pauli_single_run(double* a, uint64_t count, UnitFactor::Signs ua, const Terms& terms) {
#if defined(__SSE2__)
  const __m128d sa = sign_vector(ua);
  for (uint64_t j = 0; j < 2 * count; j += 2) {
    const __m128d x = _mm_loadu_pd(a + j);
    _mm_storeu_pd(a + j, terms(x, unit_times<kSwap>(x, sa)));
  }
#else
  for (uint64_t j = 0; j < 2 * count; j += 2) {
    const double ar = a[j], am = a[j + 1];
    const double tr = UnitFactor::flip(kSwap ? am : ar, ua.r), tm = UnitFactor::flip(kSwap ? ar : am, ua.m);
    a[j] = terms(ar, tr);
    a[j + 1] = terms(am, tm);
  }
#endif
}

// Every pair (y, y ^ X) whose lower position passes the condition, or every amplitude on its
// own when X is 0 in the one-block form; `hi` is the buddy's data in the two-block form.
template <class Terms>
void pauli_update(double* lo, double* hi, uint64_t n, const PauliFrame& f, const UnitFactor& unit,
                  uint64_t cond, uint64_t want, const Terms& terms) {
  const bool two = hi != nullptr;
  const uint64_t upper_bit = two ? 0 : lowest_bit_mask(f.x_in);
  const uint64_t run = pauli_run_length(n, f.x_in, f.z_in, cond);
  const int partner_parity = two ? f.hi_parity : f.lo_parity;
  for (uint64_t i = 0; i < n; i += run) {
    if ((i & upper_bit) || (i & cond) != want) continue;
    const UnitFactor::Signs ua = unit.signs(f.lo_parity ^ parity(f.z_in & i));
    if (!two && f.x_in == 0) {
      if (unit.swaps()) {
        pauli_single_run<true>(lo + 2 * i, run, ua, terms);
      } else {
        pauli_single_run<false>(lo + 2 * i, run, ua, terms);
      }
      continue;
    }
    const uint64_t j = i ^ f.x_in;
    const UnitFactor::Signs ub = unit.signs(partner_parity ^ parity(f.z_in & j));
    double* b = (two ? hi : lo) + 2 * j;
    if (unit.swaps()) {
      pauli_pair_run<true>(lo + 2 * i, b, run, ua, ub, terms);
    } else {
      pauli_pair_run<false>(lo + 2 * i, b, run, ua, ub, terms);
    }
  }
}

// Squared parts of psi[y] + (P psi)[y], each summed in position order: real squares in the
// first lane (or `r`), imaginary squares in the second.
struct SquareSums {
#if defined(__SSE2__)
  __m128d v = _mm_setzero_pd();
  double total() const { return _mm_cvtsd_f64(v) + _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
#else
  double r = 0.0, m = 0.0;
  double total() const { return r + m; }
#endif
};

template <bool kSwap>
void pauli_square_run(const double* a, const double* b, uint64_t count, UnitFactor::Signs u, SquareSums& sums) {
#if defined(__SSE2__)
  const __m128d su = sign_vector(u);
  __m128d acc = sums.v;
  for (uint64_t j = 0; j < 2 * count; j += 2) {
    const __m128d v = _mm_add_pd(_mm_loadu_pd(a + j), unit_times<kSwap>(_mm_loadu_pd(b + j), su));
    acc = _mm_add_pd(acc, _mm_mul_pd(v, v));
  }
  sums.v = acc;
#else
  for (uint64_t j = 0; j < 2 * count; j += 2) {
    const double tr = UnitFactor::flip(kSwap ? b[j + 1] : b[j], u.r);
    const double tm = UnitFactor::flip(kSwap ? b[j] : b[j + 1], u.m);
    const double vr = a[j] + tr, vm = a[j + 1] + tm;
    sums.r += vr * vr;
    sums.m += vm * vm;
  }
#endif
}

}  // namespace

void CoreBlock::op_ppr_worker() {
  // Blocks selected by X need the partner block; without one there is nothing to pair with.
  if (!op_buddy && (arg_x_mask >> block_qubits) != 0) return;
  const PauliFrame f = pauli_frame(arg_x_mask, arg_z_mask, num_terms, block_qubits, index,
                                   op_buddy ? op_buddy->index : index);
  // psi'[y] = cos psi[y] + sin * (i^q (-1)^parity(Z & y)) psi[y ^ X], i^q = -i * (-i)^k
  const UnitFactor unit((3 - f.k) & 3);
  pauli_update(doubles(data), op_buddy ? doubles(op_buddy->data) : nullptr, num_terms, f, unit, arg_cond,
               arg_cond & ~arg_anti, RotationTerms{arg_cosine, arg_sine});
}

void CoreBlock::op_ppm_worker() {
  if (!op_buddy && (arg_x_mask >> block_qubits) != 0) return;
  const PauliFrame f = pauli_frame(arg_x_mask, arg_z_mask, num_terms, block_qubits, index,
                                   op_buddy ? op_buddy->index : index);
  // sigma (-i)^k: outcome 1 (eigenvalue -1) adds the factor -1.
  const UnitFactor unit(((4 - f.k) & 3) + (arg_outcome ? 2 : 0));
  pauli_update(doubles(data), op_buddy ? doubles(op_buddy->data) : nullptr, num_terms, f, unit, 0, 0,
               ProjectionTerms{});
}

void CoreBlock::op_pps_worker() {
  if (!op_buddy && (arg_x_mask >> block_qubits) != 0) {
    *arg_out_double = 0.0;
    return;
  }
  const uint64_t n = num_terms;
  const PauliFrame f = pauli_frame(arg_x_mask, arg_z_mask, n, block_qubits, index,
                                   op_buddy ? op_buddy->index : index);
  const UnitFactor unit((4 - f.k) & 3);
  const uint64_t run = pauli_run_length(n, f.x_in, f.z_in, 0);
  SquareSums sums;
  // |psi[y] + (P psi)[y]|^2 over the amplitudes of `own` (parity base p), partners in `other`,
  // in increasing position order.
  auto accumulate = [&](const double* own, int p, const double* other) {
    SquareSums acc = sums;
    for (uint64_t i = 0; i < n; i += run) {
      const UnitFactor::Signs u = unit.signs(p ^ parity(f.z_in & i));
      const double* b = other + 2 * (i ^ f.x_in);
      if (unit.swaps()) {
        pauli_square_run<true>(own + 2 * i, b, run, u, acc);
      } else {
        pauli_square_run<false>(own + 2 * i, b, run, u, acc);
      }
    }
    sums = acc;
  };
  const double* lo = doubles(data);
  if (op_buddy) {
    const double* hi = doubles(op_buddy->data);
    accumulate(lo, f.lo_parity, hi);
    accumulate(hi, f.hi_parity, lo);
  } else {
    accumulate(lo, f.lo_parity, lo);
  }
  *arg_out_double = 0.25 * sums.total();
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
  if (threaded) finish();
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
