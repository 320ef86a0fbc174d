// The single register's tile runs on a layered circuit (a Hadamard layer, a CNOT ladder and an
// RZ layer, repeated), collected in runs of 1024 gates as the register collects them, fused to
// at most 4 qubits as the Qiskit route fuses. Arguments: qubits, threads, fusion width. Items are
// gates.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "statevector/single_runs.h"

using Veltrane::CollectedRun;
using Veltrane::Complex;
using Veltrane::ComplexF;
using Veltrane::SingleRuns;

namespace {

std::vector<CollectedRun::Gate> layered(unsigned n, int layers) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
  std::vector<CollectedRun::Gate> gates;
  for (int l = 0; l < layers; ++l) {
    for (unsigned q = 0; q < n; ++q) {
      CollectedRun::Gate g{};
      g.kind = CollectedRun::Kind::hadamard;
      g.target = uint64_t(1) << q;
      gates.push_back(g);
    }
    for (unsigned q = 0; q + 1 < n; ++q) {
      CollectedRun::Gate g{};
      g.kind = CollectedRun::Kind::cnot;
      g.target = uint64_t(1) << (q + 1);
      g.cond = uint64_t(1) << q;
      gates.push_back(g);
    }
    for (unsigned q = 0; q < n; ++q) {
      // RZ as the register receives it: a complex 2x2 matrix with zeros off the diagonal.
      const double h = angle(rng) / 2;
      CollectedRun::Gate g{};
      g.kind = CollectedRun::Kind::complex2x2;
      g.target = uint64_t(1) << q;
      g.cmatrix[0] = Complex(std::cos(h), -std::sin(h));
      g.cmatrix[3] = Complex(std::cos(h), std::sin(h));
      gates.push_back(g);
    }
  }
  return gates;
}

void BM_single_layered(benchmark::State& state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  const unsigned threads = static_cast<unsigned>(state.range(1));
  const unsigned fusion = static_cast<unsigned>(state.range(2));
  constexpr size_t kRun = 1024;
  const uint64_t terms = uint64_t(1) << n;
  ComplexF* data = static_cast<ComplexF*>(std::aligned_alloc(64, terms * sizeof(ComplexF)));
  for (uint64_t i = 0; i < terms; ++i) data[i] = ComplexF(std::ldexp(1.0f, -static_cast<int>(n) / 2), 0.0f);
  SingleRuns runs;
  if (!runs.prepare(n, threads, fusion, kRun)) {
    state.SkipWithError("no room");
    std::free(data);
    return;
  }
  const std::vector<CollectedRun::Gate> gates = layered(n, 8);
  for (auto _ : state) {
    for (size_t first = 0; first < gates.size(); first += kRun)
      runs.apply(data, gates.data() + first, std::min(kRun, gates.size() - first));
    benchmark::DoNotOptimize(data[0]);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gates.size()));
  std::free(data);
}

BENCHMARK(BM_single_layered)
    ->Args({20, 1, 4})
    ->Args({20, 4, 4})
    ->Args({22, 4, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
