#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "filters/op_filter.h"
#include "statevector/core_register.h"
#include "stream/stream_loop.h"

namespace Veltrane {

// "StreamQPU": the full state vector. Each record becomes one call of the machine, a `QPU` (the
// register); the state-access operations are forwarded to it. The filter keeps only the pending
// jump label. The only filter whose machine carries a register.
class OpFilter_QPUSim : public OpFilter, private StreamLoop<OpFilter_QPUSim> {
 public:
  OpFilter_QPUSim();

  void put_instructions(const QPUOp* ops, uint64_t num_ops) override;
  void pull_state(Complex* buffer, std::string& text, uint64_t count) override;
  void pull_state_specific(std::string& text, Complex* buffer, uint64_t qubit_mask, uint64_t count) override;
  void push_state(const Complex* buffer, uint64_t qubit_mask, uint64_t count) override;
  void override_state_buffer(Complex* buffer, uint64_t num_qubits) override;
  double peek_read_probability(uint64_t value, uint64_t qubit_mask, double real) override;
  void postselect(uint64_t value, uint64_t qubit_mask) override;
  double normalize() override;
  bool check_state(const Complex* buffer, double tolerance, bool flag, uint64_t count) const override;
  double pps(uint64_t x_mask, uint64_t z_mask) override;
  void peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) override;
  void peek_value(uint64_t index, Complex* out) override;
  void finish() override;
  void set_random() override;
  void hold_state_buffer(std::shared_ptr<void> owner) override;

  // The machine with its register: the same object as `qpu`.
  QPU& machine() const { return *machine_; }

  uint64_t skip_label = 0;  // pending forward-jump label; 0 = none

 private:
  friend class StreamLoop<OpFilter_QPUSim>;
  void dispatch_record(const QPUOp& op);

  QPU* machine_;
};

}  // namespace Veltrane
