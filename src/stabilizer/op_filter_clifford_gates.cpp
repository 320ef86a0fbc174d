// The Clifford filter's gates: the single-qubit ones, the controlled X and Z, and the swap.
#include "stabilizer/op_filter_clifford.h"
#include "stabilizer/op_filter_clifford_qubits.h"

namespace Veltrane {

using namespace clifford_qubits;

void OpFilter_CliffordQPUSim::single_qubit_gate(const QPUOp& op, const char* conditions_message,
                                                const char* operation, CliffordBatch::Kind kind) {
  if (!admit(static_cast<uint64_t>(op.classical_condition))) return;
  if (op.condition_mask != 0) refuse(conditions_message);
  gather(op.target_mask, op.condition_mask, op.negated_condition_mask, op.target_offset, op.condition_offset);
  cut_to_register(target_list, state->num_qubits);
  for_each_qubit(target_list, [&](uint64_t q) { state->single(kind, q); });
}

void OpFilter_CliffordQPUSim::s(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask,
                                uint64_t classical_condition, uint64_t target_offset, uint64_t condition_offset) {
  if (!admit(classical_condition)) return;
  if (condition_mask != 0) refuse("qc.s() can't have conditions in the Clifford sim.");
  gather(target_mask, condition_mask, negated_mask, target_offset, condition_offset);
  cut_to_register(target_list, state->num_qubits);
  for_each_qubit(target_list, [&](uint64_t q) { state->s(q); });
}

void OpFilter_CliffordQPUSim::s_inv(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask,
                                    uint64_t classical_condition, uint64_t target_offset,
                                    uint64_t condition_offset) {
  if (!admit(classical_condition)) return;
  if (condition_mask != 0) refuse("qc.s_inv() can't have conditions in the Clifford sim.");
  gather(target_mask, condition_mask, negated_mask, target_offset, condition_offset);
  cut_to_register(target_list, state->num_qubits);
  for_each_qubit(target_list, [&](uint64_t q) { state->s_inv(q); });
}

void OpFilter_CliffordQPUSim::x(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask,
                                uint64_t classical_condition, uint64_t target_offset, uint64_t condition_offset) {
  if (!admit(classical_condition)) return;
  gather(target_mask, condition_mask, negated_mask, target_offset, condition_offset);
  StabilizerState& st = *state;
  if (condition_mask != 0 && absent_condition_unmet()) return;
  cut_to_register(target_list, st.num_qubits);
  cut_to_register(condition_list, st.num_qubits);  // what is left out is met
  if (condition_mask == 0 || count_qubits(condition_list) == 0) {
    for_each_qubit(target_list, [&](uint64_t q) { st.px(q); });
    return;
  }
  if (count_qubits(condition_list) != 1) refuse("qc.x() can only have one condition for Clifford sim.");
  uint64_t c = 0, unused = 0;
  first_two_qubits(condition_list, c, unused);
  // A CNOT onto its own control is not a unitary operation.
  for_each_qubit(target_list, [&](uint64_t t) {
    if (t == c) refuse("Error: qc.x() cannot target its own condition qubit in the Clifford sim.");
  });
  // A negated condition acts when the control is 0: X on the control around the CNOT.
  const bool negated = is_negated(c);
  if (negated) st.px(c);
  for_each_qubit(target_list, [&](uint64_t t) { st.cnot(c, t); });
  if (negated) st.px(c);
}

void OpFilter_CliffordQPUSim::z(uint64_t target_mask, uint64_t condition_mask, uint64_t negated_mask,
                                uint64_t classical_condition, uint64_t target_offset, uint64_t condition_offset) {
  if (!admit(classical_condition)) return;
  gather(target_mask, condition_mask, negated_mask, target_offset, condition_offset);
  StabilizerState& st = *state;
  if (condition_mask != 0 && absent_condition_unmet()) return;
  // Targets named but all beyond the register: no gate (no control takes the target's place).
  const bool has_targets = count_qubits(target_list) != 0;
  cut_to_register(target_list, st.num_qubits);
  if (has_targets && count_qubits(target_list) == 0) return;
  cut_to_register(condition_list, st.num_qubits);  // what is left out is met
  const uint64_t count = count_qubits(condition_list);
  if (condition_mask == 0 || count == 0) {
    for_each_qubit(target_list, [&](uint64_t q) { st.pz(q); });
    return;
  }
  if (count > 2 || (has_targets && count != 1)) refuse("qc.z() can only have one condition for Clifford sim.");
  uint64_t c1 = 0, c2 = 0;
  first_two_qubits(condition_list, c1, c2);
  const char* const same_qubit = "Error: qc.z() cannot use one qubit twice in a controlled Z in the Clifford sim.";
  if (!has_targets && count == 2 && c1 == c2) refuse(same_qubit);
  for_each_qubit(target_list, [&](uint64_t t) {
    if (t == c1) refuse(same_qubit);
  });
  // Negated conditions act on 0: X around the gate on each negated control.
  const bool neg1 = is_negated(c1), neg2 = count == 2 && is_negated(c2);
  if (neg1) st.px(c1);
  if (neg2) st.px(c2);
  if (!has_targets && count == 1)
    st.pz(c1);
  else if (!has_targets)
    st.cz(c1, c2);
  else
    for_each_qubit(target_list, [&](uint64_t t) { st.cz(c1, t); });
  if (neg2) st.px(c2);
  if (neg1) st.px(c1);
}

void OpFilter_CliffordQPUSim::swap(const QPUOp& op) {
  if (!admit(static_cast<uint64_t>(op.classical_condition))) return;
  if (op.condition_mask != 0) refuse("qc.swap() can't have conditions in the Clifford sim.");
  gather(op.target_mask, op.condition_mask, op.negated_condition_mask, op.target_offset, op.condition_offset);
  if (count_qubits(target_list) != 2) refuse("qc.swap() must specify exactly two target qubits.");
  if (!all_in_register(target_list, state->num_qubits)) return;  // a swap with no qubit does nothing
  uint64_t a = 0, b = 0;
  first_two_qubits(target_list, a, b);
  // One qubit named by two pairs is not two qubits (and three CNOTs of a qubit onto itself would
  // wipe its column).
  if (a == b) refuse("qc.swap() must specify exactly two target qubits.");
  state->swap(a, b);
}

}  // namespace Veltrane
