/*
 * Holds a quantum state as 2^n single-precision complex amplitudes and runs gates, measurements
 * and Pauli products on it. Gates are not applied when they are called: they gather in pending_,
 * and finish() applies them to data_ in one go. Code that touches amplitudes must therefore call
 * finish() first, or clear pending_ when it overwrites the whole state. Long passes go through
 * for_runs() and sum_runs(), which cut the index range into pieces for the shared pool.
 * Probabilities and Pauli products are worked out in double precision and rounded back on storing.
 * reset() has to succeed before anything else, since it sets the sizes and masks that the other
 * methods rely on.
 */
#include "statevector/single_register.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "statevector/core_register_helpers.h"
#include "statevector/fused_kernels.h"
#include "statevector/pauli_phase_group.h"
#include "statevector/register_read_forms.h"
#include "statevector/work_pool.h"
#include "util/byte_size.h"
#include "util/memory_probe.h"
#include "util/random.h"

namespace Veltrane {

using namespace register_helpers;

namespace {

// Masks are 64-bit and the byte count 8 * 2^n must not wrap.
constexpr uint64_t kMaxSingleQubits = 60;
// The gates one run collects before they are applied (fusion plans at most this many at once).
constexpr size_t kPendingCapacity = 1024;
// Below this many positions in a pass, the calling thread does it alone: waking the pool costs more.
constexpr uint64_t kThreadedPositions = uint64_t(1) << 15;
// The pieces of a sum over a large register (sum_runs).
constexpr uint64_t kSumPieces = 64;
constexpr const char* kNoRoom = "Error: qc.reset() could not set aside the room of the single-precision register.";

inline ComplexF to_single(Complex a) { return ComplexF(static_cast<float>(a.real()), static_cast<float>(a.imag())); }
inline Complex to_double(ComplexF a) { return Complex(a.real(), a.imag()); }
// Both parts are widened before squaring: a part of 1e-25 fits a float, but its square of 1e-50
// would underflow to 0 there.
inline double norm2(ComplexF a) {
  const double re = a.real(), im = a.imag();
  return re * re + im * im;
}
inline double norm_sum(const ComplexF* x, uint64_t len) {
  double sum = 0.0;
  for (uint64_t j = 0; j < len; ++j) sum += norm2(x[j]);
  return sum;
}
// Opens a zero at bit b: bits below b stay, the others move up one place. For j = 5 (101) and b =
// 1 the low part is 1 and the high part 4 becomes 8, giving 9 (1001).
inline uint64_t insert_zero_bit(uint64_t j, unsigned b) {
  const uint64_t low = (uint64_t(1) << b) - 1;
  return ((j & ~low) << 1) | (j & low);
}
// i^unit (-1)^parity as a factor.
inline Complex pauli_factor(int unit, int parity) {
  // The index is masked with 3, so callers may pass a sum of exponents beyond 3; ppm() can reach
  // 5, which means i^1.
  static const Complex units[4] = {{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}, {0.0, -1.0}};
  const Complex u = units[unit & 3];
  return parity ? -u : u;
}

}  // namespace

// 8 bytes per amplitude: n = 27 gives 1.0 and n = 30 gives 8.0. Working in floating point keeps
// the result meaningful for an n whose byte count would wrap an integer.
double single_register_gigabytes(uint64_t n) { return std::ldexp(8.0, static_cast<int>(n)) / 1073741824.0; }

// Must stay paired with the std::aligned_alloc in reset(); delete on that memory would be
// undefined.
void SingleRegister::Free::operator()(ComplexF* p) const { std::free(p); }

SingleRegister::GateRun::~GateRun() {
  // Runs can nest: gates stay collected until the count falls to zero, so an inner run ending does
  // not force a pass over the state.
  if (--reg.gate_runs_ == 0) {
    try {
      reg.finish();
    } catch (...) {
      // Applying collected gates does not throw; nothing to report from a destructor.
    }
  }
}

SingleRegister::SingleRegister(QPU_Base& classical)
    : base(classical), owner(classical.owner), qubit_debugging(classical.qubit_debugging) {}

SingleRegister::~SingleRegister() = default;

// The limit can only lower the CPU count: with 16 CPUs a limit of 4 gives 4 and a limit of 32
// gives 16. A limit of zero or less counts as no limit, and async == 0 keeps all work on the
// calling thread.
unsigned SingleRegister::threads() const {
  if (base.sim_params.async == 0) return 1;
  unsigned t = WorkPool::cpu_count();
  const int64_t limit = base.sim_params.max_num_threads;
  if (limit > 0 && static_cast<uint64_t>(limit) < t) t = static_cast<unsigned>(limit);
  return std::max(1u, t);
}

// Calls fn(start, len) for each contiguous stretch of indices whose bits in fixed equal want; want
// must have no bit outside fixed, because it is simply ORed in. With 4 qubits and fixed = want =
// 0100 there are 8 positions in runs of 4, so fn gets (4, 4) and (12, 4). fn may run on several
// threads at once and must write only inside its own stretch.
template <class Fn>
void SingleRegister::for_runs(uint64_t fixed, uint64_t want, Fn&& fn) {
  // Below the lowest fixed bit the indices are consecutive, which sets the run length; with
  // nothing fixed the whole register is one run.
  const unsigned low = fixed == 0 ? static_cast<unsigned>(num_qubits) : bit_index(lowest_bit_mask(fixed));
  const uint64_t run = uint64_t(1) << low;
  const uint64_t positions = total_terms >> popcount(fixed);
  auto segment = [&](uint64_t first, uint64_t last) {
    for (uint64_t e = first; e < last;) {
      uint64_t start = e;
      // Turns a position into an index by opening a zero at each fixed bit, lowest first. The
      // order matters: a later insertion moves only bits above it, so the zeros already placed
      // stay where they belong.
      for (uint64_t m = fixed; m != 0; m &= m - 1) start = insert_zero_bit(start, bit_index(lowest_bit_mask(m)));
      start |= want;
      // A segment can begin or end inside a run, so the length stops at the run's end or the
      // segment's end, whichever is nearer. With runs of 8 and e = 5 the first stretch is 3 long.
      const uint64_t len = std::min(run - (e & (run - 1)), last - e);
      fn(start, len);
      e += len;
    }
  };
  const unsigned t = threads();
  if (t <= 1 || positions < kThreadedPositions) {
    segment(0, positions);
    return;
  }
  // Pieces of a power of two of at least 2^12 positions, four or more per thread, so that the
  // kernels see whole vectors and the threads finish together.
  uint64_t pieces = 1;
  while (pieces < 4 * uint64_t(t) && (positions / pieces) > (uint64_t(1) << 12)) pieces *= 2;
  // The pool takes a plain function and a pointer, so the lambda's state travels in this struct.
  // It lives on this stack frame, so run() must not return before the last piece is done. The
  // division is exact, both numbers being powers of two: 2^15 positions on 8 threads give 8 pieces
  // of 2^12.
  struct Context {
    decltype(segment)* seg;
    uint64_t size;
  } context{&segment, positions / pieces};
  WorkPool::shared().run(
      pieces, t,
      [](void* c, uint64_t i) {
        auto* ctx = static_cast<Context*>(c);
        (*ctx->seg)(i * ctx->size, (i + 1) * ctx->size);
      },
      &context);
}

// Walks the same stretches as for_runs(), but fn returns a double and the results are added up.
// Floating-point addition depends on grouping, so the split is chosen from the register size
// alone; a draw compared with such a sum then does not change with the thread setting.
template <class Fn>
double SingleRegister::sum_runs(uint64_t fixed, uint64_t want, Fn&& fn) {
  const uint64_t positions = total_terms >> popcount(fixed);
  // A fixed number of pieces, summed in order: the same sum on any number of threads.
  const uint64_t pieces = positions >= (uint64_t(1) << 16) ? kSumPieces : 1;
  // One slot per piece, so threads need no lock. The array starts uninitialised; the slots below
  // pieces are all written before they are added.
  double partial[kSumPieces];
  struct Context {
    SingleRegister* reg;
    uint64_t fixed, want, size;
    Fn* fn;
    double* partial;
  } context{this, fixed, want, positions / pieces, &fn, partial};
  // Captures nothing, so that it converts to the function pointer the pool expects and can also be
  // called directly in the single-thread loop.
  auto piece = [](void* c, uint64_t i) {
    auto* x = static_cast<Context*>(c);
    const unsigned low = x->fixed == 0 ? static_cast<unsigned>(x->reg->num_qubits)
                                       : bit_index(lowest_bit_mask(x->fixed));
    const uint64_t run = uint64_t(1) << low;
    double sum = 0.0;
    for (uint64_t e = i * x->size, last = (i + 1) * x->size; e < last;) {
      uint64_t start = e;
      for (uint64_t m = x->fixed; m != 0; m &= m - 1) start = insert_zero_bit(start, bit_index(lowest_bit_mask(m)));
      start |= x->want;
      const uint64_t len = std::min(run - (e & (run - 1)), last - e);
      sum += (*x->fn)(start, len);
      e += len;
    }
    x->partial[i] = sum;
  };
  const unsigned t = threads();
  if (t <= 1 || pieces == 1) {
    for (uint64_t i = 0; i < pieces; ++i) piece(&context, i);
  } else {
    WorkPool::shared().run(pieces, t, piece, &context);
  }
  double total = 0.0;
  for (uint64_t i = 0; i < pieces; ++i) total += partial[i];
  return total;
}

// ---------------------------------------------------------------------------------------------
// Register and reset

bool SingleRegister::reset(uint64_t n, Complex* buffer) {
  if (buffer != nullptr) {
    throw std::runtime_error(
        "Error: a single-precision register cannot take the caller's complex128 array as its state; "
        "set the precision to \"double\" first.");
  }
  // Has to come before the shift by n and the byte count below, which are valid only for a bounded
  // n.
  check_register_qubits(n, kMaxSingleQubits);
  const bool verbose = base.sim_params.verbose != 0;
  const int64_t ram = base.sim_params.max_ram_size_gb;
  // Gates still waiting belong to the state about to be replaced, so they are dropped and not
  // applied.
  pending_.clear();
  // The room for collected gates and their runs, set aside at the first reset (every
  // double-precision filter carries this register unused), so that gates never allocate.
  try {
    pending_.reserve(kPendingCapacity);
    if (!runs_) runs_.reset(new SingleRuns);
  } catch (const std::bad_alloc&) {
    deallocate();
    throw std::runtime_error(kNoRoom);
  }
  const unsigned fusion_qubits =
      static_cast<unsigned>(std::clamp<int64_t>(base.sim_params.fusion_qubits, 0, kMaxFusedQubits));

  // With an unchanged qubit count the memory is reused and only its contents are set again.
  // Otherwise the old block is freed before the new one is requested, so the two never exist
  // together; if the request then fails, the register is left unallocated.
  if (!allocated() || n != num_qubits) {
    deallocate();
    const double size = single_register_gigabytes(n);
    if (ram != 0 && size > static_cast<double>(ram)) throw std::runtime_error(ram_limit_text(n, size, ram));
    const uint64_t terms = uint64_t(1) << n;
    // std::aligned_alloc wants a size that is a multiple of the alignment. Two qubits need only 32
    // bytes and are raised to 64; from three qubits on, the size is a power of two of at least 64.
    const uint64_t bytes = std::max<uint64_t>(64, terms * sizeof(ComplexF));
    if (verbose) {
      printf("Allocating single-precision quantum register (qubits: %d, terms: %llu, total size: %s...\n",
             static_cast<int>(n), static_cast<unsigned long long>(terms), human_byte_size(bytes).c_str());
    }
    ComplexF* p = memory_can_hold(bytes) ? static_cast<ComplexF*>(std::aligned_alloc(64, bytes)) : nullptr;
    if (p == nullptr) {
      char line[160];
      snprintf(line, sizeof line,
               "Error: failed to allocate the state vector (qubits: %d, terms: %llu, total size: %s...\n",
               static_cast<int>(n), static_cast<unsigned long long>(terms), human_byte_size(bytes).c_str());
      printf("------------------------------------\n%s\n------------------------------------\n", line);
      fflush(stdout);
      throw std::runtime_error(line);
    }
    // The sizes are set only once the memory is held, so a failed allocation leaves them at the
    // zeros from deallocate().
    data_.reset(p);
    num_qubits = n;
    total_terms = terms;
    all_mask = terms - 1;
  }
  // Done on every reset, even when the memory is reused, because the thread count or fusion
  // setting may have changed since the last one.
  if (!runs_->prepare(n, threads(), fusion_qubits, kPendingCapacity)) {
    deallocate();
    throw std::runtime_error(kNoRoom);
  }
  base.num_qubits = n;
  base.qints.resize(n);
  base.clear_all_qints();
  known_classical_mask = 0;
  if (base.sim_params.randomized != 0) {
    set_random(true);
  } else {
    // The allocated memory is uninitialised, or still holds the previous state, so it must be
    // cleared before the amplitude of index 0 is set to 1.
    set_zero();
    data_[0] = ComplexF(1.0f, 0.0f);
  }
  if (verbose) fflush(stdout);
  return true;
}

void SingleRegister::verify_allocated() const {
  // The double register's text: the same refusal whichever precision is set.
  if (!allocated()) {
    throw std::runtime_error(
        "Error: Simulated state vector data is requested, but not present. To fix this:\n"
        "        (1) Make sure qc.reset() has been called.\n"
        "        (2) Make sure a '>>state-vector-sim>>' or other filter has been added to the pipeline.\n"
        "              for example: qc = QPU();\n"
        "                    ...or: QPU(filters=['>>state-vector-sim>>', '>>buffer>>'], add_default_filters=False)");
  }
}

// Keeps runs_ and the reserved capacity of pending_, so the next reset() need not set them aside
// again.
void SingleRegister::deallocate() {
  pending_.clear();
  data_.reset();
  num_qubits = total_terms = all_mask = 0;
}

void SingleRegister::copy_state_from(SingleRegister& source) {
  // The source's waiting gates are not yet in its amplitudes; copying before this call would lose
  // them.
  source.finish();
  if (!source.allocated()) {
    deallocate();
    known_classical_mask = source.known_classical_mask;
    return;
  }
  const uint64_t bytes = sizeof(ComplexF) * source.total_terms;
  if (!memory_can_hold(bytes))
    throw std::runtime_error("Error: clone() of " + std::to_string(source.num_qubits) + " qubits needs " +
                             human_byte_size(bytes) + " for a second state, more than the memory available.");
  // reset() serves here only to get memory and sizes, so its messages and random filling are
  // switched off and the caller's settings put back afterwards.
  const SimParams kept = base.sim_params;
  base.sim_params.verbose = 0;
  base.sim_params.randomized = 0;
  reset(source.num_qubits, nullptr);
  base.sim_params = kept;
  std::memcpy(static_cast<void*>(data_.get()), source.data_.get(), bytes);
  // Has to follow reset(), which clears this mask.
  known_classical_mask = source.known_classical_mask;
  pcp_x_masks = source.pcp_x_masks;
  pcp_z_masks = source.pcp_z_masks;
}

// ---------------------------------------------------------------------------------------------
// Gates

void SingleRegister::add_gate(const CollectedRun::Gate& g) {
  // A full list is applied first, so push_back stays within the room reserved by reset() and the
  // gates keep their order.
  if (pending_.size() == pending_.capacity()) finish();
  pending_.push_back(g);
}

// Translates a gate on one target qubit into a collected entry. The matrix values are copied
// because the gate is applied later, when the caller's array may be gone. cmatrix is read only for
// complex2x2 and rmatrix only for real2x2, so the unused pointer may be null.
void SingleRegister::pair_gate(PairKernel kind, unsigned t, uint64_t controls, uint64_t anti, const Complex* cmatrix,
                               const double* rmatrix) {
  CollectedRun::Gate g{};
  g.target = uint64_t(1) << t;
  // The target cannot control itself, so its bit is taken out: controls 011 with t = 0 leaves 010.
  // Anti-controls then count only where a control remains.
  g.cond = controls & ~g.target;
  g.anti = anti & g.cond;
  switch (kind) {
    case PairKernel::cnot: g.kind = CollectedRun::Kind::cnot; break;
    case PairKernel::hadamard: g.kind = CollectedRun::Kind::hadamard; break;
    case PairKernel::complex2x2:
      g.kind = CollectedRun::Kind::complex2x2;
      for (int i = 0; i < 4; ++i) g.cmatrix[i] = cmatrix[i];
      break;
    case PairKernel::real2x2:
      g.kind = CollectedRun::Kind::real2x2;
      for (int i = 0; i < 4; ++i) g.rmatrix[i] = rmatrix[i];
      break;
  }
  add_gate(g);
}

// A plain NOT is stored as a cnot whose control mask stays zero from the initialiser.
void SingleRegister::not_gate(unsigned t) {
  CollectedRun::Gate g{};
  g.kind = CollectedRun::Kind::cnot;
  g.target = uint64_t(1) << t;
  add_gate(g);
}

// A diagonal gate treats its qubits alike, so the whole mask goes into target and cond stays
// empty. The comparison for cz is exact: sine and cosine computed from pi in floating point leave
// a tiny sine and are stored as a general phase.
bool SingleRegister::collect_diagonal(uint64_t mask, uint64_t anti, double sine, double cosine) {
  CollectedRun::Gate g{};
  g.kind = cosine == -1.0 && sine == 0.0 ? CollectedRun::Kind::cz : CollectedRun::Kind::phase;
  g.target = mask;
  g.anti = anti & mask;
  g.sine = sine;
  g.cosine = cosine;
  add_gate(g);
  return true;
}

void SingleRegister::finish() {
  // Makes repeated calls cheap, so methods can call finish() freely before touching the
  // amplitudes.
  if (pending_.empty()) return;
  if (allocated()) runs_->apply(data_.get(), pending_.data(), pending_.size());
  pending_.clear();
}

// ---------------------------------------------------------------------------------------------
// Measurement

void SingleRegister::set_zero() {
  verify_allocated();
  // Each amplitude is about to be overwritten, so waiting gates are discarded; applied afterwards
  // they would act on the new state.
  pending_.clear();
  ComplexF* d = data_.get();
  for_runs(0, 0, [&](uint64_t start, uint64_t len) {
    std::memset(static_cast<void*>(d + start), 0, len * sizeof(ComplexF));
  });
}

// index must be below total_terms; write() masks it before calling.
void SingleRegister::set_basis_state(uint64_t index) {
  set_zero();
  data_[index] = ComplexF(1.0f, 0.0f);
}

// Zeroes the amplitudes whose bits under mask differ from value_bits: mask 011 with value 001
// keeps indices 1, 5, 9 and so on. The norm is not restored here; postselect_sv() follows with
// normalize().
void SingleRegister::collapse(uint64_t mask, uint64_t value_bits) {
  verify_allocated();
  finish();
  mask &= all_mask;
  value_bits &= mask;
  ComplexF* d = data_.get();
  // Shared out to the threads like a pass of gates: on a large register the loop is memory bound.
  for_runs(0, 0, [&](uint64_t start, uint64_t len) {
    for (uint64_t i = start; i < start + len; ++i)
      if ((i & mask) != value_bits) d[i] = ComplexF(0.0f, 0.0f);
  });
}

uint64_t SingleRegister::read(uint64_t mask, int64_t condition, int64_t first_flag) {
  return read_forms::read(*this, mask, condition, first_flag);
}

void SingleRegister::write(uint64_t value_bits, uint64_t mask, int64_t condition, int64_t first_flag) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  const uint64_t named = mask;  // the read stores 0 for a qubit beyond the register
  mask &= all_mask;
  // Writing the whole register needs no measurement, since the result is one basis state whatever
  // was there before.
  if (mask == all_mask) {
    finish();
    set_basis_state(value_bits & all_mask);
  } else {
    // Measures the qubits, then flips those that came out wrong: found 01 and wanted 10 gives flip
    // 11. The condition was tested above, so the inner calls run unconditionally.
    const uint64_t found = read(named, 0, first_flag);
    const uint64_t flip = (found ^ value_bits) & mask;
    if (flip != 0) op_not(flip, 0, 0, 0);
  }
  known_classical_mask |= mask;
  removable_finish();
}

