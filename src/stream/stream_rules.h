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

// The rules every simulating filter applies to a record before its own dispatch. A filter's loop
// looks like:
//
//   for (uint64_t i = 0; i < num_ops; ++i) {
//     const QPUOp& op = ops[i];
//     if (!stream_admit(op, skip_label, *qpu)) continue;
//     if (handle_shared_op(*this, op)) continue;
//     switch (op.opcode) { ...; default: throw_unknown_opcode(op.opcode); }
//   }

// Jump labels, refused backward jumps, skipping while a forward jump is pending, and the jump
// family. Returns true when the filter must dispatch the record itself.
bool stream_admit(const QPUOp& op, uint64_t& skip_label, const FlagReader& flags);

// Records whose meaning is the same in every simulating filter: reserved opcodes, fetch and fetch
// results (no effect), scope markers (the scope stack) and callbacks (refused). Returns true when
// the record was one of them.
bool handle_shared_op(ScopeStack& scopes, const QPUOp& op);

[[noreturn]] void throw_unknown_opcode(uint64_t opcode);

}  // namespace Veltrane
