#pragma once
#include <cstdint>

#include "stream/qpu_op.h"

namespace Veltrane {

class OpFilter;
class QPU_Base;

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
bool stream_admit(const QPUOp& op, uint64_t& skip_label, const QPU_Base& qpu);

// Records whose meaning is the same in every simulating filter: reserved opcodes, fetch and fetch
// results (no effect), scope markers (the filter's event stack) and callbacks (refused). Returns
// true when the record was one of them.
bool handle_shared_op(OpFilter& filter, const QPUOp& op);

[[noreturn]] void throw_unknown_opcode(uint64_t opcode);

}  // namespace Veltrane