double SingleRegister::peek_total_probability() {
  verify_allocated();
  finish();
  const ComplexF* d = data_.get();
  return sum_runs(0, 0, [d](uint64_t start, uint64_t len) { return norm_sum(d + start, len); });
}

// Picks an index with a chance proportional to its probability and leaves the state alone. The
// draw is scaled by the total, so the state need not be normalised. With probabilities 0.25, 0.25,
// 0.5 and r = 0.4 the running sum passes r at index 1. If no amplitude is nonzero, the last index
// is returned.
uint64_t SingleRegister::get_random_term_index() {
  verify_allocated();
  const double total = peek_total_probability();
  double r = random_zero_to_one() * total;
  const ComplexF* d = data_.get();
  double sum = 0.0;
  uint64_t last_positive = total_terms;
  for (uint64_t i = 0; i < total_terms; ++i) {
    const double p = norm2(d[i]);
    // Without this skip a draw of exactly 0 would return index 0 even when its probability is 0;
    // the negated form also passes over NaN.
    if (!(p > 0.0)) continue;
    last_positive = i;
    sum += p;
    if (r <= sum) return i;
  }
  // Rounding can leave the draw a hair above the running sum: the last index that holds any
  // probability, never one of probability 0.
  return last_positive != total_terms ? last_positive : all_mask;
}

