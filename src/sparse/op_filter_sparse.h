#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "filters/op_filter.h"
#include "stream/stream_loop.h"
#include "sparse/term_list.h"

namespace Veltrane {

// A 2x2 matrix for the pairing kernel: (m00, m01; m10, m11).
struct PairMatrix {
  Complex m00, m01, m10, m11;
};

// Sparse state-vector back end ("StreamSparseQPU"): the state is the list of reached basis
// states, so programs that stay close to classical pay per term, not per 2^n. The list order is
// part of the behaviour (it decides which term a random draw picks), so every kernel fixes it:
// bit flips rewrite keys in place, the pairing kernel sorts by key and then appends new terms in
// walk order, and nothing removes a term except the operations that rebuild the list.
class OpFilter_SparseSVSim : public OpFilter, private StreamLoop<OpFilter_SparseSVSim> {
 public:
  OpFilter_SparseSVSim();
  ~OpFilter_SparseSVSim() override;

  void put_instructions(const QPUOp* ops, uint64_t num_ops) override;
  void pull_state(Complex* buffer, std::string& text, uint64_t count) override;
  void pull_state_specific(std::string& text, Complex* buffer, uint64_t mask, uint64_t count) override;
  // `start` is the offset of the source in the full state; only 0 is supported.
  void push_state(const Complex* buffer, uint64_t start, uint64_t count) override;
  double peek_read_probability(uint64_t value, uint64_t mask, double stop_at) override;
  void postselect(uint64_t value, uint64_t mask) override;
  uint64_t peek_num_nonzero_terms() override;
  double normalize() override;
  bool check_state(const Complex* buffer, double tolerance, bool flag, uint64_t count) const override;
  double pps(uint64_t x_mask, uint64_t z_mask) override;
  void peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) override;
  void peek_value(uint64_t index, Complex* out) override;
  void finish() override;

  static bool compare_terms(const term_t& a, const term_t& b) { return a.key < b.key; }

  // Measures the Pauli product with these X and Z masks (already cut to the register) through
  // basis changes, a parity ladder and a one-qubit read; sign -1 reports the outcome of -P.
  uint64_t ppm_as_gates(int32_t sign, uint64_t x_mask, uint64_t z_mask);

  uint64_t num_qubits = 0;
  uint64_t qubit_mask = 0;
  double min_probability = 1e-25;
  uint64_t skip_label = 0;
  std::vector<term_t> terms;

 private:
  friend class StreamLoop<OpFilter_SparseSVSim>;
  void dispatch_record(const QPUOp& op);

  void reset(uint64_t qubit_count);
  // Qubit mask -> key form: cut to the register, shifted past the mark bit.
  uint64_t key_mask(uint64_t mask) const { return (mask & qubit_mask) << 1; }

  // Kernels. Masks are in key form; C are the controls, N the controls that must be 0.
  void bit_flip(uint64_t T, uint64_t C, uint64_t N);
  void sign_flip(uint64_t T, uint64_t C, uint64_t N);
  void phase(uint64_t T, uint64_t C, uint64_t N, Complex factor);
  void phase_by_angle(uint64_t T, uint64_t C, uint64_t N, double degrees);
  void pairing(uint64_t T, uint64_t C, uint64_t N, const PairMatrix& m);
  void hadamard(uint64_t T, uint64_t C, uint64_t N);
  template <class Rule>
  void pairing_walk(uint64_t T, uint64_t C, uint64_t N, const Rule& rule);
  // Terms the pairing walk will append (the list is marked and sorted).
  size_t count_appends(uint64_t C, uint64_t N) const;
  // Capacity for `final_size` terms, or an error (marks undone) when memory cannot hold them.
  void make_room(size_t final_size, size_t usual_room, uint64_t mark);
  void swap(uint64_t targets, uint64_t conditions, uint64_t negated);
  // Flips key bit H in every term whose bits of `below` have odd parity.
  void parity_ladder(uint64_t below, uint64_t H);
  // The term-list gates of the basis change and parity ladder shared with the state-vector machine
  // (machine/pauli_basis.h), on qubit masks. The S gates differ between the rotation and the
  // measurement, which add them.
  struct TermGates {
    OpFilter_SparseSVSim& f;
    void hadamard(uint64_t m) { f.hadamard(f.key_mask(m), 0, 0); }
    void ladder(uint64_t rest, uint64_t top) { f.parity_ladder(f.key_mask(rest), f.key_mask(top)); }
    // The ladder is one pass over the terms and its own inverse.
    void unladder(uint64_t rest, uint64_t top) { ladder(rest, top); }
  };

  // Index of the term a fresh random draw picks in list order (0 for an empty list);
  // `outcome_bits` are the key bits the caller will collapse on.
  size_t sample_term(uint64_t outcome_bits);
  void store_bits(uint64_t values, uint64_t mask, int64_t first_flag);
  void read(const QPUOp& op);
  // Sets the target qubits to `value`; the measured values go to the flags when `store` is set.
  void write(uint64_t value, uint64_t targets, bool store, int64_t first_flag);
  void pauli_rotation(const QPUOp& op);
  void replace_by_basis_state(uint64_t index);
  // The largest basis index among the terms, to check a caller's array before touching it.
  uint64_t needed_length() const;
};

}  // namespace Veltrane
