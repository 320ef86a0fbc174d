#pragma once
#include <cstdint>
#include <vector>

#include "machine/noise_channel.h"
#include "sparse/term_list.h"
#include "util/complex.h"

namespace Veltrane {

// A 2x2 matrix for the pairing kernel: (m00, m01; m10, m11).
struct PairMatrix {
  Complex m00, m01, m10, m11;
};

// The sparse state vector: the list of reached basis states, so programs that stay close to
// classical pay per term, not per 2^n. The list order is part of the behaviour (it decides which
// term a random draw picks), so every kernel fixes it: bit flips rewrite keys in place, the
// pairing kernel sorts by key and then appends new terms in walk order, and nothing removes a
// term except the operations that rebuild the list.
class SparseState {
 public:
  static bool compare_terms(const term_t& a, const term_t& b) { return a.key < b.key; }

  // One term, basis state 0, for this many qubits (at most 63).
  void reset(uint64_t qubit_count);
  // A fresh list holding the one basis state, so that the capacity of a large earlier state is
  // given back.
  void replace_by_basis_state(uint64_t index);
  // Qubit mask -> key form: cut to the register, shifted past the mark bit.
  uint64_t key_mask(uint64_t mask) const { return (mask & qubit_mask) << 1; }

  // Gate kernels. Masks are in key form; C are the controls, N the controls that must be 0.
  void bit_flip(uint64_t T, uint64_t C, uint64_t N);
  void sign_flip(uint64_t T, uint64_t C, uint64_t N);
  void phase(uint64_t T, uint64_t C, uint64_t N, Complex factor);
  void phase_by_angle(uint64_t T, uint64_t C, uint64_t N, double degrees);
  void pairing(uint64_t T, uint64_t C, uint64_t N, const PairMatrix& m);
  void hadamard(uint64_t T, uint64_t C, uint64_t N);
  // Qubit masks: the lowest target and the rest, under the conditions.
  void swap(uint64_t targets, uint64_t conditions, uint64_t negated);

  // One trajectory step of a Kraus channel on the register's qubits `qubits` (the channel's order):
  // the branch drawn with `u`, the state replaced by K psi / ||K psi||, the list then sorted by key.
  void apply_kraus(const NoiseChannel& channel, const unsigned* qubits, double u);

  // Measurement on qubit masks. `measure` samples the qubits of `targets` (within the register,
  // not 0), collapses onto the outcome and returns it.
  uint64_t measure(uint64_t targets);
  // Sets the target qubits (cut to the register) to `value`. False when nothing was measured for
  // it (no target, or the whole register, which is replaced); otherwise `measured` holds what
  // the qubits read before they were set.
  bool write(uint64_t value, uint64_t targets, uint64_t& measured);
  // Rotation by `degrees` about the Pauli product with these X and Z masks (cut to the register),
  // under the controls.
  void pauli_rotation(double degrees, uint64_t x_mask, uint64_t z_mask, uint64_t controls, uint64_t negated);
  // Measures the Pauli product with these X and Z masks (already cut to the register) through
  // basis changes, a parity ladder and a one-qubit read; sign -1 reports the outcome of -P.
  uint64_t ppm_as_gates(int32_t sign, uint64_t x_mask, uint64_t z_mask);

  // State access for the host.
  void pull_state(Complex* buffer, uint64_t count) const;
  void pull_state_specific(Complex* buffer, uint64_t mask, uint64_t count) const;
  // `start` is the offset of the source in the full state; only 0 is supported.
  void push_state(const Complex* buffer, uint64_t start, uint64_t count);
  double peek_read_probability(uint64_t value, uint64_t mask, double stop_at) const;
  void postselect(uint64_t value, uint64_t mask);
  double normalize();
  bool check_state(const Complex* buffer, double tolerance, uint64_t count) const;
  void peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) const;
  void peek_value(uint64_t index, Complex* out) const;

  uint64_t num_qubits = 0;
  uint64_t qubit_mask = 0;
  double min_probability = 1e-25;
  std::vector<term_t> terms;

 private:
  template <class Rule>
  void pairing_walk(uint64_t T, uint64_t C, uint64_t N, const Rule& rule);
  // Terms the pairing walk will append (the list is marked and sorted).
  size_t count_appends(uint64_t C, uint64_t N) const;
  // Capacity for `final_size` terms, or an error (marks undone) when memory cannot hold them.
  void make_room(size_t final_size, size_t usual_room, uint64_t mark);
  // Flips key bit H in every term whose bits of `below` have odd parity.
  void parity_ladder(uint64_t below, uint64_t H);
  // The term-list gates of the basis change and parity ladder shared with the state-vector machine
  // (machine/pauli_basis.h), on qubit masks. The S gates differ between the rotation and the
  // measurement, which add them.
  struct TermGates {
    SparseState& f;
    void hadamard(uint64_t m) { f.hadamard(f.key_mask(m), 0, 0); }
    void ladder(uint64_t rest, uint64_t top) { f.parity_ladder(f.key_mask(rest), f.key_mask(top)); }
    // The ladder is one pass over the terms and its own inverse.
    void unladder(uint64_t rest, uint64_t top) { ladder(rest, top); }
  };

  // Index of the term a fresh random draw picks in list order (0 for an empty list);
  // `outcome_bits` are the key bits the caller will collapse on.
  size_t sample_term(uint64_t outcome_bits);
  // The largest basis index among the terms, to check a caller's array before touching it.
  uint64_t needed_length() const;
};

}  // namespace Veltrane