void SingleRegister::postselect_sv(uint64_t value_bits, uint64_t mask) {
  verify_allocated();
  mask &= all_mask;
  collapse(mask, value_bits & mask);
  // normalize() returns the probability from before scaling, here the weight that survived the
  // collapse. Zero means nothing matched, and by then the amplitudes are all zero.
  const double p = normalize();
  if (p == 0.0) throw std::runtime_error("Error: qc.postselect() no nonzero terms match desired value.");
}

double SingleRegister::peek_read_probability_sv(uint64_t value_bits, uint64_t mask, double threshold) {
  verify_allocated();
  finish();
  mask &= all_mask;
  value_bits &= mask;
  const ComplexF* d = data_.get();
  // Zero, negative and NaN thresholds all take the full sum, which visits only matching indices
  // and can use the pool.
  if (!(threshold > 0.0))
    return sum_runs(mask, value_bits, [d](uint64_t start, uint64_t len) { return norm_sum(d + start, len); });
  // With a threshold the sum stops as soon as it reaches it, in index order.
  double sum = 0.0;
  // The result is a partial sum once the threshold is reached, so it tells only that the
  // probability is at least that large.
  for (uint64_t i = 0; i < total_terms; ++i) {
    if ((i & mask) != value_bits) continue;
    sum += norm2(d[i]);
    if (sum >= threshold) break;
  }
  return sum;
}

