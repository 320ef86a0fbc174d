#include "sparse/op_filter_sparse.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "machine/pauli_basis.h"
#include "sparse/term_arithmetic.h"
#include "stream/stream_rules.h"
#include "util/bits.h"
#include "util/byte_size.h"
#include "util/memory_probe.h"
#include "util/random.h"

namespace Veltrane {

using namespace sparse_terms;

namespace {

constexpr double kPi = 3.141592653589793;
// The double just below the correctly rounded 1/sqrt(2); results are fixed to it.
constexpr double kHadamard = 0.7071067811865475;

// The pairing kernel's three cases, as a plain matrix.
struct MatrixRule {
  const PairMatrix& m;
  // A 1 without its 0 partner: its new amplitude, and the amplitude of the appended 0.
  void lone_one(const Complex& a, Complex& stay, Complex& added) const {
    stay = mul(m.m11, a);
    added = mul(m.m01, a);
  }
  void pair(const Complex& a, const Complex& b, Complex& zero, Complex& one) const {
    zero = add(mul(m.m00, a), mul(m.m01, b));
    one = add(mul(m.m10, a), mul(m.m11, b));
  }
  void lone_zero(const Complex& a, Complex& stay, Complex& added) const {
    stay = mul(m.m00, a);
    added = mul(m.m10, a);
  }
};

// The Hadamard form: sums and differences scaled by one constant.
struct HadamardRule {
  void lone_one(const Complex& a, Complex& stay, Complex& added) const {
    added = scale(a, kHadamard);
    stay = Complex(-added.real(), -added.imag());
  }
  void pair(const Complex& a, const Complex& b, Complex& zero, Complex& one) const {
    zero = Complex((a.real() + b.real()) * kHadamard, (a.imag() + b.imag()) * kHadamard);
    one = Complex((a.real() - b.real()) * kHadamard, (a.imag() - b.imag()) * kHadamard);
  }
  void lone_zero(const Complex& a, Complex& stay, Complex& added) const {
    stay = scale(a, kHadamard);
    added = stay;
  }
};

// Half-angle rotation matrices of the pairing kernel; `degrees` is the gate's angle.
PairMatrix rotation_matrix(uint64_t opcode, double degrees) {
  const double phi = degrees * kPi / 180.0 * 0.5;
  const double c = std::cos(phi), s = std::sin(phi);
  switch (opcode) {
    case OP_qc_rx: return {Complex(c, 0), Complex(0, -s), Complex(0, -s), Complex(c, 0)};
    case OP_qc_ry: return {Complex(c, 0), Complex(-s, 0), Complex(s, 0), Complex(c, 0)};
    default: return {Complex(c, -s), Complex(0, 0), Complex(0, 0), Complex(c, s)};  // rz
  }
}

const PairMatrix kPauliY{Complex(0, 0), Complex(0, -1), Complex(0, 1), Complex(0, 0)};
const PairMatrix kRootX{Complex(0.5, 0.5), Complex(0.5, -0.5), Complex(0.5, -0.5), Complex(0.5, 0.5)};
const PairMatrix kRootY{Complex(0.5, 0.5), Complex(-0.5, -0.5), Complex(0.5, 0.5), Complex(0.5, 0.5)};
const PairMatrix kRootXInv{Complex(0.5, -0.5), Complex(0.5, 0.5), Complex(0.5, 0.5), Complex(0.5, -0.5)};
const PairMatrix kRootYInv{Complex(0.5, -0.5), Complex(0.5, -0.5), Complex(-0.5, 0.5), Complex(0.5, -0.5)};

const Complex kTInverse(0.7071067811865476, -0.7071067811865475);
const Complex kSInverse(6.123233995736766e-17, -1.0);
const Complex kS(6.123233995736766e-17, 1.0);

// The sign of a Pauli measurement: the angle word truncated toward zero; values outside the
// 32-bit range (and NaN) carry no sign.
int32_t truncated_sign(double angle) {
  if (!(angle > -2147483649.0 && angle < 2147483648.0)) return 0;
  return static_cast<int32_t>(angle);
}

}  // namespace

OpFilter_SparseSVSim::OpFilter_SparseSVSim() = default;
OpFilter_SparseSVSim::~OpFilter_SparseSVSim() = default;

// ---------------------------------------------------------------------------------------------
// Record dispatch

void OpFilter_SparseSVSim::put_instructions(const QPUOp* ops, uint64_t num_ops) {
  run_stream(ops, num_ops, skip_label, *qpu);
}

void OpFilter_SparseSVSim::dispatch_record(const QPUOp& op) {
  switch (op.opcode) {
    case OP_qc_reset:
      reset(op.target_mask);
      return;
    case OP_qc_flag_nand:
      qpu->flag_nand(static_cast<int64_t>(op.target_mask), static_cast<int64_t>(op.condition_mask),
                     op.classical_condition, op.result_flag);
      return;
    case OP_qc_extend:
      throw std::runtime_error("qc.extend has not been implemented for the State-vector QPU sim.");
    case OP_qc_pcp:
      return;
    case OP_qc_x: case OP_qc_y: case OP_qc_phase: case OP_qc_had: case OP_qc_read:
    case OP_qc_write: case OP_qc_swap: case OP_qc_ppr: case OP_qc_ppm: case OP_qc_lelbow:
    case OP_qc_relbow: case OP_qc_rx: case OP_qc_ry: case OP_qc_rz: case OP_qc_t: case OP_qc_s:
    case OP_qc_z: case OP_qc_t_inv: case OP_qc_s_inv: case OP_qc_rootx: case OP_qc_rootx_inv:
    case OP_qc_rooty: case OP_qc_rooty_inv: case OP_qc_alloc: case OP_qc_free:
      break;
    default:
      throw_unknown_opcode(op.opcode);
  }
  if (!qpu->condition_holds(op.classical_condition)) return;

  const uint64_t T = key_mask(op.target_mask);
  const uint64_t C = key_mask(op.condition_mask);
  const uint64_t N = key_mask(op.negated_condition_mask);
  switch (op.opcode) {
    case OP_qc_x:
    case OP_qc_lelbow:
    case OP_qc_relbow: bit_flip(T, C, N); break;
    case OP_qc_y: pairing(T, C, N, kPauliY); break;
    case OP_qc_phase: phase_by_angle(T, C, N, op.angle); break;
    case OP_qc_had: hadamard(T, C, N); break;
    case OP_qc_read: read(op); break;
    case OP_qc_write: write(op.condition_mask, op.target_mask, true, op.result_flag); break;
    case OP_qc_swap: swap(op.target_mask, op.condition_mask, op.negated_condition_mask); break;
    case OP_qc_ppr: pauli_rotation(op); break;
    case OP_qc_ppm: {
      const uint64_t outcome =
          ppm_as_gates(truncated_sign(op.angle), op.target_mask & qubit_mask, op.condition_mask & qubit_mask);
      if (op.result_flag != 0) qpu->set_read_flag(op.result_flag, static_cast<int>(outcome));
      break;
    }
    case OP_qc_rx:
    case OP_qc_ry:
    case OP_qc_rz: pairing(T, C, N, rotation_matrix(op.opcode, op.angle)); break;
    case OP_qc_t: phase_by_angle(T, C, N, 45.0); break;
    case OP_qc_s: phase_by_angle(T, C, N, 90.0); break;
    case OP_qc_z: sign_flip(T, C, N); break;
    case OP_qc_t_inv: phase(T, C, N, kTInverse); break;
    case OP_qc_s_inv: phase(T, C, N, kSInverse); break;
    case OP_qc_rootx: pairing(T, C, N, kRootX); break;
    case OP_qc_rootx_inv: pairing(T, C, N, kRootXInv); break;
    case OP_qc_rooty: pairing(T, C, N, kRootY); break;
    case OP_qc_rooty_inv: pairing(T, C, N, kRootYInv); break;
    case OP_qc_alloc:
    case OP_qc_free: write(0, op.target_mask, false, 0); break;
    default: break;
  }
}

void OpFilter_SparseSVSim::reset(uint64_t qubit_count) {
  if (qubit_count > 63) throw std::runtime_error("This quick sparse_sv prototype just handles 64 qubits.");
  num_qubits = qubit_count;
  min_probability = 1e-25;
  qubit_mask = (uint64_t(1) << qubit_count) - 1;
  replace_by_basis_state(0);
}

void OpFilter_SparseSVSim::replace_by_basis_state(uint64_t index) {
  // A fresh list, so that the capacity of a large earlier state is given back.
  std::vector<term_t>(1, term_t{index << 1, Complex(1.0, 0.0)}).swap(terms);
}

// ---------------------------------------------------------------------------------------------
// Kernels

void OpFilter_SparseSVSim::bit_flip(uint64_t T, uint64_t C, uint64_t N) {
  if (T == 0) return;
  // A control on a target qubit is tested with that target at 0, as in the pairing kernel:
  // testing it on the bit being flipped would map two terms onto one key.
  if ((T & C) & ~N) return;
  C &= ~T;
  // Branch-free: whether a term is selected is as good as random once inputs are superposed.
  for (term_t& t : terms) t.key ^= T & (0 - static_cast<uint64_t>(selected(t.key, C, N)));
}

void OpFilter_SparseSVSim::sign_flip(uint64_t T, uint64_t C, uint64_t N) {
  if (T == 0 && C == 0) return;
  if (T == 0) {  // a controlled Z is symmetric: the lowest control serves as the target
    T = lowest_bit_mask(C);
    C &= ~T;
  }
  // Target t negates a selected term when its bit t matches (1, or 0 where t is in N); the
  // term is negated once per such target.
  for (term_t& t : terms) {
    if (!selected(t.key, C, N)) continue;
    if (__builtin_popcountll((t.key ^ N) & T) & 1) t.amplitude = Complex(-t.amplitude.real(), -t.amplitude.imag());
  }
}

void OpFilter_SparseSVSim::phase(uint64_t T, uint64_t C, uint64_t N, Complex factor) {
  if (T == 0 && C == 0) return;
  if (T == 0) {
    T = lowest_bit_mask(C);
    C &= ~T;
  }
  for (term_t& t : terms) {
    if (!selected(t.key, C, N)) continue;
    // One multiplication per matching target, as separate passes per target would do.
    for (int k = __builtin_popcountll((t.key ^ N) & T); k > 0; --k) t.amplitude = mul(t.amplitude, factor);
  }
}

void OpFilter_SparseSVSim::phase_by_angle(uint64_t T, uint64_t C, uint64_t N, double degrees) {
  if (T == 0 && C == 0) return;
  if (degrees == 0.0) return;
  const double theta = degrees * kPi / 180.0;
  phase(T, C, N, Complex(std::cos(theta), std::sin(theta)));
}

template <class Rule>
void OpFilter_SparseSVSim::pairing_walk(uint64_t T, uint64_t C, uint64_t N, const Rule& rule) {
  for (uint64_t rest = T; rest != 0; rest &= rest - 1) {
    const uint64_t t = lowest_bit_mask(rest);
    const uint64_t mark = t | 1;
    // Terms with bit t set move next to their partner (bit t clear) and carry the mark.
    size_t marked = 0;
    for (term_t& term : terms)
      if (term.key & t) {
        term.key ^= mark;
        ++marked;
      }
    sort_terms_by_key(terms);
    const size_t n = terms.size();
    make_room(n + count_appends(C, N), std::max(2 * marked, 2 * (n - marked)), mark);
    // Indices, not references: appending may move the list.
    for (size_t i = 0; i < n; ++i) {
      const uint64_t key = terms[i].key;
      if (!selected(key, C, N)) {
        if (key & 1) terms[i].key = key ^ mark;
        continue;
      }
      const Complex a = terms[i].amplitude;
      Complex stay, added;
      if (key & 1) {
        const uint64_t one = key ^ mark;
        rule.lone_one(a, stay, added);
        terms[i] = term_t{one, stay};
        terms.push_back(term_t{one ^ t, added});
      } else if (i + 1 < n && terms[i + 1].key == (key | 1)) {
        rule.pair(a, terms[i + 1].amplitude, stay, added);
        terms[i].amplitude = stay;
        terms[i + 1] = term_t{key | t, added};
        ++i;
      } else {
        rule.lone_zero(a, stay, added);
        terms[i].amplitude = stay;
        terms.push_back(term_t{key | t, added});
      }
    }
  }
}

size_t OpFilter_SparseSVSim::count_appends(uint64_t C, uint64_t N) const {
  size_t appends = 0;
  const size_t n = terms.size();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = terms[i].key;
    if (!selected(key, C, N)) continue;
    if (key & 1)
      ++appends;
    else if (i + 1 < n && terms[i + 1].key == (key | 1))
      ++i;
    else
      ++appends;
  }
  return appends;
}

