#include <gtest/gtest.h>

#include <vector>

#include "filters/op_filter.h"
#include "stream/stream_rules.h"

using namespace Veltrane;

namespace {

// A filter that applies the shared rules and records what it would dispatch: the rules are tested
// as a filter runs them, on its machine's read flags and its event stack.
class RecordingFilter : public OpFilter {
 public:
  void put_instructions(const QPUOp* ops, uint64_t n) override {
    for (uint64_t i = 0; i < n; ++i) {
      const QPUOp& op = ops[i];
      if (!stream_admit(op, skip_label, *qpu)) continue;
      if (handle_shared_op(*this, op)) continue;
      if (op.opcode != OP_qc_x) throw_unknown_opcode(op.opcode);
      dispatched.push_back(op.target_mask);
    }
  }
  uint64_t skip_label = 0;
  std::vector<uint64_t> dispatched;
};

QPUOp op(uint64_t opcode, uint64_t target = 0, uint64_t condition = 0, int64_t classical = 0) {
  QPUOp r{};
  r.opcode = opcode;
  r.target_mask = target;
  r.condition_mask = condition;
  r.classical_condition = classical;
  return r;
}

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
  f.qpu->set_read_flag(5, 0);
  f.dispatched.clear();
  f.put_instructions(ops.data(), ops.size());
  // The -5 jump is taken and its label never arrives: skipping continues into the next batch.
  EXPECT_EQ(f.dispatched, std::vector<uint64_t>{1});
  EXPECT_EQ(f.skip_label, 4u);
  std::vector<QPUOp> next{op(OP_qc_x, 8), op(OP_qc_jump_label, 3), op(OP_qc_x, 16), op(OP_qc_jump_label, 4),
                          op(OP_qc_x, 32)};
  f.put_instructions(next.data(), next.size());
  EXPECT_EQ(f.dispatched, (std::vector<uint64_t>{1, 32}));
}

TEST(StreamRules, LabelZeroNeverEndsSkippingAndOtherJumpFamilyOpsAreIgnored) {
  RecordingFilter f;
  std::vector<QPUOp> ops{op(0x5461726E10000416ull), op(OP_qc_jump_fwd, 0), op(OP_qc_x, 1)};
  f.put_instructions(ops.data(), ops.size());
  EXPECT_EQ(f.dispatched, std::vector<uint64_t>{1});
}

TEST(StreamRules, Refusals) {
  const char* quantum_label =
      "qc.jump_fwd() with quantum conditions is experimental, and currently requires use of the "
      ">>jump-control>> filter.";
  const char* back = "qc.jump_back() is experimental, and currently requires use of the >>jump-control>> filter.";
  RecordingFilter f;
  EXPECT_EQ(failure(f, {op(OP_qc_jump_label, 1, 2)}), quantum_label);
  EXPECT_EQ(failure(f, {op(OP_qc_jump_fwd, 9), op(OP_qc_jump_label, 1, 2)}), quantum_label);
  EXPECT_EQ(failure(f, {op(OP_qc_jump_back)}), back);
  EXPECT_EQ(failure(f, {op(OP_qc_jump_label, 9)}), "");
  EXPECT_EQ(failure(f, {op(0x5461726E00000007ull)}), "Error: Unknown opcode: 0x5461726e00000007\n");
  EXPECT_EQ(failure(f, {op(0x7ull)}), "Error: Unknown opcode: 0x7\n");
  EXPECT_EQ(failure(f, {op(0x16ull)}), "Error: Unknown opcode: 0x16\n");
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
  auto scope = [](uint64_t opcode, double id) {
    QPUOp r = op(opcode);
    r.angle = id;
    return r;
  };
  std::vector<QPUOp> ops{scope(OP_qc_scope_begin, 3), scope(OP_qc_scope_begin_2, 5), scope(OP_qc_scope_begin, 3),
                         scope(OP_qc_scope_end_2, 3), scope(OP_qc_scope_end, 9)};
  f.put_instructions(ops.data(), ops.size());
  EXPECT_EQ(f.op_stack.ids, (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(f.op_stack.values, (std::vector<uint64_t>{0, 0}));
  std::vector<QPUOp> more{scope(OP_qc_scope_end, 3)};
  f.put_instructions(more.data(), more.size());
  EXPECT_EQ(f.op_stack.ids, std::vector<uint64_t>{5});
}