// The factor multiplies amplitudes, so probabilities change by its square: 0.5 leaves a quarter.
void SingleRegister::scale_probability(double factor) {
  verify_allocated();
  finish();
  const float f = static_cast<float>(factor);
  ComplexF* d = data_.get();
  for_runs(0, 0, [&](uint64_t start, uint64_t len) {
    for (uint64_t i = start; i < start + len; ++i) d[i] *= f;
  });
}

// Returns the total found before scaling: 0.25 leads to a factor of 2 and returns 0.25. A zero
// state is left as it is, since the factor would be infinite.
double SingleRegister::normalize() {
  verify_allocated();
  const double p = peek_total_probability();
  if (p != 1.0 && p != 0.0) scale_probability(1.0 / std::sqrt(p));
  return p;
}

// Keeps a sorted list of the n largest probabilities during one pass. If fewer than n amplitudes
// are nonzero, the remaining entries stay at index 0 with amplitude 0.
void SingleRegister::peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) {
  verify_allocated();
  for (uint64_t i = 0; i < n; ++i) {
    indices[i] = 0;
    amplitudes[i] = Complex(0.0, 0.0);
  }
  finish();
  // Must precede the loop, where n - 1 would wrap for n = 0.
  if (n == 0) return;
  std::vector<double> probs(n, 0.0);
  const ComplexF* d = data_.get();
  for (uint64_t i = 0; i < total_terms; ++i) {
    const double p = norm2(d[i]);
    if (!(p > probs[n - 1])) continue;
    // Decreasing order; an equal probability stays behind the earlier index.
    const uint64_t at = static_cast<uint64_t>(
        std::upper_bound(probs.begin(), probs.end(), p, [](double a, double b) { return a > b; }) - probs.begin());
    // Moves smaller entries down from the end, dropping the last. With 0.5, 0.3, 0.1 kept and p =
    // 0.4, at is 1 and the list becomes 0.5, 0.4, 0.3.
    for (uint64_t j = n - 1; j > at; --j) {
      probs[j] = probs[j - 1];
      indices[j] = indices[j - 1];
      amplitudes[j] = amplitudes[j - 1];
    }
    probs[at] = p;
    indices[at] = i;
    amplitudes[at] = to_double(d[i]);
  }
}

