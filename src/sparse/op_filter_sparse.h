#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filters/op_filter.h"
#include "stream/stream_loop.h"
#include "sparse/sparse_state.h"

namespace Veltrane {

// Sparse state-vector back end ("StreamSparseQPU"): the records run on a `SparseState`, the list
// of reached basis states; the filter maps each record to the state's kernels and stores what
// the measurements give in its machine's read flags.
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
  // A new filter with this one's terms, read flags, settings, pending jump label and open scopes
  // (not its events), so that a run can continue from here twice. Throws when the memory cannot
  // hold a second term list.
  std::unique_ptr<OpFilter_SparseSVSim> clone() const;

  SparseState state;
  uint64_t skip_label = 0;

 private:
  friend class StreamLoop<OpFilter_SparseSVSim>;
  void dispatch_record(const QPUOp& op);
  void apply_noise(const QPUOp& op);

  // Stores the bits of `values` at the qubits of `mask`, lowest first, from `first_flag` on.
  void store_bits(uint64_t values, uint64_t mask, int64_t first_flag);
  void read(const QPUOp& op);
  // Sets the target qubits to `value`; the measured values go to the flags when `store` is set.
  void write(uint64_t value, uint64_t targets, bool store, int64_t first_flag);
};

}  // namespace Veltrane