void OpFilter_SparseSVSim::make_room(size_t final_size, size_t usual_room, uint64_t mark) {
  if (final_size <= terms.capacity()) return;
  // The usual room keeps later passes from reallocating; take it unless memory is short.
  size_t want = std::max(final_size, usual_room);
  if (!memory_can_hold(static_cast<uint64_t>(want) * sizeof(term_t))) want = final_size;
  const uint64_t needed = static_cast<uint64_t>(final_size) * sizeof(term_t);
  bool fits = final_size <= terms.max_size() && memory_can_hold(needed);
  if (fits) {
    try {
      terms.reserve(want);
    } catch (const std::bad_alloc&) {
      fits = false;
    }
  }
  if (fits) return;
  // Refuse before the walk: take the marks back, so the list holds the same state (now sorted).
  for (term_t& term : terms)
    if (term.key & 1) term.key ^= mark;
  throw std::runtime_error("Error: the sparse state would grow to " + std::to_string(final_size) + " terms (" +
                           human_byte_size(needed) + "), more than the memory available.");
}

void OpFilter_SparseSVSim::pairing(uint64_t T, uint64_t C, uint64_t N, const PairMatrix& m) {
  pairing_walk(T, C, N, MatrixRule{m});
}

void OpFilter_SparseSVSim::hadamard(uint64_t T, uint64_t C, uint64_t N) { pairing_walk(T, C, N, HadamardRule{}); }

