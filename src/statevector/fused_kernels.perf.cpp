// One pass of a fused matrix over a tile of 2^14 amplitudes held in cache, the active build.
// Arguments: width, where the fused qubits sit (0 the lowest ones (0, 1, ...), 1 spread with
// qubit 0 free (1, 4, 7, ...), 2 the highest of the tile, 3 spread with qubit 0 among them), and
// the build (0 the active one, 1 portable, 2 AVX2, 3 AVX-512; skipped where the processor lacks it).
// Beside it, for the same tile, one pass of each kind of gate that a fused matrix replaces
// (target qubit 5, control qubit 9 where the kind has one): the two sides of the fusion's costs.
// The counter ns_per_amplitude is the time of the pass over one amplitude.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include "statevector/core_block_kernels.h"
#include "statevector/fused_kernels.h"
#include "util/random.h"

using Veltrane::Complex;

namespace {

constexpr unsigned kTileQubits = 14;

void BM_fused_pass(benchmark::State& state) {
  const unsigned k = static_cast<unsigned>(state.range(0));
  const int layout = static_cast<int>(state.range(1));
  std::vector<uint64_t> qubits;
  for (unsigned j = 0; j < k; ++j) {
    unsigned q = 0;
    switch (layout) {
      case 0: q = j; break;
      case 1: q = 1 + 3 * j; break;
      case 2: q = kTileQubits - k + j; break;
      default: q = j == 0 ? 0 : 3 * j + 1; break;
    }
    qubits.push_back(uint64_t(1) << q);
  }
  const uint64_t n = uint64_t(1) << kTileQubits;
  const uint64_t dim = uint64_t(1) << k;
  set_random_seed(11);
  // The discrete Fourier transform: dense and unitary, so repeated passes keep the amplitudes'
  // scale (no subnormal numbers).
  std::vector<Complex> matrix(dim * dim), data(n);
  for (uint64_t r = 0; r < dim; ++r)
    for (uint64_t c = 0; c < dim; ++c)
      matrix[r * dim + c] = std::polar(1.0 / std::sqrt(double(dim)), 2.0 * M_PI * double(r * c) / double(dim));
  for (Complex& x : data) x = Complex(random_plus_minus(), random_plus_minus());
  const Veltrane::FusedKernels* builds[] = {&Veltrane::active_fused_kernels(), &Veltrane::portable_fused_kernels,
                                             Veltrane::avx2_fused_kernels(), Veltrane::avx512_fused_kernels()};
  const Veltrane::FusedKernels* chosen = builds[state.range(2)];
  if (chosen == nullptr) {
    state.SkipWithError("the processor lacks this build");
    return;
  }
  const Veltrane::FusedKernels& kernels = *chosen;
  for (auto _ : state) {
    kernels.apply(data.data(), n, k, qubits.data(), matrix.data());
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_amplitude"] =
      benchmark::Counter(double(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Argument: 0 CNOT, 1 Hadamard, 2 complex 2x2, 3 real 2x2, 4 CZ, 5 phase.
void BM_gate_pass(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const uint64_t n = uint64_t(1) << kTileQubits;
  const uint64_t target = uint64_t(1) << 5, control = uint64_t(1) << 9;
  set_random_seed(11);
  std::vector<Complex> data(n);
  for (Complex& x : data) x = Complex(random_plus_minus(), random_plus_minus());
  // Unitary: repeated passes keep the scale.
  const double h = 1.0 / std::sqrt(2.0);
  const Complex cmatrix[4] = {Complex(0.0, h), Complex(h, 0.0), Complex(h, 0.0), Complex(0.0, h)};
  const double rmatrix[4] = {0.6, -0.8, 0.8, 0.6};
  const Veltrane::BlockKernels& k = Veltrane::active_block_kernels();
  for (auto _ : state) {
    switch (kind) {
      case 0: k.op_cnot(data.data(), nullptr, n, target, control, 0); break;
      case 1: k.op_had(data.data(), nullptr, n, target, 0, 0); break;
      case 2: k.op_complex2x2(data.data(), nullptr, n, target, 0, 0, cmatrix); break;
      case 3: k.op_real2x2(data.data(), nullptr, n, target, 0, 0, rmatrix); break;
      case 4: k.op_cz(data.data(), n, target | control, 0); break;
      default: k.op_cphase(data.data(), n, target, 0.6, 0.8, 0); break;
    }
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_amplitude"] =
      benchmark::Counter(double(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_fused_pass)->ArgsProduct({{1, 2, 3, 4, 5}, {0, 1, 2, 3}, {0}});
BENCHMARK(BM_fused_pass)->Name("BM_fused_pass_builds")->ArgsProduct({{2, 3, 4, 5}, {1}, {1, 2, 3}});
BENCHMARK(BM_gate_pass)->DenseRange(0, 5);