void SingleRegister::assert_value(uint64_t value_bits, uint64_t mask, const std::string& name, uint64_t event_id,
                                  int64_t condition) {
  read_forms::assert_value(*this, value_bits, mask, name, event_id, condition);
}

// ---------------------------------------------------------------------------------------------
// Pauli products: psi'[y] = a psi[y] + b w(y) psi[y ^ X], with w(y) = i^unit (-1)^parity(Z & y).
// Computed in double precision from the single amplitudes, pair by pair.

void SingleRegister::ppr(double angle, uint64_t x_mask, uint64_t z_mask, uint64_t controls, uint64_t anti,
                         int64_t condition) {
  verify_allocated();
  if (!condition_holds(condition)) return;
  x_mask &= all_mask;
  z_mask &= all_mask;
  controls &= all_mask;
  if ((x_mask | z_mask) == 0) return;
  finish();
  known_classical_mask &= ~(x_mask | z_mask);
  const double theta = radians(angle);
  const double sine = std::sin(theta), cosine = std::cos(theta);
  // The rotation is cos - i sin P. The -i gives i^3, and each qubit set in both masks, a Y, takes
  // one power off. For a single Y the unit is 2, so w(0) = -1 and w(1) = +1, the usual real
  // rotation.
  const int unit = (3 - popcount(x_mask & z_mask)) & 3;
  // A control must be 1 unless it is also in anti, when it must be 0: controls 110 with anti 010
  // gives 100.
  const uint64_t want = controls & ~anti;
  ComplexF* d = data_.get();
  for (uint64_t y = 0; y < total_terms; ++y) {
    const uint64_t partner = y ^ x_mask;
    // Each pair is handled once, from its smaller index, and both old amplitudes are read before
    // either is written. Testing the controls on y alone is enough only while they share no bit
    // with x_mask, because then the partner has the same control bits.
    if (partner < y || (y & controls) != want) continue;
    const Complex a = to_double(d[y]), b = to_double(d[partner]);
    const Complex wy = pauli_factor(unit, __builtin_parityll(z_mask & y));
    // With no X part each index is its own partner, so the product only multiplies the amplitude
    // by a factor.
    if (partner == y) {
      d[y] = to_single(cosine * a + sine * (wy * a));
      continue;
    }
    const Complex wp = pauli_factor(unit, __builtin_parityll(z_mask & partner));
    d[y] = to_single(cosine * a + sine * (wy * b));
    d[partner] = to_single(cosine * b + sine * (wp * a));
  }
  removable_finish();
}

