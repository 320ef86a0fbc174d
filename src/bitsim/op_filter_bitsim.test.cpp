/*
 * Drives the bit back end through its public calls: records go in with put_instructions, and the
 * state comes back as text with qubit 0 first. The tests check that a reset drops earlier qubit
 * reservations, that a reset which throws leaves the register, its count and the reservations as
 * they were, and that a checked write reports its events.
 */
#include "bitsim/op_filter_bitsim.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace Veltrane;

namespace {

QPUOp reset_to(uint64_t n) {
  QPUOp op{};
  op.opcode = OP_qc_reset;
  op.target_mask = n;
  return op;
}

std::string text_of(OpFilter_BitQPUSim& f) {
  std::string text;
  f.pull_state(nullptr, text, 0);
  return text;
}

}  // namespace

TEST(BitQPUSim, ResetForgetsReservations) {
  OpFilter_BitQPUSim f;
  const QPUOp reset = reset_to(10);
  f.put_instructions(&reset, 1);
  EXPECT_EQ(f.qpu->reserve_qubits(4), 0);
  EXPECT_EQ(f.qpu->reserve_qubits(4), 4);
  f.put_instructions(&reset, 1);
  EXPECT_EQ(f.qpu->num_qubits, 10u);
  EXPECT_EQ(f.qpu->reserve_qubits(4), 0);
}

TEST(BitQPUSim, FailedResetKeepsRegisterCountAndReservations) {
  OpFilter_BitQPUSim f;
  const QPUOp reset = reset_to(70);
  f.put_instructions(&reset, 1);
  ASSERT_EQ(f.qpu->reserve_qubits(8), 0);
  QPUOp x{};
  x.opcode = OP_qc_x;
  x.target_mask = 1;
  x.target_offset = 64;
  f.put_instructions(&x, 1);
  for (uint64_t n : {uint64_t(1) << 44, ~uint64_t(0), uint64_t(1) << 36}) {
    const QPUOp huge = reset_to(n);
    EXPECT_THROW(f.put_instructions(&huge, 1), std::runtime_error) << n;
    EXPECT_EQ(f.qpu->num_qubits, 70u);
    EXPECT_EQ(f.num_qubits, 70u);
    // Qubit 64 is bit 0 of the second word, so the flipped bit follows 64 zeros and comes before
    // qubits 65 to 69.
    EXPECT_EQ(text_of(f), std::string(64, '0') + "100000");
  }
  EXPECT_EQ(f.qpu->reserve_qubits(8), 8);  // the first 8 are still taken
}

TEST(BitQPUSim, WriteCarriesCheckNameAndValueIntoEvents) {
  OpFilter_BitQPUSim f;
  const QPUOp reset = reset_to(3);
  f.put_instructions(&reset, 1);
  // This id must reappear in the stack of the event recorded below.
  f.op_stack.push(11);
  QPUOp x{};
  x.opcode = OP_qc_x;
  x.target_mask = 0b101;
  f.put_instructions(&x, 1);
  // A checked write of value 0b100: qubit 0 was 1 without a read, so one event; qubit 2 keeps 1.
  f.write(0b100, 0b101, 0, 4, 0, 0, true, 77, "custom_check");
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].name, "custom_check");
  EXPECT_EQ(f.events[0].message, "Error: assert zero check failed.");
  EXPECT_EQ(f.events[0].id, 77u);
  EXPECT_EQ(f.events[0].stack.ids, std::vector<uint64_t>{11});
  EXPECT_EQ(text_of(f), "001");
  // The flags hold the values after the write: 0 in flag 4 and 1 in flag 5 give 0b010, where the
  // values before it would give 0b011.
  EXPECT_EQ(f.qpu->fetch_read_result(4, 3), 0b010u);  // qubits 0 and 2 go to flags 4 and 5
  // Both are now marked as set on purpose: the same checked write records nothing.
  f.write(0b100, 0b101, 0, 0, 0, 0, true, 78, "custom_check");
  EXPECT_EQ(f.events.size(), 1u);
}
