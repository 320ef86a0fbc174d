/*
 * Decides the records that the inline test in stream_admit cannot pass at once, with skip_label
 * carrying a pending jump from one record to the next, and builds the errors for refused records.
 */
#include "stream/stream_rules.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace Veltrane {

bool stream_admit_jump_or_skipped(const QPUOp& op, uint64_t& skip_label, const FlagReader& flags) {
  // Labels come before the skip test below, or a pending jump could never end.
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
    // A target of 0 leaves nothing pending; other records of the family are consumed without
    // effect.
    if (op.opcode == OP_qc_jump_fwd && flags.condition_holds(op.classical_condition))
      skip_label = op.target_mask;
    return false;
  }
  return true;
}

void throw_unhandled_callback(int64_t lookup) {
  throw std::runtime_error("Unhandled callback:[lookup:(" + std::to_string(lookup) + ")]");
}

void throw_unknown_opcode(uint64_t opcode) {
  // The longest text takes 43 bytes: 25 before the digits, 16 digits, the newline and the
  // terminator.
  char text[48];
  snprintf(text, sizeof text, "Error: Unknown opcode: 0x%" PRIx64 "\n", opcode);
  throw std::runtime_error(text);
}

}  // namespace Veltrane
