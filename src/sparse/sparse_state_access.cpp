// The sparse state's access for the host: whole and partial state, probabilities, postselection,
// inspection.
#include "sparse/sparse_state.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "sparse/term_arithmetic.h"
#include "util/byte_size.h"
#include "util/memory_probe.h"

namespace Veltrane {

using namespace sparse_terms;

// The terms need not be in key order, so the whole list is scanned. Keys 2 and 10 are basis states
// 1 and 5, which gives 6; an empty list needs 0.
uint64_t SparseState::needed_length() const {
  uint64_t top = 0;
  for (const term_t& t : terms) top = std::max(top, t.key >> 1);
  return terms.empty() ? 0 : top + 1;
}

void SparseState::pull_state(Complex* buffer, uint64_t count) const {
  const uint64_t needed = needed_length();
  if (needed > count)
    throw std::runtime_error("Error: pull_state() dest buffer holds " + std::to_string(count) +
                             " amplitudes, but the state has a term at basis index " +
                             std::to_string(needed - 1) + ".");
  std::fill(buffer, buffer + count, Complex(0.0, 0.0));
  for (const term_t& t : terms) buffer[t.key >> 1] = t.amplitude;
}

// Qubits outside `mask` stay fixed at their values in the reference term, and the masked ones are
// packed into the buffer index. With mask 0b101 the key mask is 0b1010; basis state 6 has key
// 0b1100, whose bits at positions 1 and 3 are 0 and 1, so it lands at index 2.
void SparseState::pull_state_specific(Complex* buffer, uint64_t mask, uint64_t count) const {
  const uint64_t M = key_mask(mask);
  // The slice is the one through the most probable term (the first of equals).
  uint64_t reference = 0;
  double best = 0.0;
  for (const term_t& t : terms) {
    const double p = probability(t.amplitude);
    if (p > best) {
      best = p;
      reference = t.key;
    }
  }
  // Sized by the highest slice term present, not by the number of masked qubits, so a shorter
  // buffer is accepted when the upper entries have no term.
  uint64_t needed = 0;
  for (const term_t& t : terms)
    if (((t.key ^ reference) & ~M) == 0) needed = std::max(needed, gather_bits(t.key, M) + 1);
  if (needed > count)
    throw std::runtime_error("Error: pull_state_specific() dest buffer holds " + std::to_string(count) +
                             " amplitudes, but the sub-state has one at index " + std::to_string(needed - 1) +
                             ".");
  std::fill(buffer, buffer + count, Complex(0.0, 0.0));
  for (const term_t& t : terms)
    if (((t.key ^ reference) & ~M) == 0) buffer[gather_bits(t.key, M)] = t.amplitude;
}

void SparseState::push_state(const Complex* buffer, uint64_t start, uint64_t count) {
  if (start != 0) throw std::runtime_error("Partial push_state is not yet implemented for sparse_sv.");
  // Exact zeros are tested apart from the threshold, so they are dropped even when min_probability
  // is 0. The negated comparison keeps an amplitude whose probability is NaN.
  const auto kept = [this](const Complex& a) {
    return !(a.real() == 0.0 && a.imag() == 0.0) && !(probability(a) < min_probability);
  };
  // A term for a qubit the register does not have could never be reached again by a gate and
  // would make the state longer than the register; refuse it before the old state is dropped.
  const uint64_t limit = qubit_mask;  // the largest basis index of the register
  // Runs from the end down, so the error names the highest offending index; with 2 qubits and a
  // count of 8 it looks at 7 down to 4. A source that fits the register skips the loop.
  for (uint64_t i = count; i-- > limit + 1;)
    if (kept(buffer[i]))
      throw std::runtime_error("Error: push_state() source has a non-zero amplitude at index " +
                               std::to_string(i) + ", beyond the register of " + std::to_string(num_qubits) +
                               " qubits.");
  uint64_t num_kept = 0;
  for (uint64_t i = 0; i < count; ++i) num_kept += kept(buffer[i]) ? 1 : 0;
  const uint64_t bytes = num_kept * sizeof(term_t);
  std::vector<term_t> fresh;
  bool fits = memory_can_hold(bytes);
  if (fits) {
    try {
      fresh.reserve(static_cast<size_t>(num_kept));
    } catch (const std::bad_alloc&) {
      fits = false;
    }
  }
  if (!fits)
    throw std::runtime_error("Error: push_state() needs " + std::to_string(num_kept) + " terms (" +
                             human_byte_size(bytes) + "), more than the memory available.");
  for (uint64_t i = 0; i < count; ++i)
    if (kept(buffer[i])) fresh.push_back(term_t{i << 1, buffer[i]});
  // The errors above are thrown before this swap, so a refused push keeps the old state. The new
  // list is ascending by key because the source was walked by index; the amplitudes are not
  // rescaled.
  terms.swap(fresh);
}

// A stop_at of 0 asks for the full sum; otherwise the walk ends once the sum reaches it, and the
// result is then only a lower bound. A value bit inside the register but outside the mask matches
// no term and gives 0.
double SparseState::peek_read_probability(uint64_t value, uint64_t mask, double stop_at) const {
  if (mask == 0) throw std::runtime_error("qc.peek_read_probability() must specify at least one qubit to measure.");
  const uint64_t M = key_mask(mask), V = key_mask(value);
  double sum = 0.0;
  for (const term_t& t : terms) {
    if ((t.key & M) != V) continue;
    sum += probability(t.amplitude);
    if (stop_at != 0.0 && sum >= stop_at) return sum;
  }
  return sum;
}

// Terms that do not match stay in the list with amplitude 0, so its length and order are
// unchanged. If one matching term has amplitude 0.6, p is 0.36 and the factor 1/0.6 brings it to
// 1.
void SparseState::postselect(uint64_t value, uint64_t mask) {
  if (mask == 0) throw std::runtime_error("qc.postselect() must specify at least one qubit to measure.");
  if (terms.empty()) throw std::runtime_error(kNoMatchMessage);
  const uint64_t M = key_mask(mask), V = key_mask(value);
  double p = 0.0;
  for (term_t& t : terms) {
    if ((t.key & M) == V)
      p += probability(t.amplitude);
    else
      t.amplitude = Complex(0.0, 0.0);
  }
  if (std::isnan(p)) return;
  if (p == 0.0) throw std::runtime_error(kNoMatchMessage);
  const double s = 1.0 / std::sqrt(p);
  for (term_t& t : terms) t.amplitude = scale(t.amplitude, s);
}

// Returns the total from before the rescaling: amplitudes 3 and 4 give 25 and are scaled by 0.2. A
// total of 0 or NaN fails the test below and leaves the amplitudes alone.
double SparseState::normalize() {
  double p = 0.0;
  for (const term_t& t : terms) p += probability(t.amplitude);
  if (p > 0.0) {
    const double s = 1.0 / std::sqrt(p);
    for (term_t& t : terms) t.amplitude = scale(t.amplitude, s);
  }
  return p;
}

bool SparseState::check_state(const Complex* buffer, double tolerance, uint64_t count) const {
  const uint64_t needed = needed_length();
  if (needed > count)
    throw std::runtime_error("Error: check_state() buffer holds " + std::to_string(count) +
                             " amplitudes, but the state has a term at basis index " +
                             std::to_string(needed - 1) + ".");
  // Real and imaginary parts are compared separately, so a global phase counts as a difference; a
  // deviation equal to the tolerance still passes.
  for (const term_t& t : terms) {
    const Complex& r = buffer[t.key >> 1];
    if (std::fabs(t.amplitude.real() - r.real()) > tolerance || std::fabs(t.amplitude.imag() - r.imag()) > tolerance)
      return false;
  }
  return true;
}

void SparseState::peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) const {
  if (n == 0) return;
  std::fill(indices, indices + n, uint64_t(0));
  std::fill(amplitudes, amplitudes + n, Complex(0.0, 0.0));
  // The n best terms by probability, earlier terms first among equals; terms of probability 0
  // (or NaN) never count. A heap with the worst kept term on top makes this one pass of
  // log(n) steps per term, however large n is.
  struct Kept {
    double p;
    size_t position;
  };
  // As the heap's less-than this puts the worst kept term in front, and in the final sort it puts
  // the best first. With n = 2 and probabilities 0.1, 0.5, 0.4, the third term replaces the 0.1 in
  // front, leaving 0.5, 0.4.
  const auto ranks_above = [](const Kept& a, const Kept& b) {
    return a.p > b.p || (a.p == b.p && a.position < b.position);
  };
  std::vector<Kept> kept;
  kept.reserve(static_cast<size_t>(std::min<uint64_t>(n, terms.size())));
  for (size_t i = 0; i < terms.size(); ++i) {
    const double p = probability(terms[i].amplitude);
    if (!(p > 0.0)) continue;
    if (kept.size() < n) {
      kept.push_back(Kept{p, i});
      std::push_heap(kept.begin(), kept.end(), ranks_above);
    } else if (p > kept.front().p) {  // an equal one met later never displaces it
      std::pop_heap(kept.begin(), kept.end(), ranks_above);
      kept.back() = Kept{p, i};
      std::push_heap(kept.begin(), kept.end(), ranks_above);
    }
  }
  std::sort(kept.begin(), kept.end(), ranks_above);
  // Slots past the kept terms hold the zeros filled in above; an amplitude of 0 marks them, since
  // kept terms have a probability above 0.
  for (size_t d = 0; d < kept.size(); ++d) {
    indices[d] = terms[kept[d].position].key >> 1;
    amplitudes[d] = terms[kept[d].position].amplitude;
  }
}

void SparseState::peek_value(uint64_t index, Complex* out) const {
  *out = Complex(0.0, 0.0);
  // Without this exit an index of 2^63 would shift to key 0 and return the amplitude of basis
  // state 0.
  if (index > (UINT64_MAX >> 1)) return;  // no basis state has such an index
  const uint64_t key = index << 1;
  for (const term_t& t : terms)
    if (t.key == key) {
      *out = t.amplitude;
      return;
    }
}

}  // namespace Veltrane
