// The sparse state's register, gate kernels, measurement and Pauli products.
#include "sparse/sparse_state.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "machine/pauli_basis.h"
#include "sparse/term_arithmetic.h"
#include "util/bits.h"
#include "util/byte_size.h"
#include "util/memory_probe.h"
#include "util/random.h"

namespace Veltrane {

using namespace sparse_terms;

namespace {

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

}  // namespace

void SparseState::reset(uint64_t qubit_count) {
  if (qubit_count > 63) throw std::runtime_error("This quick sparse_sv prototype just handles 64 qubits.");
  num_qubits = qubit_count;
  min_probability = 1e-25;
  qubit_mask = (uint64_t(1) << qubit_count) - 1;
  replace_by_basis_state(0);
}

void SparseState::replace_by_basis_state(uint64_t index) {
  std::vector<term_t>(1, term_t{index << 1, Complex(1.0, 0.0)}).swap(terms);
}

// ---------------------------------------------------------------------------------------------
// Kernels

void SparseState::bit_flip(uint64_t T, uint64_t C, uint64_t N) {
  if (T == 0) return;
  // A control on a target qubit is tested with that target at 0, as in the pairing kernel:
  // testing it on the bit being flipped would map two terms onto one key.
  if ((T & C) & ~N) return;
  C &= ~T;
  // Branch-free: whether a term is selected is as good as random once inputs are superposed.
  for (term_t& t : terms) t.key ^= T & (0 - static_cast<uint64_t>(selected(t.key, C, N)));
}

void SparseState::sign_flip(uint64_t T, uint64_t C, uint64_t N) {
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

void SparseState::phase(uint64_t T, uint64_t C, uint64_t N, Complex factor) {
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

void SparseState::phase_by_angle(uint64_t T, uint64_t C, uint64_t N, double degrees) {
  if (T == 0 && C == 0) return;
  if (degrees == 0.0) return;
  const double theta = degrees * kPi / 180.0;
  phase(T, C, N, Complex(std::cos(theta), std::sin(theta)));
}

template <class Rule>
void SparseState::pairing_walk(uint64_t T, uint64_t C, uint64_t N, const Rule& rule) {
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

size_t SparseState::count_appends(uint64_t C, uint64_t N) const {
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

void SparseState::make_room(size_t final_size, size_t usual_room, uint64_t mark) {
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

void SparseState::pairing(uint64_t T, uint64_t C, uint64_t N, const PairMatrix& m) {
  pairing_walk(T, C, N, MatrixRule{m});
}

void SparseState::hadamard(uint64_t T, uint64_t C, uint64_t N) { pairing_walk(T, C, N, HadamardRule{}); }

void SparseState::swap(uint64_t targets, uint64_t conditions, uint64_t negated) {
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

void SparseState::parity_ladder(uint64_t below, uint64_t H) {
  if (below == 0) return;
  for (term_t& t : terms)
    if (__builtin_popcountll(t.key & below) & 1) t.key ^= H;
}

// ---------------------------------------------------------------------------------------------
// Measurement, writes and Pauli products

size_t SparseState::sample_term(uint64_t outcome_bits) {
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

uint64_t SparseState::measure(uint64_t targets) {
  const size_t s = sample_term(targets << 1);
  const uint64_t v = s < terms.size() ? (terms[s].key & (targets << 1)) >> 1 : 0;
  postselect(v, targets);
  return v;
}

bool SparseState::write(uint64_t value, uint64_t targets, uint64_t& measured) {
  targets &= qubit_mask;
  value &= qubit_mask;
  if (targets == qubit_mask) {
    replace_by_basis_state(value);
    return false;
  }
  if (targets == 0) return false;
  measured = measure(targets);
  const uint64_t flip = ((measured ^ value) & targets) << 1;
  if (flip != 0)
    for (term_t& t : terms) t.key ^= flip;
  return true;
}

void SparseState::pauli_rotation(double degrees, uint64_t x_mask, uint64_t z_mask, uint64_t controls,
                                 uint64_t negated) {
  const uint64_t X = x_mask & qubit_mask;
  const uint64_t Z = z_mask & qubit_mask;
  // The identity product: nothing to rotate about (the ladder would otherwise turn it into a Z
  // rotation of qubit 0).
  if ((X | Z) == 0) return;
  // The S gates of the basis change are phases by angle here.
  struct Gates : TermGates {
    void s_inv(uint64_t m) { f.phase_by_angle(f.key_mask(m), 0, 0, -90.0); }
    void s(uint64_t m) { f.phase_by_angle(f.key_mask(m), 0, 0, 90.0); }
  } gates{{*this}};
  const uint64_t h = pauli_to_z(gates, X, Z);

  const double phi = degrees * kPi / 180.0;
  const double c = std::cos(phi), s = std::sin(phi);
  const PairMatrix rotation{Complex(c, -s), Complex(0, 0), Complex(0, 0), Complex(c, s)};
  pairing(h << 1, key_mask(controls), key_mask(negated), rotation);

  z_to_pauli(gates, X, Z);
}

uint64_t SparseState::ppm_as_gates(int32_t sign, uint64_t x_mask, uint64_t z_mask) {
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

void SparseState::apply_kraus(const NoiseChannel& channel, const unsigned* qubits, double u) {
  const unsigned n = channel.num_qubits, d = channel.dimension();
  uint64_t offsets[4] = {0, 0, 0, 0}, chosen = 0;
  for (unsigned a = 0; a < d; ++a)
    for (unsigned k = 0; k < n; ++k)
      if ((a >> k) & 1) offsets[a] |= key_mask(uint64_t(1) << qubits[k]);
  chosen = offsets[d - 1];
  // Group the terms by the rest of their key: each group is one vector of d amplitudes.
  std::vector<term_t> sorted = terms;
  std::sort(sorted.begin(), sorted.end(), [chosen](const term_t& x, const term_t& y) {
    const uint64_t bx = x.key & ~chosen, by = y.key & ~chosen;
    return bx != by ? bx < by : x.key < y.key;
  });
  struct Group {
    uint64_t base;
    Complex v[4];
  };
  std::vector<Group> groups;
  for (const term_t& t : sorted) {
    const uint64_t base = t.key & ~chosen;
    if (groups.empty() || groups.back().base != base) groups.push_back(Group{base, {}});
    for (unsigned a = 0; a < d; ++a)
      if ((t.key & chosen) == offsets[a]) groups.back().v[a] = t.amplitude;
  }
  Complex rho[16] = {};
  for (const Group& g : groups)
    for (unsigned a = 0; a < d; ++a)
      for (unsigned b = 0; b < d; ++b) rho[a * d + b] += g.v[a] * std::conj(g.v[b]);
  double p = 0.0;
  const unsigned i = draw_kraus(channel, rho, u, p);
  const std::vector<Complex>& k = channel.kraus[i];
  const double scale = 1.0 / std::sqrt(p);
  std::vector<term_t> next;
  next.reserve(terms.size());
  for (const Group& g : groups)
    for (unsigned a = 0; a < d; ++a) {
      Complex s(0, 0);
      for (unsigned b = 0; b < d; ++b) s += k[a * d + b] * g.v[b];
      s *= scale;
      if (s.real() == 0.0 && s.imag() == 0.0) continue;
      if (std::norm(s) < min_probability) continue;
      next.push_back(term_t{g.base | offsets[a], s});
    }
  sort_terms_by_key(next);
  terms = std::move(next);
}

}  // namespace Veltrane
