#pragma once
// The state-vector record dispatch, shared by every filter whose machine offers the register's
// operations under the register's names (the one-process `QPU` and the distributed register):
// the records mean the same whichever machine runs them.
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "stream/qpu_op.h"
#include "stream/stream_rules.h"

namespace Veltrane {

// The sign of a Pauli measurement travels in the angle; C++ leaves the conversion of a NaN or an
// out-of-range double undefined, so those count as 0 (no inversion).
inline int truncate_to_int32(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return 0;
  return static_cast<int>(x);
}

// The gate records: inside a gate run they only queue block work. Every other record reads or
// replaces the state (or the read flags a later condition tests) and needs the queued work done.
inline bool is_register_gate(uint64_t opcode) {
  switch (opcode) {
    case OP_qc_x: case OP_qc_y: case OP_qc_z: case OP_qc_had: case OP_qc_phase: case OP_qc_t:
    case OP_qc_s: case OP_qc_t_inv: case OP_qc_s_inv: case OP_qc_rx: case OP_qc_ry: case OP_qc_rz:
    case OP_qc_rootx: case OP_qc_rootx_inv: case OP_qc_rooty: case OP_qc_rooty_inv: case OP_qc_swap:
    case OP_qc_lelbow: case OP_qc_relbow: case OP_qc_ppr:
      return true;
    default:
      return false;
  }
}

// The gate records that the register applies with a kernel on pairs of amplitudes (rz too, as a
// 2x2 matrix); the other gates are diagonal and act on each amplitude alone.
inline bool is_pair_gate_record(uint64_t opcode) {
  switch (opcode) {
    case OP_qc_x: case OP_qc_y: case OP_qc_had: case OP_qc_rx: case OP_qc_ry: case OP_qc_rz:
    case OP_qc_rootx: case OP_qc_rootx_inv: case OP_qc_rooty: case OP_qc_rooty_inv: case OP_qc_swap:
    case OP_qc_lelbow: case OP_qc_relbow:
      return true;
    default:
      return false;
  }
}

// Release of qubits: with qubit debugging and the check bit, known-classical qubits are reset and
// the others only checked for being 0.
template <class Machine>
void free_register_qubits(Machine& m, const QPUOp& op) {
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

// One record that the stream rules left to the filter: one call of the machine.
template <class Machine>
void dispatch_register_record(Machine& m, const QPUOp& op) {
  const uint64_t T = op.target_mask, C = op.condition_mask, A = op.negated_condition_mask;
  const int64_t K = op.classical_condition;
  // The masks are cut to the register below; a control beyond it must not vanish with the cut.
  if (gate_misses_register(op, m.all_mask)) {
    m.verify_allocated();
    return;
  }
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
    case OP_qc_free: free_register_qubits(m, op); break;
    case OP_qc_flag_nand: m.flag_nand(static_cast<int64_t>(T), static_cast<int64_t>(C), K, op.result_flag); break;
    case OP_qc_extend:
      throw std::runtime_error("qc.extend has not been implemented for the State-vector QPU sim.");
    default:
      throw_unknown_opcode(op.opcode);
  }
}

}  // namespace Veltrane