void OpFilter_SparseSVSim::swap(uint64_t targets, uint64_t conditions, uint64_t negated) {
  const uint64_t low = lowest_bit_mask(targets);
  const uint64_t L = key_mask(low);
  const uint64_t R = key_mask(targets & ~low);
  if (R == 0) return;  // the outer flips cancel and the middle one flips nothing
  uint64_t C = key_mask(conditions | low);
  const uint64_t N = key_mask(negated);
  // Controls on the qubits the middle flip changes are tested at 0, as for a bit flip.
  if ((R & C) & ~N) return;  // the middle flip never happens and the outer ones cancel
  C &= ~R;
  // Three controlled flips (R -> L, controls and L -> R, R -> L), done term by term in one pass.
  for (term_t& t : terms) {
    uint64_t key = t.key;
    if ((key & R) == R) key ^= L;
    if (selected(key, C, N)) key ^= R;
    if ((key & R) == R) key ^= L;
    t.key = key;
  }
}

void OpFilter_SparseSVSim::parity_ladder(uint64_t below, uint64_t H) {
  if (below == 0) return;
  for (term_t& t : terms)
    if (__builtin_popcountll(t.key & below) & 1) t.key ^= H;
}

// ---------------------------------------------------------------------------------------------
// Measurement, writes and Pauli products

