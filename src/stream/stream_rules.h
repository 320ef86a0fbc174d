#pragma once
#include <cstdint>

#include "stream/qpu_op.h"

namespace Veltrane {

// What the rules read: whether a jump's classical condition holds (the machine's read flags).
class FlagReader {
 public:
  // True when the condition is 0 (none) or the flag reference reads as 1.
  virtual bool condition_holds(int64_t condition) const = 0;

 protected:
  ~FlagReader() = default;
};

// What the rules drive: the scope stack that scope-marker records open and close (the filter's
// event stack).
class ScopeStack {
 public:
  virtual void push_scope(uint64_t id) = 0;
  // Removes the innermost scope with this identifier; unknown identifiers are ignored.
  virtual void pop_scope(uint64_t id) = 0;

 protected:
  ~ScopeStack() = default;
};

// The rules every simulating filter applies to a record before its own dispatch, in the order
// of the record loop (stream/stream_loop.h).

// The slow path of `stream_admit`: jump records, and every record while a label is pending.
bool stream_admit_jump_or_skipped(const QPUOp& op, uint64_t& skip_label, const FlagReader& flags);
[[noreturn]] void throw_unhandled_callback(int64_t lookup);

// Jump labels, refused backward jumps, skipping while a forward jump is pending, and the jump
// family. Returns true when the filter must dispatch the record itself.
inline bool stream_admit(const QPUOp& op, uint64_t& skip_label, const FlagReader& flags) {
  // Every jump record has the low byte 0x16; without one, and with nothing pending, the record
  // is the filter's.
  if (skip_label == 0 && (op.opcode & 0xFF) != 0x16) return true;
  return stream_admit_jump_or_skipped(op, skip_label, flags);
}

// The low six bits of the shared records of the control class, as a set: a record whose low bits
// are not in it is none of them (the filters' own control records, as the mask extension, mostly
// are not).
constexpr uint64_t shared_control_low_bits() {
  const uint64_t named[] = {OP_qc_scope_begin, OP_qc_scope_begin_2, OP_qc_scope_end, OP_qc_scope_end_2,
                            OP_qc_fetch,       OP_qc_fetch_result,  OP_qc_callback};
  uint64_t set = 0;
  for (uint64_t opcode : named) set |= uint64_t(1) << (opcode & 63);
  for (uint64_t opcode : OP_RESERVED)
    if (opcode != OP_RESERVED_GATE_CLASS) set |= uint64_t(1) << (opcode & 63);
  return set;
}
inline constexpr uint64_t OP_SHARED_CONTROL_LOW_BITS = shared_control_low_bits();

// Records whose meaning is the same in every simulating filter: reserved opcodes, fetch and fetch
// results (no effect), scope markers (the scope stack) and callbacks (refused). Returns true when
// the record was one of them. Inline, as every record of every batch asks.
inline bool handle_shared_op(ScopeStack& scopes, const QPUOp& op) {
  // Apart from one reserved opcode they are all of the control class, which gates never are.
  if ((op.opcode & OP_CONTROL_CLASS_BIT) == 0) {
    if (op.opcode != OP_RESERVED_GATE_CLASS) return false;
  } else if (((OP_SHARED_CONTROL_LOW_BITS >> (op.opcode & 63)) & 1) == 0) {
    return false;
  }
  static_assert(sizeof OP_RESERVED / sizeof OP_RESERVED[0] == 12, "every reserved opcode has its case below");
  switch (op.opcode) {
    case OP_qc_scope_begin:
    case OP_qc_scope_begin_2:
      scopes.push_scope(scope_id_from_angle(op.angle));
      return true;
    case OP_qc_scope_end:
    case OP_qc_scope_end_2:
      scopes.pop_scope(scope_id_from_angle(op.angle));
      return true;
    case OP_qc_callback:
      throw_unhandled_callback(op.result_flag);
    case OP_qc_fetch:
    case OP_qc_fetch_result:
    case OP_RESERVED[0]: case OP_RESERVED[1]: case OP_RESERVED[2]: case OP_RESERVED[3]:
    case OP_RESERVED[4]: case OP_RESERVED[5]: case OP_RESERVED[6]: case OP_RESERVED[7]:
    case OP_RESERVED[8]: case OP_RESERVED[9]: case OP_RESERVED[10]: case OP_RESERVED[11]:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void throw_unknown_opcode(uint64_t opcode);

// A qubit beyond the register reads as 0 in every back end: a gate control that needs it at 1 is
// never met, one that needs it at 0 always is (that control is simply left out), and a gate whose
// targets all lie beyond the register does nothing. For a gate record with absolute masks, over a
// register whose qubits are the bits of `present`, true when the record has no effect by that
// rule; false for every other record. One mask test per record, none per amplitude or term.
inline bool gate_misses_register(const QPUOp& op, uint64_t present) {
  uint64_t controls = op.condition_mask, targets = op.target_mask;
  switch (op.opcode) {
    case OP_qc_x: case OP_qc_y: case OP_qc_z: case OP_qc_had: case OP_qc_phase: case OP_qc_t:
    case OP_qc_s: case OP_qc_t_inv: case OP_qc_s_inv: case OP_qc_rx: case OP_qc_ry: case OP_qc_rz:
    case OP_qc_rootx: case OP_qc_rootx_inv: case OP_qc_rooty: case OP_qc_rooty_inv: case OP_qc_swap:
    case OP_qc_lelbow: case OP_qc_relbow:
      break;
    case OP_qc_ppr:  // X and Z masks; the controls travel in result_flag
      controls = static_cast<uint64_t>(op.result_flag);
      targets = op.target_mask | op.condition_mask;
      break;
    default:
      return false;
  }
  const uint64_t absent = ~present;
  // A diagonal gate without targets takes a control as its target; with targets named, none of
  // which exists, it must not.
  return (controls & ~op.negated_condition_mask & absent) != 0 || (targets != 0 && (targets & present) == 0);
}

}  // namespace Veltrane
