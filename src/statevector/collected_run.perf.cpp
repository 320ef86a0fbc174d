// A QuantumVolume-shaped run of gates (per layer, on a random pairing of the qubits, RY and phase
// on both qubits of a pair around three CNOTs), put inside one gate run, with the gates collected
// and applied tile by tile (argument 1) or applied one by one (argument 0). Arguments: qubits,
// collection, max_num_threads (0: automatic). Items are gates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "statevector/core_register.h"

using Veltrane::QPU;

namespace {

struct Gate {
  int kind;  // 0 CNOT, 1 RY, 2 phase
  unsigned a, b;
  double angle;
};

std::vector<Gate> quantum_volume_like(unsigned n, int layers) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> angle(-180.0, 180.0);
  std::vector<Gate> gates;
  std::vector<unsigned> perm(n);
  for (int l = 0; l < layers; ++l) {
    std::iota(perm.begin(), perm.end(), 0u);
    std::shuffle(perm.begin(), perm.end(), rng);
    for (unsigned p = 0; p + 1 < n; p += 2) {
      const unsigned x = perm[p], y = perm[p + 1];
      for (unsigned q : {x, y}) gates.push_back({1, q, q, angle(rng)});
      for (unsigned q : {x, y}) gates.push_back({2, q, q, angle(rng)});
      for (auto [c, t] : {std::pair<unsigned, unsigned>{x, y}, {y, x}, {x, y}}) {
        gates.push_back({0, c, t, 0.0});
        for (unsigned q : {x, y}) gates.push_back({1, q, q, angle(rng)});
      }
      for (unsigned q : {x, y}) gates.push_back({2, q, q, angle(rng)});
    }
  }
  return gates;
}

void BM_quantum_volume_run(benchmark::State& state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  auto q = std::make_unique<QPU>(nullptr);
  q->sim_params.async = 1;  // the automatic geometry with workers, as the filter's default
  q->sim_params.max_num_threads = state.range(2);
  q->reset(n, nullptr);
  q->hadamard((uint64_t(1) << n) - 1, 0, 0, 0);  // no block is all zero
  q->collect_runs = state.range(1) != 0;
  const std::vector<Gate> gates = quantum_volume_like(n, 4);
  for (auto _ : state) {
    QPU::GateRun run(*q);
    for (const Gate& g : gates) {
      const uint64_t a = uint64_t(1) << g.a, b = uint64_t(1) << g.b;
      switch (g.kind) {
        case 0: q->cnot(b, a, 0, 0); break;
        case 1: q->ry(g.angle, a, 0, 0, 0); break;
        default: q->phase(g.angle, a, 0, 0, 0); break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gates.size()));
}

BENCHMARK(BM_quantum_volume_run)
    ->Args({20, 1, 0})
    ->Args({20, 0, 0})
    ->Args({20, 1, 4})
    ->Args({20, 0, 4})
    ->Args({24, 1, 0})
    ->Args({24, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
