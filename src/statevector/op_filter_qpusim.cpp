#include "statevector/op_filter_qpusim.h"

#include <stdexcept>

#include "statevector/qpu_record_dispatch.h"
#include "stream/stream_rules.h"

namespace Veltrane {

OpFilter_QPUSim::OpFilter_QPUSim()
    : OpFilter(std::make_unique<QPU>(nullptr)), machine_(static_cast<QPU*>(qpu.get())) {}

void OpFilter_QPUSim::put_instructions(const QPUOp* ops, uint64_t num_ops) {
  if (num_ops == 0) return;
  QPU& m = *machine_;
  // Consecutive gates reach the blocks as one run; the run is carried out before every other
  // record and when the batch ends, so the call returns with every block idle.
  QPU::GateRun run(m);
  run_stream(ops, num_ops, skip_label, m);
}

void OpFilter_QPUSim::dispatch_record(const QPUOp& op) {
  QPU& m = *machine_;
  if (!is_register_gate(op.opcode)) m.finish();
  dispatch_register_record(m, op);
}

void OpFilter_QPUSim::pull_state(Complex* buffer, std::string&, uint64_t count) { machine_->pull_state_sv(buffer, count); }

void OpFilter_QPUSim::pull_state_specific(std::string& text, Complex* buffer, uint64_t qubit_mask, uint64_t count) {
  machine_->pull_state_specific_sv(text, buffer, qubit_mask, count);
}

void OpFilter_QPUSim::push_state(const Complex* buffer, uint64_t qubit_mask, uint64_t count) {
  machine_->push_state_sv(buffer, qubit_mask, count);
}

void OpFilter_QPUSim::override_state_buffer(Complex* buffer, uint64_t num_qubits) { machine_->reset(num_qubits, buffer); }

double OpFilter_QPUSim::peek_read_probability(uint64_t value, uint64_t qubit_mask, double real) {
  if (qubit_mask == 0)
    throw std::runtime_error("qc.peek_read_probability() must specify at least one qubit to measure.");
  return machine_->peek_read_probability_sv(value, qubit_mask, real);
}

void OpFilter_QPUSim::postselect(uint64_t value, uint64_t qubit_mask) {
  if (qubit_mask == 0) throw std::runtime_error("qc.postselect() must specify at least one qubit to postselect.");
  machine_->postselect_sv(value, qubit_mask);
}

double OpFilter_QPUSim::normalize() { return machine_->normalize(); }

bool OpFilter_QPUSim::check_state(const Complex* buffer, double tolerance, bool flag, uint64_t count) const {
  return machine_->check_state(buffer, tolerance, flag, count);
}

double OpFilter_QPUSim::pps(uint64_t x_mask, uint64_t z_mask) { return machine_->pps(x_mask, z_mask); }

void OpFilter_QPUSim::peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) {
  machine_->peek_n_biggest_terms(n, indices, amplitudes);
}

void OpFilter_QPUSim::peek_value(uint64_t index, Complex* out) { machine_->peek_value(index, out); }

void OpFilter_QPUSim::finish() { machine_->finish(); }

void OpFilter_QPUSim::set_random() { machine_->set_random(true); }

void OpFilter_QPUSim::hold_state_buffer(std::shared_ptr<void> owner) {
  machine_->external_state_owner = std::move(owner);
}

}  // namespace Veltrane
