#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "sparse/op_filter_sparse.h"
#include "sparse/term_list.h"

using namespace Veltrane;

namespace {

QPUOp record(uint64_t opcode, uint64_t targets, uint64_t controls = 0, double angle = 0.0) {
  QPUOp op{};
  op.opcode = opcode;
  op.target_mask = targets;
  op.condition_mask = controls;
  op.angle = angle;
  return op;
}

// A 40-qubit register with Hadamards on the lowest `k` qubits: 2^k terms.
void prepare(OpFilter_SparseSVSim& f, int k) {
  const QPUOp ops[] = {record(OP_qc_reset, 40), record(OP_qc_x, 0xA5A5A5A500), record(OP_qc_had, (1ull << k) - 1)};
  f.put_instructions(ops, 3);
}

// Toffolis between superposed and classical qubits: the bit-flip kernel, per term.
void BM_sparse_toffoli_per_term(benchmark::State& state) {
  OpFilter_SparseSVSim f;
  prepare(f, static_cast<int>(state.range(0)));
  std::vector<QPUOp> ops;
  for (int i = 0; i < 64; ++i) ops.push_back(record(OP_qc_x, 1ull << (20 + i % 20), (1ull << (i % 12)) | (1ull << (39 - i % 7))));
  for (auto _ : state) {
    f.put_instructions(ops.data(), ops.size());
    benchmark::DoNotOptimize(f.state.terms.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ops.size() * f.state.terms.size()));
}

// Rotations on superposed qubits: every term has its partner, so this is the sort and the walk.
void BM_sparse_rx_paired_per_term(benchmark::State& state) {
  OpFilter_SparseSVSim f;
  const int k = static_cast<int>(state.range(0));
  prepare(f, k);
  std::vector<QPUOp> ops;
  for (int i = 0; i < 16; ++i) ops.push_back(record(OP_qc_rx, 1ull << (i % k), 0, 10.0 + i));
  for (auto _ : state) {
    f.put_instructions(ops.data(), ops.size());
    benchmark::DoNotOptimize(f.state.terms.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ops.size() * f.state.terms.size()));
}

// The sort alone, on a shuffled list of unique keys.
void BM_sparse_sort_terms(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<term_t> shuffled(n);
  for (size_t i = 0; i < n; ++i) shuffled[i] = term_t{(i * 0x9E3779B97F4A7C15ull) & ~1ull, Complex(1.0, 0.0)};
  std::vector<term_t> terms;
  for (auto _ : state) {
    state.PauseTiming();
    terms = shuffled;
    state.ResumeTiming();
    sort_terms_by_key(terms);
    benchmark::DoNotOptimize(terms.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_sparse_toffoli_per_term)->Arg(8)->Arg(12)->Arg(16);
BENCHMARK(BM_sparse_rx_paired_per_term)->Arg(12)->Arg(16);
BENCHMARK(BM_sparse_sort_terms)->Arg(1 << 9)->Arg(1 << 16)->Arg(1 << 20);
