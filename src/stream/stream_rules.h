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

// The slow paths of the two rules below, for the records the inline tests cannot settle.
bool stream_admit_jump_or_skipped(const QPUOp& op, uint64_t& skip_label, const FlagReader& flags);
bool handle_control_record(ScopeStack& scopes, const QPUOp& op);

// Jump labels, refused backward jumps, skipping while a forward jump is pending, and the jump
// family. Returns true when the filter must dispatch the record itself.
inline bool stream_admit(const QPUOp& op, uint64_t& skip_label, const FlagReader& flags) {
  // Every jump record has the low byte 0x16; without one, and with nothing pending, the record
  // is the filter's.
  if (skip_label == 0 && (op.opcode & 0xFF) != 0x16) return true;
  return stream_admit_jump_or_skipped(op, skip_label, flags);
}

// Records whose meaning is the same in every simulating filter: reserved opcodes, fetch and fetch
// results (no effect), scope markers (the scope stack) and callbacks (refused). Returns true when
// the record was one of them.
inline bool handle_shared_op(ScopeStack& scopes, const QPUOp& op) {
  // Apart from one reserved opcode they are all of the control class, which gates never are.
  if ((op.opcode & OP_CONTROL_CLASS_BIT) == 0 && op.opcode != OP_RESERVED_GATE_CLASS) return false;
  return handle_control_record(scopes, op);
}

[[noreturn]] void throw_unknown_opcode(uint64_t opcode);

}  // namespace Veltrane
