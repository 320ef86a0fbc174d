#include "statevector/op_filter_qpusim.h"

#include <memory>
#include <utility>

namespace Veltrane {

OpFilter_QPUSim::OpFilter_QPUSim() : RegisterFilter(std::make_unique<QPU>(nullptr)) {}

void OpFilter_QPUSim::put_instructions(const QPUOp* ops, uint64_t num_ops) {
  if (num_ops == 0) return;
  QPU& m = *machine_;
  // Consecutive gates reach the blocks as one run; the run is carried out before every other
  // record and when the batch ends, so the call returns with every block idle.
  QPU::GateRun run(m);
  run_stream(ops, num_ops, skip_label, m);
}

void OpFilter_QPUSim::pull_state_specific(std::string& text, Complex* buffer, uint64_t qubit_mask, uint64_t count) {
  machine_->pull_state_specific_sv(text, buffer, qubit_mask, count);
}

void OpFilter_QPUSim::push_state(const Complex* buffer, uint64_t qubit_mask, uint64_t count) {
  machine_->push_state_sv(buffer, qubit_mask, count);
}

void OpFilter_QPUSim::override_state_buffer(Complex* buffer, uint64_t num_qubits) { machine_->reset(num_qubits, buffer); }

bool OpFilter_QPUSim::check_state(const Complex* buffer, double tolerance, bool flag, uint64_t count) const {
  return machine_->check_state(buffer, tolerance, flag, count);
}

void OpFilter_QPUSim::peek_value(uint64_t index, Complex* out) { machine_->peek_value(index, out); }

void OpFilter_QPUSim::set_random() { machine_->set_random(true); }

void OpFilter_QPUSim::hold_state_buffer(std::shared_ptr<void> owner) {
  machine_->external_state_owner = std::move(owner);
}

std::unique_ptr<OpFilter_QPUSim> OpFilter_QPUSim::clone() {
  auto copy = std::make_unique<OpFilter_QPUSim>();
  copy->machine_->copy_state_from(*machine_);
  copy->skip_label = skip_label;
  copy->op_stack = op_stack;
  return copy;
}

}  // namespace Veltrane