// Gives the probability of the +1 result, the squared norm of (psi + P psi) / 2, without changing
// the state. For Z on state 0 the two sums are 2 and 0, and 0.25 * 4 = 1. An empty product returns
// 0.0, so ppm() deals with that case before calling.
double SingleRegister::pps(uint64_t x_mask, uint64_t z_mask) {
  verify_allocated();
  x_mask &= all_mask;
  z_mask &= all_mask;
  if ((x_mask | z_mask) == 0) return 0.0;
  finish();
  const int unit = (4 - popcount(x_mask & z_mask)) & 3;
  const ComplexF* d = data_.get();
  double total = 0.0;
  for (uint64_t y = 0; y < total_terms; ++y) {
    const Complex v = to_double(d[y]) + pauli_factor(unit, __builtin_parityll(z_mask & y)) * to_double(d[y ^ x_mask]);
    total += v.real() * v.real() + v.imag() * v.imag();
  }
  return 0.25 * total;
}

bool SingleRegister::ppm(int sign, uint64_t x_mask, uint64_t z_mask, int64_t condition, int64_t result_flag) {
  verify_allocated();
  if (!condition_holds(condition)) return false;
  x_mask &= all_mask;
  z_mask &= all_mask;
  int outcome = 0;
  if ((x_mask | z_mask) != 0) {
    const double p = pps(x_mask, z_mask);
    const double r = random_zero_to_one();
    // With p = 0.7 a draw of 0.3 gives outcome 0 and 0.8 gives outcome 1.
    outcome = p <= r ? 1 : 0;
    // Outcome 1 projects with 1 - P in place of 1 + P; adding 2 to the exponent multiplies by i^2
    // = -1. The waiting gates were already applied inside pps().
    const int unit = ((4 - popcount(x_mask & z_mask)) & 3) + (outcome ? 2 : 0);
    ComplexF* d = data_.get();
    for (uint64_t y = 0; y < total_terms; ++y) {
      const uint64_t partner = y ^ x_mask;
      if (partner < y) continue;
      const Complex a = to_double(d[y]), b = to_double(d[partner]);
      const Complex wy = pauli_factor(unit, __builtin_parityll(z_mask & y));
      if (partner == y) {
        d[y] = to_single(a + wy * a);
        continue;
      }
      const Complex wp = pauli_factor(unit, __builtin_parityll(z_mask & partner));
      d[y] = to_single(a + wy * b);
      d[partner] = to_single(b + wp * a);
    }
    // The loop leaves out the projector's factor of one half, so this call corrects that as well
    // as the lost probability.
    normalize();
  }
  // The identity product (no qubit selected) has the single eigenvalue +1: outcome 0, state kept.
  if (sign == -1) outcome ^= 1;
  // The flag gets the outcome after the sign is taken into account, while the projection above
  // used the unsigned product. Flag 0 means that no result is stored.
  if (result_flag != 0) set_read_flag(result_flag, outcome);
  // As in the double register: only a lone Z measurement leaves its qubit known.
  known_classical_mask &= ~x_mask;
  if (popcount(x_mask | z_mask) == 1 && x_mask == 0) known_classical_mask |= z_mask;
  removable_finish();
  return outcome != 0;
}