size_t OpFilter_SparseSVSim::sample_term(uint64_t outcome_bits) {
  const double r = random_zero_to_one();
  double sum = 0.0;
  for (size_t i = 0; i < terms.size(); ++i) {
    sum += probability(terms[i].amplitude);
    if (sum >= r) return i;
  }
  if (terms.empty()) return 0;
  // The draw ran past the total (an unnormalised state, or rounding): the last term is the
  // sample, unless its outcome has no weight at all. Collapsing onto that would zero the whole
  // state and fail, so the last term that carries weight is taken instead.
  const size_t last = terms.size() - 1;
  const uint64_t outcome = terms[last].key & outcome_bits;
  double weight = 0.0;
  for (const term_t& t : terms)
    if ((t.key & outcome_bits) == outcome) weight += probability(t.amplitude);
  if (weight != 0.0) return last;
  for (size_t i = last; i-- > 0;)
    if (probability(terms[i].amplitude) > 0.0) return i;
  return last;
}

void OpFilter_SparseSVSim::store_bits(uint64_t values, uint64_t mask, int64_t first_flag) {
  if (first_flag == 0) return;
  uint64_t ref = static_cast<uint64_t>(first_flag);  // unsigned: the reference may start anywhere
  for (uint64_t m = mask; m != 0; m &= m - 1, ++ref)
    qpu->set_read_flag(static_cast<int64_t>(ref), (values & lowest_bit_mask(m)) ? 1 : 0);
}

