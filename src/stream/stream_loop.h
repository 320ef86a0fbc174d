#pragma once
#include <cstdint>

#include "stream/qpu_op.h"
#include "stream/stream_rules.h"
#include "util/interrupt.h"

namespace Veltrane {

// The record loop of every simulating filter, written once. Each record goes through, in order:
//   1. `before_record(ops, i, num_ops)`: the filter's look at the records from i on, before any
//      rule (the distributed register places the qubits of a run of gates here);
//   2. the stream rules (`stream_admit`): labels, refused jumps, skipping, the jump family; a
//      record they consume goes no further;
//   3. the shared records (`handle_shared_op`): reserved opcodes, fetches, scope markers,
//      callbacks; the filter's dispatch never sees them;
//   4. the filter's own `dispatch_record(op)`, which refuses what it does not know with
//      `throw_unknown_opcode`;
//   5. `after_record(op)`, once the record of step 3 or 4 has succeeded (the stabilizer and bit
//      filters drop pending mask extensions here).
// A failure ends the batch at the failing record, which gets no `after_record`; a filter that
// must tidy up then catches around the loop.
//
// Between stretches of records the loop asks whether the host wants the call to end (util/
// interrupt.h); when it does, `Interrupted` leaves the loop before the next record, as a failure
// would, and every record before keeps its effect. The records of a stretch run in the inner loop
// without any test of their own. A filter whose batch must not end early on one process alone
// (ranks that work in step) hides `interruptible` with false.
//
// The filter derives from StreamLoop<itself> (privately), befriends it, and hides the hooks it
// needs; the others keep the empty defaults below. Every call is direct, so the loop inlines into
// the filter's `put_instructions`.
template <class Filter>
class StreamLoop {
 protected:
  void run_stream(const QPUOp* ops, uint64_t num_ops, uint64_t& skip_label, const FlagReader& flags) {
    Filter& f = static_cast<Filter&>(*this);
    ScopeStack& scopes = f;
    StretchPoll interrupts(Filter::interruptible);
    uint64_t i = 0;
    for (;;) {
      for (const uint64_t end = interrupts.stretch_end(i, num_ops); i < end; ++i) {
        const QPUOp& op = ops[i];
        f.before_record(ops, i, num_ops);
        if (!stream_admit(op, skip_label, flags)) continue;
        if (!handle_shared_op(scopes, op)) f.dispatch_record(op);
        f.after_record(op);
      }
      if (i >= num_ops) return;
      interrupts.between_stretches();
    }
  }

  static constexpr bool interruptible = true;

  void before_record(const QPUOp*, uint64_t, uint64_t) {}
  void after_record(const QPUOp&) {}

  ~StreamLoop() = default;
};

}  // namespace Veltrane