void SingleRegister::pcp(double code, uint64_t x_mask, uint64_t z_mask, int64_t condition) {
  pauli_controlled_phase(*this, code, x_mask, z_mask, condition);
  removable_finish();
}

// ---------------------------------------------------------------------------------------------
// State access

void SingleRegister::verify_index(uint64_t index, const char* operation) const {
  verify_allocated();
  if (index >= total_terms) {
    throw std::runtime_error(std::string("Error: qc.") + operation + "() index " + std::to_string(index) +
                             " is outside the register of " + std::to_string(num_qubits) + " qubits.");
  }
}

Complex SingleRegister::get_value(uint64_t index) {
  verify_index(index, "get_value");
  finish();
  return to_double(data_[index]);
}

// Replaces one amplitude without rescaling the others, so the caller has to keep the norm at 1.
void SingleRegister::set_value(uint64_t index, Complex amplitude) {
  verify_index(index, "set_value");
  finish();
  data_[index] = to_single(amplitude);
}

// out must not be null: it is written unconditionally, and the returned value is read back from
// it.
Complex SingleRegister::peek_value(uint64_t index, Complex* out) {
  verify_index(index, "peek_value");
  *out = get_value(index);
  return *out;
}

// A larger buffer is accepted and its tail left untouched. Threads fill separate index ranges, so
// they need no locking.
void SingleRegister::pull_state_sv(Complex* destination, uint64_t count) {
  verify_allocated();
  if (count < total_terms) {
    throw std::runtime_error("Error: pull_state() dest buffer holds " + std::to_string(count) +
                             " amplitudes, but the state vector has " + std::to_string(total_terms) + ".");
  }
  finish();
  const ComplexF* d = data_.get();
  for_runs(0, 0, [&](uint64_t start, uint64_t len) {
    for (uint64_t i = start; i < start + len; ++i) destination[i] = to_double(d[i]);
  });
}

