#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filters/op_filter.h"
#include "stream/stream_loop.h"
#include "stabilizer/stabilizer.h"

namespace Veltrane {

// "StreamCliffordQPU": runs the instruction stream on a stabilizer tableau, so it accepts Clifford
// operations only and refuses every other operation by name before anything changes. Qubits are
// named by (mask, offset) pairs, the first in the record, more in preceding extension records, so
// registers may have thousands of qubits.
class OpFilter_CliffordQPUSim : public OpFilter, private StreamLoop<OpFilter_CliffordQPUSim> {
 public:
  OpFilter_CliffordQPUSim();
  ~OpFilter_CliffordQPUSim() override;

  void put_instructions(const QPUOp* ops, uint64_t num_ops) override;
  void pull_state(Complex* buffer, std::string& text, uint64_t count) override;
  void push_state(const Complex* buffer, uint64_t qubit_mask, uint64_t count) override;
  double peek_read_probability(uint64_t value, uint64_t qubit_mask, double real) override;
  void postselect(uint64_t value, uint64_t qubit_mask) override;

  // Gate handlers: target mask, condition mask, negated condition mask, classical condition,
  // target offset, condition offset of the record.
  void s(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask, uint64_t classical_condition,
         uint64_t target_offset, uint64_t condition_offset);
  void s_inv(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask, uint64_t classical_condition,
             uint64_t target_offset, uint64_t condition_offset);
  void x(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask, uint64_t classical_condition,
         uint64_t target_offset, uint64_t condition_offset);
  void z(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask, uint64_t classical_condition,
         uint64_t target_offset, uint64_t condition_offset);
  // Rotation exp(-i angle P) about the Pauli product with these X and Z masks, for angles that
  // are whole multiples of 45 degrees.
  void ppr(double angle, uint64_t x_mask, uint64_t z_mask, uint64_t control_mask, int64_t classical_condition,
           uint64_t x_offset, uint64_t z_offset);
  // Measures the target qubits and flips each to its wanted value; the measured values go to the
  // flags from first_result_flag on.
  void write(uint64_t value_mask, uint64_t target_mask, uint64_t classical_condition, uint64_t first_result_flag,
             uint64_t target_offset, uint64_t value_offset);

  std::unique_ptr<StabilizerState> state;
  std::vector<uint64_t> entry_offsets;
  std::vector<uint64_t> target_list;
  std::vector<uint64_t> condition_list;
  std::vector<uint64_t> negated_list;
  uint64_t skip_label = 0;

 private:
  friend class StreamLoop<OpFilter_CliffordQPUSim>;
  void dispatch_record(const QPUOp& op);
  // Every record but an extension consumes the pending extension pairs.
  void after_record(const QPUOp& op) {
    if (op.opcode != OP_qc_extend) qpu->clear_extensions();
  }
  void reset(uint64_t num_qubits);
  void extend(const QPUOp& op);
  void gather(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask, uint64_t target_offset,
              uint64_t condition_offset);
  // Shared opening of the gate handlers; false when the classical condition does not hold.
  bool admit(uint64_t classical_condition);
  void require_state() const;
  bool is_negated(uint64_t qubit) const;
  // Whether a condition of condition_list needs a qubit beyond the register at 1 (such a qubit
  // reads as 0, so the gate does not act).
  bool absent_condition_unmet() const;
  void single_qubit_gate(const QPUOp& op, const char* conditions_message, const char* operation,
                         CliffordBatch::Kind kind);
  void swap(const QPUOp& op);
  void ppm(const QPUOp& op);
  void read(const QPUOp& op);
  // The Pauli product of the record and the extension lists as one entry per word offset;
  // returns the pivot qubit.
  uint64_t build_pauli_entries(uint64_t x_mask, uint64_t z_mask, uint64_t x_offset, uint64_t z_offset,
                               const char* operation);
  void pauli_forward(uint64_t pivot);
  void pauli_backward(uint64_t pivot);
  void store_result(int64_t& flag, uint32_t bit);
  // Pauli channels, drawn from the tableau's generator.
  void noise(const QPUOp& op);
  double uniform_draw();
};

}  // namespace Veltrane
