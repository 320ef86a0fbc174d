#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "filters/op_filter.h"
#include "statevector/qpu_record_dispatch.h"
#include "stream/qpu_op.h"
#include "util/complex.h"

namespace Veltrane {

// What the filters of the one-process register (`QPU`) and the distributed register share: the
// record dispatch and the state-access calls that both registers answer alike, under the same
// names and with the same refusals, so that both give the same results.
template <class Register>
class RegisterFilter : public OpFilter {
 public:
  void pull_state(Complex* buffer, std::string&, uint64_t count) override { machine_->pull_state_sv(buffer, count); }

  double peek_read_probability(uint64_t value, uint64_t qubit_mask, double real) override {
    if (qubit_mask == 0)
      throw std::runtime_error("qc.peek_read_probability() must specify at least one qubit to measure.");
    return machine_->peek_read_probability_sv(value, qubit_mask, real);
  }

  void postselect(uint64_t value, uint64_t qubit_mask) override {
    if (qubit_mask == 0) throw std::runtime_error("qc.postselect() must specify at least one qubit to postselect.");
    machine_->postselect_sv(value, qubit_mask);
  }

  double normalize() override { return machine_->normalize(); }
  double pps(uint64_t x_mask, uint64_t z_mask) override { return machine_->pps(x_mask, z_mask); }
  void peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) override {
    machine_->peek_n_biggest_terms(n, indices, amplitudes);
  }
  void finish() override { machine_->finish(); }

  // The machine with its register: the same object as `qpu`.
  Register& machine() const { return *machine_; }

  uint64_t skip_label = 0;  // pending forward-jump label; 0 = none

 protected:
  explicit RegisterFilter(std::unique_ptr<Register> machine)
      : OpFilter(std::move(machine)), machine_(static_cast<Register*>(qpu.get())) {}
  ~RegisterFilter() override = default;

  // A record past the stream rules. Gates only queue block work; every other record first has
  // the queued work done.
  void dispatch_record(const QPUOp& op) {
    if (!is_register_gate(op.opcode)) machine_->finish();
    dispatch_register_record(*machine_, op);
  }

  Register* machine_;
};

}  // namespace Veltrane