void SingleRegister::pull_state_specific_sv(std::string& text, Complex* destination, uint64_t mask, uint64_t count) {
  verify_allocated();
  if (mask == 0) {
    pull_state_sv(destination, count);
    return;
  }
  // The pointer may be taken before finish() runs, since gates are applied in place and the memory
  // does not move.
  const ComplexF* d = data_.get();
  read_forms::pull_specific(
      num_qubits, text, destination, mask, count, [this] { finish(); },
      [d](uint64_t i) { return to_double(d[i]); });
}

void SingleRegister::push_state_sv(const Complex* source, uint64_t mask, uint64_t count) {
  verify_allocated();
  finish();
  if (mask == 0) {
    // Unlike pull_state_sv(), the count must match exactly. The amplitudes are stored as given,
    // without normalising.
    if (count != total_terms) {
      throw std::runtime_error("Error: push_state() source buffer holds " + std::to_string(count) +
                               " amplitudes, but the state vector has " + std::to_string(total_terms) + ".");
    }
    ComplexF* d = data_.get();
    for_runs(0, 0, [&](uint64_t start, uint64_t len) {
      for (uint64_t i = start; i < start + len; ++i) d[i] = to_single(source[i]);
    });
    known_classical_mask = 0;
    return;
  }
  const uint64_t low = lowest_bit_mask(mask);
  // Moves the selected bits down to bit 0; a gapless range plus one shares no bit with itself.
  // Mask 0110 gives 3, and 3 & 4 = 0 passes; mask 1010 gives 5, and 5 & 6 = 4 is refused.
  const uint64_t range = mask / low;
  if ((mask & ~all_mask) != 0 || (range & (range + 1)) != 0) {
    throw std::runtime_error(
        "Error: push_state() qubit mask must select one range of consecutive qubits inside the register of " +
        std::to_string(num_qubits) + " qubits.");
  }
  const uint64_t sub_terms = range + 1;
  if (count != sub_terms) {
    throw std::runtime_error("Error: push_state() source buffer holds " + std::to_string(count) +
                             " amplitudes, but the qubits selected need " + std::to_string(sub_terms) + ".");
  }
  const unsigned t0 = bit_index(low);
  // Brings the selected qubits to 0 by measuring and flipping, so that amplitudes remain only
  // where their bits are 0. Each of those can then be spread over the new sub-state. Other qubits
  // entangled with them collapse too.
  write(0, mask, 0, 0);
  finish();
  const uint64_t others = all_mask & ~mask;
  uint64_t e = 0;
  while (true) {
    // Read before the inner loop, whose first step (j = 0) overwrites this same entry.
    const Complex a = to_double(data_[e]);
    if (!is_zero(a)) {
      for (uint64_t j = 0; j < sub_terms; ++j) data_[e | (j << t0)] = to_single(multiply(a, source[j]));
    }
    if (e == others) break;
    // Steps through the indices with the masked bits at 0: setting those bits lets the carry pass
    // over them. With 3 qubits and mask 010, e runs 0, 1, 4, 5. The exit test comes first because
    // the step after the last index would wrap to 0.
    e = ((e | mask) + 1) & others;
  }
  known_classical_mask &= ~mask;
}

// Compares real and imaginary parts separately with an absolute tolerance, so a state that differs
// only by a global phase fails. The unnamed flag has no effect.
bool SingleRegister::check_state(const Complex* expected, double tolerance, bool, uint64_t count) {
  verify_allocated();
  if (count < total_terms) {
    throw std::runtime_error("Error: check_state() buffer holds " + std::to_string(count) +
                             " amplitudes, but the state vector has " + std::to_string(total_terms) + ".");
  }
  finish();
  for (uint64_t i = 0; i < total_terms; ++i) {
    const Complex a = to_double(data_[i]);
    // A NaN difference compares false, so it never counts as exceeding the tolerance.
    if (std::fabs(expected[i].real() - a.real()) > tolerance || std::fabs(expected[i].imag() - a.imag()) > tolerance)
      return false;
  }
  return true;
}

void SingleRegister::set_random(bool normalise) {
  verify_allocated();
  pending_.clear();
  known_classical_mask = 0;
  ComplexF* d = data_.get();
  for (uint64_t i = 0; i < total_terms; ++i) {
    // The first draw becomes the imaginary part and the second the real part. The loop stays on
    // one thread in index order, so the same random sequence gives the same state; reordering the
    // draws would change it.
    const double first = random_plus_minus();
    const double second = random_plus_minus();
    d[i] = ComplexF(static_cast<float>(second), static_cast<float>(first));
  }
  if (normalise) normalize();
}

}  // namespace Veltrane
