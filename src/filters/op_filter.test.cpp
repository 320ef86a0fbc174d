/*
 * Runs the base class through a filter that adds nothing, to pin which operations are quiet and
 * which throw, and checks that a recorded event keeps its own copy of the scope stack.
 */
#include <gtest/gtest.h>

#include "filters/op_filter.h"

using namespace Veltrane;

namespace {
class PlainFilter : public OpFilter {
 public:
  void put_instructions(const QPUOp*, uint64_t) override {}
};
}  // namespace

TEST(OpFilter, BaseBehaviours) {
  PlainFilter f;
  EXPECT_EQ(f.normalize(), 1.0);
  EXPECT_EQ(f.pps(1, 2), 0.0);
  EXPECT_TRUE(f.check_state(nullptr, 0.1, true, 0));
  // A nonzero start value would reveal a write by the base version.
  Complex value(3, 4);
  f.peek_value(0, &value);
  EXPECT_EQ(value, Complex(3, 4));
  std::string text;
  try {
    f.pull_state(nullptr, text, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error: no QPU data for qc.pull_state()");
  }
  try {
    f.override_state_buffer(nullptr, 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error: override_state_buffer is not implemented for this filter type.");
  }
  EXPECT_THROW(f.peek_num_nonzero_terms(), std::runtime_error);
  EXPECT_THROW(f.peek_read_probability(0, 1, 0), std::runtime_error);
  EXPECT_THROW(f.push_state(nullptr, 1, 0), std::runtime_error);
}

TEST(OpEvents, RecordedEventsCopyTheOpenScopes) {
  PlainFilter f;
  f.op_stack.push(5);
  f.op_stack.push(7);
  // The identifier needs more than 32 bits; cut to 32 it would read 5.
  f.record_event("free_nonzero_qubits", "message", (1ull << 32) + 5);
  f.op_stack.pop(5);
  EXPECT_EQ(f.op_stack.ids, std::vector<uint64_t>{7});
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].stack.ids, (std::vector<uint64_t>{5, 7}));
  EXPECT_EQ(f.events[0].id, (1ull << 32) + 5);
  // 9 was never pushed, and the second pop of 7 meets an empty stack; both must be harmless.
  f.op_stack.pop(9);
  f.op_stack.pop(7);
  f.op_stack.pop(7);
  EXPECT_TRUE(f.op_stack.ids.empty());
}
