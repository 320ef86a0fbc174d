/*
 * Measures how fast the bit back end runs a stream of X records on a 1000-qubit register, about
 * half of them with a condition. The record list is built once and replayed in each iteration, so
 * its generation stays out of the timing and the register carries on from its last state. The two
 * benchmarks differ only in whether a target sits in the X record or in an extension record just
 * before it.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bitsim/op_filter_bitsim.h"

using namespace Veltrane;

namespace {

// Half X, half CX on random qubits of a 1000-qubit register, as the front end emits them.
std::vector<QPUOp> x_cx_records(size_t n, uint64_t qubits, bool with_extensions) {
  std::mt19937_64 rng(2024);
  std::vector<QPUOp> ops;
  ops.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The step added to t is 1 to qubits - 1, so c never equals t; qubits must be at least 2.
    const uint64_t t = rng() % qubits, c = (t + 1 + rng() % (qubits - 1)) % qubits;
    QPUOp op{};
    op.opcode = OP_qc_x;
    if (with_extensions) {
      QPUOp ext{};
      ext.opcode = OP_qc_extend;
      ext.target_mask = 1ull << (t % 64);
      // Qubit 130 becomes mask bit 2 with offset 128.
      ext.target_offset = t & ~63ull;
      ops.push_back(ext);
    } else {
      op.target_mask = 1ull << (t % 64);
      op.target_offset = t & ~63ull;
    }
    if (rng() & 1) {
      op.condition_mask = 1ull << (c % 64);
      op.condition_offset = c & ~63ull;
    }
    ops.push_back(op);
  }
  return ops;
}

void run_records(benchmark::State& state, bool with_extensions) {
  OpFilter_BitQPUSim filter;
  QPUOp reset{};
  reset.opcode = OP_qc_reset;
  reset.target_mask = 1000;
  filter.put_instructions(&reset, 1);
  const std::vector<QPUOp> ops = x_cx_records(1 << 16, 1000, with_extensions);
  for (auto _ : state) {
    filter.put_instructions(ops.data(), ops.size());
    benchmark::DoNotOptimize(filter.bits.data());
  }
  // Counts records, not gates: with extensions each gate counts twice.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ops.size()));
}

void BM_bitsim_x_cx_1000_qubits(benchmark::State& state) { run_records(state, false); }
void BM_bitsim_x_cx_targets_by_extension(benchmark::State& state) { run_records(state, true); }

}  // namespace

BENCHMARK(BM_bitsim_x_cx_1000_qubits);
BENCHMARK(BM_bitsim_x_cx_targets_by_extension);
