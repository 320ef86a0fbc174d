#include "statevector/op_filter_qpusim.h"

#include <cmath>
#include <stdexcept>

#include "stream/stream_rules.h"

namespace Veltrane {

namespace {

// The sign of a Pauli measurement travels in the angle; C++ leaves the conversion of a NaN or an
// out-of-range double undefined, so those count as 0 (no inversion).
int truncate_to_int32(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return 0;
  return static_cast<int>(x);
}

}  // namespace

OpFilter_QPUSim::OpFilter_QPUSim()
    : OpFilter(std::make_unique<QPU>(0, nullptr)), machine_(static_cast<QPU*>(qpu.get())) {}

void OpFilter_QPUSim::put_instructions(const QPUOp* ops, uint64_t num_ops) {
  if (num_ops == 0) return;
  QPU& m = *machine_;
  for (uint64_t i = 0; i < num_ops; ++i) {
    const QPUOp& op = ops[i];
    if (!stream_admit(op, skip_label, m)) continue;
    if (handle_shared_op(*this, op)) continue;
    const uint64_t T = op.target_mask, C = op.condition_mask, A = op.negated_condition_mask;
    const int64_t K = op.classical_condition;
    switch (op.opcode) {
      case OP_qc_x: m.op_not(T, C, A, K); break;
      case OP_qc_y: m.y(T, C, A, K); break;
      case OP_qc_z: m.cz(T, C, A, K); break;
      case OP_qc_had: m.hadamard(T, C, A, K); break;
      case OP_qc_phase: m.phase(op.angle, T, C, A, K); break;
      case OP_qc_t: m.phase(45.0, T, C, A, K); break;
      case OP_qc_s: m.phase(90.0, T, C, A, K); break;
      case OP_qc_t_inv: m.phase(-45.0, T, C, A, K); break;
      case OP_qc_s_inv: m.phase(-90.0, T, C, A, K); break;
      case OP_qc_rx: m.rx(op.angle, T, C, A, K); break;
      case OP_qc_ry: m.ry(op.angle, T, C, A, K); break;
      case OP_qc_rz: m.rz(op.angle, T, C, A, K); break;
      case OP_qc_rootx: m.rootx(T, C, A, K); break;
      case OP_qc_rootx_inv: m.rootx_inv(T, C, A, K); break;
      case OP_qc_rooty: m.rooty(T, C, A, K); break;
      case OP_qc_rooty_inv: m.rooty_inv(T, C, A, K); break;
      case OP_qc_swap: m.cswap(T, C, A, K); break;
      case OP_qc_lelbow: m.lelbow(T, C, A, K); break;
      case OP_qc_relbow: m.relbow(T, C, A, K); break;
      case OP_qc_read: m.read(T, K, op.result_flag); break;
      case OP_qc_write: m.write(C, T, K, op.result_flag); break;
      // Controls of a Pauli rotation travel in result_flag.
      case OP_qc_ppr: m.ppr(op.angle, T, C, static_cast<uint64_t>(op.result_flag), A, K); break;
      case OP_qc_ppm: m.ppm(truncate_to_int32(op.angle), T, C, K, op.result_flag); break;
      case OP_qc_pcp: m.pcp(op.angle, T, C, K); break;
      case OP_qc_reset: m.reset(T, nullptr); break;
      case OP_qc_alloc: m.write(0, T, K, 0); break;
      case OP_qc_free: free_qubits(op); break;
      case OP_qc_flag_nand: m.flag_nand(static_cast<int64_t>(T), static_cast<int64_t>(C), K, op.result_flag); break;
      case OP_qc_extend:
        throw std::runtime_error("qc.extend has not been implemented for the State-vector QPU sim.");
      default:
        throw_unknown_opcode(op.opcode);
    }
  }
}

void OpFilter_QPUSim::free_qubits(const QPUOp& op) {
  QPU& m = *machine_;
  const uint64_t T = op.target_mask;
  const int64_t K = op.classical_condition;
  if (!m.qubit_debugging || (op.condition_mask & OP_FREE_CHECK_BIT) == 0) {
    m.write(0, T, K, 0);
    return;
  }
  const uint64_t known = T & m.known_classical_mask;
  if (known != 0) m.write(0, known, K, 0);
  const uint64_t rest = T & ~m.known_classical_mask;
  if (rest != 0) m.assert_value(0, rest, "free_nonzero_qubits", static_cast<uint64_t>(op.result_flag), K);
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
