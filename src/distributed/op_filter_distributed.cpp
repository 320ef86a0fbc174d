#include "distributed/op_filter_distributed.h"

#include <memory>
#include <stdexcept>

#include "statevector/qpu_record_dispatch.h"
#include "stream/stream_rules.h"

namespace Veltrane {

OpFilter_DistributedQPUSim::OpFilter_DistributedQPUSim()
    : OpFilter(std::make_unique<DistributedQPU>(nullptr)), machine_(static_cast<DistributedQPU*>(qpu.get())) {}

namespace {
// The gates that a run may carry out with a rank-selecting qubit held in a local qubit's place.
bool movable(uint64_t opcode) { return is_register_gate(opcode) && opcode != OP_qc_ppr; }
}  // namespace

void OpFilter_DistributedQPUSim::put_instructions(const QPUOp* ops, uint64_t num_ops) {
  if (num_ops == 0) return;
  DistributedQPU& m = *machine_;
  // Consecutive gates reach the local blocks as one run, as in one process; the run is carried
  // out before every other record and when the batch ends.
  // A run of gates that works on a rank-selecting qubit may hold it in a local qubit's place
  // (see begin_gate_run); it is back in place before any other record, at the end of the batch
  // and when a record is refused.
  QPU::GateRun run(m.local);
  run_end_ = 0;
  try {
    run_stream(ops, num_ops, skip_label, m);
    m.end_gate_run();
  } catch (...) {
    // The refusal is what the caller hears of; the register still returns to the user's order.
    try {
      m.end_gate_run();
    } catch (...) {
    }
    throw;
  }
}

void OpFilter_DistributedQPUSim::before_record(const QPUOp* ops, uint64_t i, uint64_t num_ops) {
  if (i < run_end_) return;
  DistributedQPU& m = *machine_;
  m.end_gate_run();
  if (skip_label == 0 && movable(ops[i].opcode)) {
    run_end_ = i;
    while (run_end_ < num_ops && movable(ops[run_end_].opcode)) ++run_end_;
    m.begin_gate_run(ops + i, run_end_ - i);
  }
}

void OpFilter_DistributedQPUSim::dispatch_record(const QPUOp& op) {
  DistributedQPU& m = *machine_;
  if (!is_register_gate(op.opcode)) m.finish();
  dispatch_register_record(m, op);
}

void OpFilter_DistributedQPUSim::pull_state(Complex* buffer, std::string&, uint64_t count) {
  machine_->pull_state_sv(buffer, count);
}

double OpFilter_DistributedQPUSim::peek_read_probability(uint64_t value, uint64_t qubit_mask, double real) {
  if (qubit_mask == 0)
    throw std::runtime_error("qc.peek_read_probability() must specify at least one qubit to measure.");
  return machine_->peek_read_probability_sv(value, qubit_mask, real);
}

void OpFilter_DistributedQPUSim::postselect(uint64_t value, uint64_t qubit_mask) {
  if (qubit_mask == 0) throw std::runtime_error("qc.postselect() must specify at least one qubit to postselect.");
  machine_->postselect_sv(value, qubit_mask);
}

double OpFilter_DistributedQPUSim::normalize() { return machine_->normalize(); }

double OpFilter_DistributedQPUSim::pps(uint64_t x_mask, uint64_t z_mask) { return machine_->pps(x_mask, z_mask); }

void OpFilter_DistributedQPUSim::peek_n_biggest_terms(uint64_t n, uint64_t* indices, Complex* amplitudes) {
  machine_->peek_n_biggest_terms(n, indices, amplitudes);
}

void OpFilter_DistributedQPUSim::peek_value(uint64_t index, Complex* out) { *out = machine_->get_value(index); }

void OpFilter_DistributedQPUSim::finish() { machine_->finish(); }

bool OpFilter_DistributedQPUSim::check_state(const Complex*, double, bool, uint64_t) const {
  throw std::runtime_error("Error: qc.check_state() is not available on the distributed state vector.");
}

void OpFilter_DistributedQPUSim::set_random() {
  throw std::runtime_error("Error: qc.set_random() is not available on the distributed state vector.");
}

}  // namespace Veltrane