void OpFilter_SparseSVSim::read(const QPUOp& op) {
  const uint64_t targets = op.target_mask & qubit_mask;
  if (targets == 0) return;
  const size_t s = sample_term(targets << 1);
  const uint64_t v = s < terms.size() ? (terms[s].key & (targets << 1)) >> 1 : 0;
  postselect(v, targets);
  store_bits(v, targets, op.result_flag);
}

void OpFilter_SparseSVSim::write(uint64_t value, uint64_t targets, bool store, int64_t first_flag) {
  targets &= qubit_mask;
  value &= qubit_mask;
  if (targets == qubit_mask) {
    replace_by_basis_state(value);
    return;
  }
  if (targets == 0) return;
  const size_t s = sample_term(targets << 1);
  const uint64_t m = s < terms.size() ? (terms[s].key & (targets << 1)) >> 1 : 0;
  postselect(m, targets);
  if (store) store_bits(m, targets, first_flag);
  const uint64_t flip = ((m ^ value) & targets) << 1;
  if (flip == 0) return;
  for (term_t& t : terms) t.key ^= flip;
}

void OpFilter_SparseSVSim::pauli_rotation(const QPUOp& op) {
  const uint64_t X = op.target_mask & qubit_mask;
  const uint64_t Z = op.condition_mask & qubit_mask;
  // The identity product: nothing to rotate about (the ladder would otherwise turn it into a Z
  // rotation of qubit 0).
  if ((X | Z) == 0) return;
  // The S gates of the basis change are phases by angle here.
  struct Gates : TermGates {
    void s_inv(uint64_t m) { f.phase_by_angle(f.key_mask(m), 0, 0, -90.0); }
    void s(uint64_t m) { f.phase_by_angle(f.key_mask(m), 0, 0, 90.0); }
  } gates{{*this}};
  const uint64_t h = pauli_to_z(gates, X, Z);

  const double phi = op.angle * kPi / 180.0;
  const double c = std::cos(phi), s = std::sin(phi);
  const PairMatrix rotation{Complex(c, -s), Complex(0, 0), Complex(0, 0), Complex(c, s)};
  pairing(h << 1, key_mask(static_cast<uint64_t>(op.result_flag)), key_mask(op.negated_condition_mask), rotation);

  z_to_pauli(gates, X, Z);
}

uint64_t OpFilter_SparseSVSim::ppm_as_gates(int32_t sign, uint64_t x_mask, uint64_t z_mask) {
  if ((x_mask | z_mask) == 0) return 0;
  // The S gates of the basis change are the exact phase factors here.
  struct Gates : TermGates {
    void s_inv(uint64_t m) { f.phase(f.key_mask(m), 0, 0, kSInverse); }
    void s(uint64_t m) { f.phase(f.key_mask(m), 0, 0, kS); }
  } gates{{*this}};
  const uint64_t h = pauli_to_z(gates, x_mask, z_mask);
  const uint64_t H = h << 1;
  if (sign == -1)
    for (term_t& t : terms) t.key ^= H;

  const size_t s = sample_term(H);
  const uint64_t outcome = s < terms.size() ? (terms[s].key & H) != 0 : 0;
  postselect(outcome ? h : 0, h);

  if (sign == -1)
    for (term_t& t : terms) t.key ^= H;
  z_to_pauli(gates, x_mask, z_mask);
  return outcome;
}

}  // namespace Veltrane
