#include "stabilizer/op_filter_clifford.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

using namespace Veltrane;

namespace {

QPUOp record(uint64_t opcode, uint64_t target_mask = 0, uint64_t target_offset = 0) {
  QPUOp op{};
  op.opcode = opcode;
  op.target_mask = target_mask;
  op.target_offset = target_offset;
  return op;
}

void put(OpFilter_CliffordQPUSim& f, std::vector<QPUOp> ops) { f.put_instructions(ops.data(), ops.size()); }

// The sign of generator i, read straight from the table.
uint16_t generator_phase(OpFilter_CliffordQPUSim& f, uint64_t i) { return f.state->stabilizers.phase(i); }

}  // namespace

// A jump record refused by the stream rules ends the batch like any other refusal: the gates of
// the records before it are in the rows at once, and the extension pairs it followed are gone.
TEST(CliffordQPUSim, StreamRuleRefusalAppliesEarlierGatesAndDropsExtensions) {
  QPUOp conditioned_label = record(OP_qc_jump_label, 5);
  conditioned_label.condition_mask = 1;
  for (const QPUOp& refused : {record(OP_qc_jump_back), conditioned_label}) {
    OpFilter_CliffordQPUSim f;
    put(f, {record(OP_qc_reset, 66)});
    EXPECT_THROW(put(f, {record(OP_qc_x, 1), record(OP_qc_extend, 1, 64), refused}), std::runtime_error);
    EXPECT_EQ(generator_phase(f, 0), 2) << "the X before the refusal is not in the rows";
    EXPECT_FALSE(f.qpu->has_extensions());
    put(f, {record(OP_qc_x, 1)});
    EXPECT_EQ(generator_phase(f, 0), 0);
    EXPECT_EQ(generator_phase(f, 64), 0) << "the pair before the refusal reached a later record";
  }
}

// Random outcomes take bit 1 of exactly one engine output; deterministic reads, peeks and
// postselection draw nothing.
TEST(CliffordQPUSim, EngineDrawsOfReadsWritesAndPauliMeasurements) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    OpFilter_CliffordQPUSim f;
    put(f, {record(OP_qc_reset, 3)});
    f.state->engine.seed(seed);
    std::mt19937_64 twin(seed);

    // Z0 Z1 on the zero state is certain; read of qubit 2 too.
    QPUOp zz = record(OP_qc_ppm);
    zz.condition_mask = 0b11;
    zz.result_flag = 10;
    QPUOp read2 = record(OP_qc_read, 0b100);
    read2.result_flag = 11;
    put(f, {zz, read2});
    EXPECT_TRUE(f.state->engine == twin);
    EXPECT_EQ(f.qpu->get_read_flag(10), 0);

    // X0 measured with sign -1: random, one draw; outcome 0 leaves -X0 as a generator.
    QPUOp minus_x = record(OP_qc_ppm, 1);
    minus_x.angle = -1.0;
    minus_x.result_flag = 12;
    put(f, {minus_x});
    const int b = static_cast<int>((twin() >> 1) & 1);
    EXPECT_TRUE(f.state->engine == twin);
    EXPECT_EQ(f.qpu->get_read_flag(12), b);
    EXPECT_EQ(generator_phase(f, 0), b ? 0 : 2);

    // Qubit 0 is random in Z now: peek and postselect draw nothing, a read draws once.
    QPUOp h1 = record(OP_qc_had, 0b10);
    put(f, {h1});
    EXPECT_EQ(f.peek_read_probability(0, 0b10, 0.0), 0.5);
    f.postselect(0b10, 0b10);
    EXPECT_TRUE(f.state->engine == twin);
    EXPECT_EQ(f.peek_read_probability(0b10, 0b10, 0.0), 1.0);
    QPUOp read0 = record(OP_qc_read, 0b11);
    read0.result_flag = 13;
    put(f, {read0});
    const int r = static_cast<int>((twin() >> 1) & 1);
    EXPECT_TRUE(f.state->engine == twin);
    EXPECT_EQ(f.qpu->get_read_flag(13), r);
    EXPECT_EQ(f.qpu->get_read_flag(14), 1);

    // A write of a random qubit draws once and records what it measured.
    QPUOp write0 = record(OP_qc_write, 1);
    write0.condition_mask = 1;
    write0.result_flag = 15;
    put(f, {record(OP_qc_had, 1), write0});
    const int w = static_cast<int>((twin() >> 1) & 1);
    EXPECT_TRUE(f.state->engine == twin);
    EXPECT_EQ(f.qpu->get_read_flag(15), w);
    EXPECT_EQ(f.peek_read_probability(1, 1, 0.0), 1.0);
  }
}
