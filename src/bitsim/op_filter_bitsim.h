#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "filters/op_filter.h"
#include "stream/stream_loop.h"

namespace Veltrane {

// Classical bit back end ("StreamBitQPU"): for programs that never leave a basis state, so every
// qubit is one bit. Registers wider than 64 qubits are addressed by (mask, qubit offset) pairs; a
// mask applies to word offset / 64 of `bits`, and mask-extension records add further pairs for the
// next record.
class OpFilter_BitQPUSim : public OpFilter, private StreamLoop<OpFilter_BitQPUSim> {
 public:
  OpFilter_BitQPUSim();
  ~OpFilter_BitQPUSim() override;

  void put_instructions(const QPUOp* ops, uint64_t num_ops) override;
  void pull_state(Complex* buffer, std::string& text, uint64_t count) override;
  void push_state(const Complex* buffer, uint64_t qubit_mask, uint64_t count) override;
  double peek_read_probability(uint64_t value, uint64_t qubit_mask, double real) override;
  void postselect(uint64_t value, uint64_t qubit_mask) override;

  // Sets the target qubits to the value bits (value pairs come from `value`/`value_offset` and
  // from pending extension conditions). With `check`, every target pair holding a 1 that was not
  // last set by a read or a write records a zero-check event named `check_name`.
  void write(uint64_t value, uint64_t targets, int64_t condition, int64_t result_flag,
             uint64_t target_offset, uint64_t value_offset, bool check, uint64_t check_value,
             const std::string& check_name);

  bool is_reset() const { return !bits.empty(); }

  uint64_t num_qubits = 0;
  std::vector<uint64_t> bits;      // qubit q is bit q % 64 of word q / 64
  std::vector<uint64_t> measured;  // 1 where the value was last set by a read or a write
  // Work lists of the current record: flat (mask, offset) pairs.
  std::vector<uint64_t> target_list, condition_list, negated_list;
  uint64_t skip_label = 0;

 private:
  friend class StreamLoop<OpFilter_BitQPUSim>;
  void dispatch_record(const QPUOp& op);
  // A record consumes the pending extension pairs, whether it used them or not; an extension
  // record leaves them (and its own) for the next one.
  void after_record(const QPUOp& op) {
    if (op.opcode != OP_qc_extend) qpu->clear_extensions();
  }

  void reset(uint64_t qubit_count);
  void flip(const QPUOp& op);
  void swap(const QPUOp& op);
  void read(const QPUOp& op);
  void extend(const QPUOp& op);

  void require_reset() const;
  // Fills the work lists from the record's own pairs and the pending extensions. The extensions
  // are cleared by the caller only once the record has succeeded.
  void build_work_lists(const QPUOp& op);
  // Word index of a pair's offset, refusing offsets beyond the register before anything changes.
  uint64_t word_of(uint64_t offset) const;
  void check_pairs(const std::vector<uint64_t>& pairs) const;
  bool conditions_pass() const;
  void store_results(const std::vector<uint64_t>& pairs, int64_t first_flag);
};

}  // namespace Veltrane
