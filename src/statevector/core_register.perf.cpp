// Time per gate of the state-vector machine on a 20-qubit register (16 MiB), with the automatic
// block geometry and workers, and on one block without workers. The difference between the two
// is the parallel speed-up minus the cost of posting to and polling every block.
#include <benchmark/benchmark.h>

#include <memory>

#include "statevector/core_register.h"

using Veltrane::QPU;

namespace {

constexpr uint64_t kQubits = 20;

std::unique_ptr<QPU> dense_register(bool workers) {
  auto q = std::make_unique<QPU>(nullptr);
  q->sim_params.max_num_threads = workers ? 0 : 1;
  q->reset(kQubits, nullptr);
  q->hadamard((uint64_t(1) << kQubits) - 1, 0, 0, 0);  // every amplitude nonzero
  return q;
}

template <typename Gate>
void run_gate(benchmark::State& state, Gate gate) {
  auto q = dense_register(state.range(0) != 0);
  for (auto _ : state) gate(*q);
  state.SetItemsProcessed(state.iterations());
  state.counters["blocks"] = static_cast<double>(q->num_blocks);
}

void BM_hadamard_in_block(benchmark::State& s) {
  run_gate(s, [](QPU& q) { q.hadamard(1 << 3, 0, 0, 0); });
}
void BM_hadamard_block_selecting(benchmark::State& s) {
  run_gate(s, [](QPU& q) { q.hadamard(1 << (kQubits - 1), 0, 0, 0); });
}
void BM_cnot_in_block(benchmark::State& s) {
  run_gate(s, [](QPU& q) { q.cnot(1 << 4, 1 << 3, 0, 0); });
}
void BM_x_block_selecting(benchmark::State& s) {
  run_gate(s, [](QPU& q) { q.op_not(1 << (kQubits - 1), 0, 0, 0); });
}
void BM_rz_in_block(benchmark::State& s) {
  run_gate(s, [](QPU& q) { q.rz(30.0, 1 << 3, 0, 0, 0); });
}
void BM_phase_controlled(benchmark::State& s) {
  run_gate(s, [](QPU& q) { q.phase(30.0, 1 << 3, 1 << (kQubits - 1), 0, 0); });
}
void BM_ppr_three_qubits(benchmark::State& s) {
  run_gate(s, [](QPU& q) { q.ppr(30.0, (1 << 2) | (uint64_t(1) << (kQubits - 1)), 1 << 5, 0, 0, 0); });
}

// Argument: 1 = automatic geometry with workers, 0 = one block on the caller's thread.
BENCHMARK(BM_hadamard_in_block)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hadamard_block_selecting)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cnot_in_block)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_x_block_selecting)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rz_in_block)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_phase_controlled)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ppr_three_qubits)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
