/*
 * Runs hand-built records through the shared stream loop and checks which of them reach the
 * filter's hooks, which are consumed by the rules and which end the batch with an error. The
 * recording filter logs each hook call, and the tests compare that log, the dispatched X masks,
 * the pending skip label and the open scopes. The label and the scopes live in the filter, so they
 * carry over from one batch to the next, and several tests rely on that.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filters/op_filter.h"
#include "stream/stream_loop.h"

using namespace Veltrane;

namespace {

// A filter that runs the record loop and records what reaches its hooks: the rules are tested as
// a filter runs them, on its machine's read flags and its event stack.
class RecordingFilter : public OpFilter, private StreamLoop<RecordingFilter> {
 public:
  // The label is a member so that a skip begun in one batch can go on in the next.
  void put_instructions(const QPUOp* ops, uint64_t n) override { run_stream(ops, n, skip_label, *qpu); }
  uint64_t skip_label = 0;
  std::vector<uint64_t> dispatched;  // target masks of the X records dispatched
  // Every hook call in order, by record index: "b<i>" before the rules, "d<i>" dispatch, "a<i>"
  // after the record, space-separated.
  std::string trace;

 private:
  // The loop is a base class that calls the private hooks below, so it needs access to them.
  friend class StreamLoop<RecordingFilter>;
  void note(char hook, uint64_t i) { trace += (trace.empty() ? "" : " ") + std::string(1, hook) + std::to_string(i); }
  // Works only while the loop hands the hooks references into the caller's array; before_record
  // must have stored the start of that array first.
  uint64_t index_of(const QPUOp& op) const { return static_cast<uint64_t>(&op - batch); }
  void before_record(const QPUOp* ops, uint64_t i, uint64_t) {
    batch = ops;
    note('b', i);
  }
  void dispatch_record(const QPUOp& op) {
    // Noted before the opcode check, so a refused record leaves a "d" with no "a" after it.
    note('d', index_of(op));
    if (op.opcode != OP_qc_x) throw_unknown_opcode(op.opcode);
    dispatched.push_back(op.target_mask);
  }
  void after_record(const QPUOp& op) { note('a', index_of(op)); }
  const QPUOp* batch = nullptr;
};

QPUOp op(uint64_t opcode, uint64_t target = 0, uint64_t condition = 0, int64_t classical = 0) {
  QPUOp r{};
  r.opcode = opcode;
  r.target_mask = target;
  r.condition_mask = condition;
  r.classical_condition = classical;
  return r;
}

// Returns the error text, or an empty string when the batch succeeds. The filter keeps its state,
// so a later call on the same filter starts where this one stopped.
std::string failure(RecordingFilter& f, std::vector<QPUOp> ops) {
  try {
    f.put_instructions(ops.data(), ops.size());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(StreamRules, ForwardJumpSkipsToItsLabel) {
  RecordingFilter f;
  std::vector<QPUOp> ops{op(OP_qc_jump_fwd, 7), op(OP_qc_x, 1), op(OP_qc_jump_label, 7), op(OP_qc_x, 2)};
  f.put_instructions(ops.data(), ops.size());
  EXPECT_EQ(f.dispatched, std::vector<uint64_t>{2});
}

TEST(StreamRules, JumpConditionsReadFlags) {
  RecordingFilter f;
  // Before any flag exists neither a positive nor a negative reference holds.
  std::vector<QPUOp> ops{op(OP_qc_jump_fwd, 3, 0, 5), op(OP_qc_x, 1), op(OP_qc_jump_fwd, 4, 0, -5),
                         op(OP_qc_x, 2)};
  f.put_instructions(ops.data(), ops.size());
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{1, 2}));
  // Flag 5 now exists and is 0, so the reference 5 still fails while -5 holds.
  f.qpu->set_read_flag(5, 0);
  f.dispatched.clear();
  f.put_instructions(ops.data(), ops.size());
  // The -5 jump is taken and its label never arrives: skipping continues into the next batch.
  EXPECT_EQ(f.dispatched, std::vector<uint64_t>{1});
  EXPECT_EQ(f.skip_label, 4u);
  // Label 3 does not match the pending 4, so the X on 16 is skipped too; only the X on 32 runs.
  // The 1 in the expected list is left from the batch before.
  std::vector<QPUOp> next{op(OP_qc_x, 8), op(OP_qc_jump_label, 3), op(OP_qc_x, 16), op(OP_qc_jump_label, 4),
                          op(OP_qc_x, 32)};
  f.put_instructions(next.data(), next.size());
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{1, 32}));
}

TEST(StreamRules, LabelZeroNeverEndsSkippingAndOtherJumpFamilyOpsAreIgnored) {
  RecordingFilter f;
  // A skip_label of 0 is also the state with no skip pending, so the jump to label 0 leaves the X
  // after it running.
  std::vector<QPUOp> ops{op(0x5461726E10000416ull), op(OP_qc_jump_fwd, 0), op(OP_qc_x, 1)};
  f.put_instructions(ops.data(), ops.size());
  EXPECT_EQ(f.dispatched, std::vector<uint64_t>{1});
}

TEST(StreamRules, Refusals) {
  const char* quantum_label =
      "qc.jump_fwd() with quantum conditions is experimental, and currently requires use of the "
      ">>jump-control>> filter.";
  const char* back = "qc.jump_back() is experimental, and currently requires use of the >>jump-control>> filter.";
  // One filter serves all these calls, so their order matters.
  RecordingFilter f;
  EXPECT_EQ(failure(f, {op(OP_qc_jump_label, 1, 2)}), quantum_label);
  // The jump to 9 starts a skip, and the conditioned label is refused even while skipping. The 9
  // stays pending for the next two calls.
  EXPECT_EQ(failure(f, {op(OP_qc_jump_fwd, 9), op(OP_qc_jump_label, 1, 2)}), quantum_label);
  EXPECT_EQ(failure(f, {op(OP_qc_jump_back)}), back);
  // Ends the pending skip. Without this the unknown opcodes below would be passed over instead of
  // refused.
  EXPECT_EQ(failure(f, {op(OP_qc_jump_label, 9)}), "");
  EXPECT_EQ(failure(f, {op(0x5461726E00000007ull)}), "Error: Unknown opcode: 0x5461726e00000007\n");
  EXPECT_EQ(failure(f, {op(0x7ull)}), "Error: Unknown opcode: 0x7\n");
  EXPECT_EQ(failure(f, {op(0x16ull)}), "Error: Unknown opcode: 0x16\n");
  // The low 32 bits are those of the forward jump, but the whole opcode has to match.
  EXPECT_EQ(failure(f, {op(0x1234000010000216ull, 5)}), "Error: Unknown opcode: 0x1234000010000216\n");
  QPUOp callback = op(OP_qc_callback);
  callback.result_flag = -3;
  EXPECT_EQ(failure(f, {callback}), "Unhandled callback:[lookup:(-3)]");
}

TEST(StreamRules, FailingRecordEndsTheBatchKeepingEarlierOnes) {
  RecordingFilter f;
  EXPECT_NE(failure(f, {op(OP_qc_x, 1), op(OP_qc_jump_back), op(OP_qc_x, 2)}), "");
  EXPECT_EQ(f.dispatched, std::vector<uint64_t>{1});
}

TEST(StreamRules, ReservedAndFetchOpcodesHaveNoEffect) {
  RecordingFilter f;
  std::vector<QPUOp> ops;
  // Nonzero operands, so that a wrongly applied record would have something to act on.
  for (uint64_t r : OP_RESERVED) ops.push_back(op(r, 5, 5, 5));
  ops.push_back(op(OP_qc_fetch, 3));
  QPUOp result = op(OP_qc_fetch_result, 2, 8, -1);
  result.result_flag = 0xFF;
  ops.push_back(result);
  f.put_instructions(ops.data(), ops.size());
  EXPECT_TRUE(f.dispatched.empty());
  EXPECT_TRUE(f.qpu->read_flags.empty());
  EXPECT_TRUE(f.op_stack.ids.empty());
}

TEST(StreamRules, ScopeMarkersDriveTheEventStack) {
  RecordingFilter f;
  // The scope identifier travels in the angle field, hence the double.
  auto scope = [](uint64_t opcode, double id) {
    QPUOp r = op(opcode);
    r.angle = id;
    return r;
  };
  // Opens 3, 5, 3. Ending 3 removes the inner one, whichever of the two end opcodes is used, and
  // ending 9 finds nothing, which leaves 3, 5.
  std::vector<QPUOp> ops{scope(OP_qc_scope_begin, 3), scope(OP_qc_scope_begin_2, 5), scope(OP_qc_scope_begin, 3),
                         scope(OP_qc_scope_end_2, 3), scope(OP_qc_scope_end, 9)};
  f.put_instructions(ops.data(), ops.size());
  EXPECT_EQ(f.op_stack.ids, (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(f.op_stack.values, (std::vector<uint64_t>{0, 0}));
  // Ends a scope that is not the innermost: 3 goes from under 5, and 5 stays open.
  std::vector<QPUOp> more{scope(OP_qc_scope_end, 3)};
  f.put_instructions(more.data(), more.size());
  EXPECT_EQ(f.op_stack.ids, std::vector<uint64_t>{5});
}

namespace {

const char* const kBackText = "qc.jump_back() is experimental, and currently requires use of the >>jump-control>> filter.";

// One batch for a fresh filter and what must be seen afterwards: the hook calls in order, the
// error text, the label still being skipped to and the open scopes.
struct LoopCase {
  const char* name;
  std::vector<QPUOp> records;
  const char* trace;
  const char* error;  // "" when the batch succeeds
  uint64_t skip_label_after;
  std::vector<uint64_t> scopes_after;
};

QPUOp scope_begin(double id) {
  QPUOp r = op(OP_qc_scope_begin);
  r.angle = id;
  return r;
}

}  // namespace

// Where each kind of record leaves the loop, and what a failure leaves behind.
TEST(StreamLoop, OrderOfTheHooks) {
  // In the second case the jump to 7 passes over records 1 to 5, so the scope is not opened and
  // the callback and the unknown opcode raise no error. Record 6 is the label, and record 7 is
  // dispatched. The last jump asks for flag 1 to be 0, but no such flag exists, so it is not taken
  // and the label ends at 0.
  const std::vector<LoopCase> cases{
      {"shared records are not dispatched but count as done",
       {scope_begin(3), op(OP_RESERVED[1]), op(OP_RESERVED_GATE_CLASS), op(OP_qc_fetch), op(OP_qc_fetch_result),
        op(OP_qc_x, 1)},
       "b0 a0 b1 a1 b2 a2 b3 a3 b4 a4 b5 d5 a5", "", 0, {3}},
      {"records the rules consume, skipped ones included, reach neither dispatch nor after",
       {op(OP_qc_jump_fwd, 7), op(OP_qc_x, 1), scope_begin(4), op(OP_qc_callback), op(0x7), op(OP_qc_jump_fwd, 9),
        op(OP_qc_jump_label, 7), op(OP_qc_x, 2), op(0x5461726E10000416ull), op(OP_qc_jump_fwd, 5, 0, -1)},
       "b0 b1 b2 b3 b4 b5 b6 b7 d7 a7 b8 b9", "", 0, {}},
      {"a jump while skipping leaves the pending label",
       {op(OP_qc_jump_fwd, 7), op(OP_qc_jump_fwd, 8), op(OP_qc_jump_label, 8), op(OP_qc_x, 1), op(OP_qc_jump_label, 7),
        op(OP_qc_x, 2)},
       "b0 b1 b2 b3 b4 b5 d5 a5", "", 0, {}},
      {"a record the filter refuses ends the batch without after",
       {op(OP_qc_x, 1), op(0x5461726E00000007ull), op(OP_qc_x, 2)},
       "b0 d0 a0 b1 d1", "Error: Unknown opcode: 0x5461726e00000007\n", 0, {}},
      {"a shared opcode's low words under another tag are the filter's to refuse",
       {op(0x10000011ull)},
       "b0 d0", "Error: Unknown opcode: 0x10000011\n", 0, {}},
      {"a refused shared record is not dispatched",
       {op(OP_qc_x, 1), op(OP_qc_callback), op(OP_qc_x, 2)},
       "b0 d0 a0 b1", "Unhandled callback:[lookup:(0)]", 0, {}},
      {"a backward jump fails while skipping and the label stays pending",
       {op(OP_qc_jump_fwd, 7), op(OP_qc_x, 1), op(OP_qc_jump_back), op(OP_qc_x, 2)},
       "b0 b1 b2", kBackText, 7, {}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new filter for each case, since a pending label or open scope would change the next trace.
    RecordingFilter f;
    // This call runs the batch, so it must come before the checks of what the batch left behind.
    EXPECT_EQ(failure(f, c.records), c.error);
    EXPECT_EQ(f.trace, c.trace);
    EXPECT_EQ(f.skip_label, c.skip_label_after);
    EXPECT_EQ(f.op_stack.ids, c.scopes_after);
  }
}
