#include "stream/stream_rules.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace Veltrane {

bool stream_admit_jump_or_skipped(const QPUOp& op, uint64_t& skip_label, const FlagReader& flags) {
  if (op.opcode == OP_qc_jump_label) {
    if (op.condition_mask != 0)
      throw std::runtime_error(
          "qc.jump_fwd() with quantum conditions is experimental, and currently requires use of the "
          ">>jump-control>> filter.");
    if (skip_label != 0 && skip_label == op.target_mask) skip_label = 0;
    return false;
  }
  if (op.opcode == OP_qc_jump_back)
    throw std::runtime_error(
        "qc.jump_back() is experimental, and currently requires use of the >>jump-control>> filter.");
  if (skip_label != 0) return false;
  // The jump family: low byte 0x16 of a tagged opcode (a word with another tag is unknown).
  if ((op.opcode & 0xFFFFFFFF000000FFull) == 0x5461726E00000016ull) {
    if (op.opcode == OP_qc_jump_fwd && flags.condition_holds(op.classical_condition))
      skip_label = op.target_mask;
    return false;
  }
  return true;
}

bool handle_control_record(ScopeStack& scopes, const QPUOp& op) {
  switch (op.opcode) {
    case OP_qc_scope_begin:
    case OP_qc_scope_begin_2:
      scopes.push_scope(scope_id_from_angle(op.angle));
      return true;
    case OP_qc_scope_end:
    case OP_qc_scope_end_2:
      scopes.pop_scope(scope_id_from_angle(op.angle));
      return true;
    case OP_qc_fetch:
    case OP_qc_fetch_result:
      return true;
    case OP_qc_callback:
      throw std::runtime_error("Unhandled callback:[lookup:(" + std::to_string(op.result_flag) + ")]");
    default:
      return is_reserved_opcode(op.opcode);
  }
}

void throw_unknown_opcode(uint64_t opcode) {
  char text[48];
  snprintf(text, sizeof text, "Error: Unknown opcode: 0x%" PRIx64 "\n", opcode);
  throw std::runtime_error(text);
}

}  // namespace Veltrane
