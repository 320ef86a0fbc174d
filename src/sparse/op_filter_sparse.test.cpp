/*
 * Drives the filter with records, then inspects its public term list and register fields directly.
 * Random circuits are checked after each record for well-formed keys, and a fixed sequence shows
 * that a refused reset leaves the register as it was. Both random seeds are fixed, so that a
 * failing circuit can be repeated.
 */
#include "sparse/op_filter_sparse.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "util/random.h"

using namespace Veltrane;

namespace {

QPUOp record(uint64_t opcode, uint64_t targets = 0, uint64_t controls = 0, double angle = 0.0) {
  QPUOp op{};
  op.opcode = opcode;
  op.target_mask = targets;
  op.condition_mask = controls;
  op.angle = angle;
  return op;
}

// Between records every key is a basis index of the register, once, with the mark bit clear.
void expect_list_invariants(const OpFilter_SparseSVSim& f) {
  std::set<uint64_t> seen;
  for (const term_t& t : f.state.terms) {
    ASSERT_EQ(t.key & 1, 0u) << "a mark survived the record";
    ASSERT_EQ((t.key >> 1) & ~f.state.qubit_mask, 0u) << "a term beyond the register";
    ASSERT_TRUE(seen.insert(t.key).second) << "key " << t.key << " twice";
  }
}

}  // namespace

TEST(SparseSVSim, EveryRecordKeepsTheKeysUniqueUnmarkedAndInTheRegister) {
  const std::vector<uint64_t> opcodes = {
      OP_qc_x,     OP_qc_y,      OP_qc_z,     OP_qc_had,   OP_qc_phase,     OP_qc_rx,       OP_qc_ry,
      OP_qc_rz,    OP_qc_rootx,  OP_qc_rooty, OP_qc_t_inv, OP_qc_rooty_inv, OP_qc_swap,     OP_qc_ppr,
      OP_qc_ppm,   OP_qc_read,   OP_qc_write, OP_qc_alloc, OP_qc_free,      OP_qc_lelbow,   OP_qc_s};
  std::mt19937_64 gen(7);
  set_random_seed(7);
  for (int circuit = 0; circuit < 60; ++circuit) {
    OpFilter_SparseSVSim f;
    // One to six qubits against masks eight bits wide, so at least two mask bits lie beyond the
    // register.
    const uint64_t n = 1 + gen() % 6;
    const QPUOp reset = record(OP_qc_reset, n);
    f.put_instructions(&reset, 1);
    for (int step = 0; step < 40; ++step) {
      // Masks reach past the register on purpose: the filter cuts them.
      QPUOp op = record(opcodes[gen() % opcodes.size()], gen() & 0xFF, gen() & gen() & 0xFF, double(gen() % 720) - 360);
      op.negated_condition_mask = gen() & 0xFF;
      // A Pauli rotation reads result_flag as its control mask; six bits cover the largest
      // register.
      if (op.opcode == OP_qc_ppr) op.result_flag = static_cast<int64_t>(gen() & gen() & 0x3F);
      if (op.opcode == OP_qc_read || op.opcode == OP_qc_ppm || op.opcode == OP_qc_write) op.result_flag = 2 + gen() % 10;
      f.put_instructions(&op, 1);
      expect_list_invariants(f);
      // An ASSERT in the helper returns only from the helper, so the loop has to stop itself here.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(SparseSVSim, AResetThatIsRefusedKeepsTheRegister) {
  OpFilter_SparseSVSim f;
  // Hadamards on qubits 0 and 2 split one term into 2 * 2 = 4. A count of 64 is above the limit of
  // 63 and throws before any field of the state is assigned.
  const QPUOp ops[] = {record(OP_qc_reset, 5), record(OP_qc_had, 0b101), record(OP_qc_reset, 64)};
  EXPECT_THROW(f.put_instructions(ops, 3), std::runtime_error);
  EXPECT_EQ(f.state.num_qubits, 5u);
  EXPECT_EQ(f.state.qubit_mask, 0b11111u);
  EXPECT_EQ(f.state.terms.size(), 4u);
}
