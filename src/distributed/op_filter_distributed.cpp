#include "distributed/op_filter_distributed.h"

#include <memory>
#include <stdexcept>

#include "statevector/qpu_record_dispatch.h"
#include "stream/stream_rules.h"

namespace Veltrane {

OpFilter_DistributedQPUSim::OpFilter_DistributedQPUSim() : RegisterFilter(std::make_unique<DistributedQPU>(nullptr)) {}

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

void OpFilter_DistributedQPUSim::peek_value(uint64_t index, Complex* out) { *out = machine_->get_value(index); }

bool OpFilter_DistributedQPUSim::check_state(const Complex*, double, bool, uint64_t) const {
  throw std::runtime_error("Error: qc.check_state() is not available on the distributed state vector.");
}

void OpFilter_DistributedQPUSim::set_random() {
  throw std::runtime_error("Error: qc.set_random() is not available on the distributed state vector.");
}

}  // namespace Veltrane
