// Memory-bandwidth figures of the block kernels on a 2^24-amplitude (256 MiB) block. Bytes are
// counted as read plus written, the same way for the kernels and for the memcpy they are
// compared with, so the two bytes/s figures divide directly.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "statevector/core_block.h"
#include "statevector/core_block_kernels.h"
#include "statevector/core_block_store.h"

using Veltrane::Complex;
using Veltrane::CoreBlock;
using Veltrane::CoreBlockStore;
using Veltrane::SimdLevel;

namespace {

constexpr uint64_t kQubits = 24;
constexpr uint64_t kTerms = uint64_t(1) << kQubits;
constexpr int64_t kBytesPerPass = int64_t(2 * kTerms * sizeof(Complex));  // read + write

// One 24-qubit register, split into 2^(24 - block_qubits) blocks.
struct Register {
  std::unique_ptr<CoreBlockStore> store;
  std::vector<std::unique_ptr<CoreBlock>> blocks;
  Register(uint64_t block_qubits, bool threaded) {
    const uint64_t num = kTerms >> block_qubits;
    store.reset(new CoreBlockStore(block_qubits, num, nullptr, false));
    for (uint64_t k = 0; k < num; ++k) {
      blocks.emplace_back(new CoreBlock(k, block_qubits, store.get(), threaded, false));
    }
    // Touch every page with a nonzero state so that the zero-pair shortcuts never apply.
    for (auto& b : blocks) b->set_random();
    finish();
  }
  ~Register() { blocks.clear(); }
  void finish() {
    for (auto& b : blocks) b->finish();
  }
};

void hadamard_in_block(benchmark::State& state, SimdLevel level) {
  const SimdLevel saved = Veltrane::active_block_kernels().level;
  if (!Veltrane::set_active_simd_level(level)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  Register reg(kQubits, false);
  const uint64_t target = uint64_t(1) << state.range(0);
  for (auto _ : state) {
    reg.blocks[0]->op_hadamard(target, 0, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerPass);
  Veltrane::set_active_simd_level(saved);
}

void BM_Hadamard_Portable(benchmark::State& s) { hadamard_in_block(s, SimdLevel::portable); }
void BM_Hadamard_SSE2(benchmark::State& s) { hadamard_in_block(s, SimdLevel::sse2); }
void BM_Hadamard_AVX2(benchmark::State& s) { hadamard_in_block(s, SimdLevel::avx2); }
BENCHMARK(BM_Hadamard_Portable)->Arg(0)->Arg(1)->Arg(5)->Arg(12)->Arg(23)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hadamard_SSE2)->Arg(0)->Arg(1)->Arg(5)->Arg(12)->Arg(23)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hadamard_AVX2)->DenseRange(0, 10)->Arg(12)->Arg(16)->Arg(20)->Arg(23)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  Register reg(kQubits, false);
  std::vector<Complex> dst(kTerms);
  for (auto _ : state) {
    std::memcpy(static_cast<void*>(dst.data()), reg.store->data, kTerms * sizeof(Complex));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerPass);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_Complex2x2(benchmark::State& state) {
  Register reg(kQubits, false);
  const Complex m[4] = {Complex(0.6, 0.1), Complex(0, -0.79), Complex(0.79, 0), Complex(0.1, 0.6)};
  const uint64_t target = uint64_t(1) << state.range(0);
  for (auto _ : state) {
    reg.blocks[0]->op_complex2x2(target, 0, m, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerPass);
}
BENCHMARK(BM_Complex2x2)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond);

// A controlled NOT whose control lies below its target: runs of one pair share a condition test
// when the control is qubit 0. Arguments: target qubit, control qubit.
void BM_CnotControlBelowTarget(benchmark::State& state) {
  Register reg(kQubits, false);
  const uint64_t target = uint64_t(1) << state.range(0), cond = uint64_t(1) << state.range(1);
  for (auto _ : state) {
    reg.blocks[0]->op_cnot(target, cond, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerPass);
}
BENCHMARK(BM_CnotControlBelowTarget)
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({4, 3})
    ->Args({1, 0})
    ->Args({12, 0})
    ->Unit(benchmark::kMillisecond);

// Kernels with a condition or a mask bit on qubit 0, where every run is a single amplitude or
// pair, on one 2^14-amplitude block that stays in cache so the loop overhead shows. Arguments:
// kernel (0 controlled NOT, 1 controlled Hadamard, 2 phase), target qubit, control qubit.
void BM_LowControlInCache(benchmark::State& state) {
  constexpr uint64_t kSmall = 14;
  CoreBlockStore store(kSmall, 1, nullptr, false);
  CoreBlock blk(0, kSmall, &store, false, false);
  blk.set_random();
  const uint64_t target = uint64_t(1) << state.range(1), cond = uint64_t(1) << state.range(2);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: blk.op_cnot(target, cond, 0); break;
      case 1: blk.op_hadamard(target, cond, 0); break;
      default: blk.op_phase(target | cond, 0.6, 0.8, 0); break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(uint64_t(1) << kSmall));
}
BENCHMARK(BM_LowControlInCache)
    ->Args({0, 4, 0})
    ->Args({0, 0, 4})
    ->Args({1, 4, 0})
    ->Args({2, 3, 0})
    ->Args({2, 0, 0})
    ->Args({2, 3, 3})
    ->Unit(benchmark::kMicrosecond);

void BM_ProbabilitySum(benchmark::State& state) {
  Register reg(kQubits, false);
  double out = 0;
  for (auto _ : state) {
    reg.blocks[0]->peek_read_probability(&out, 0, 0, 0);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kTerms * sizeof(Complex)));  // read only
}
BENCHMARK(BM_ProbabilitySum)->Unit(benchmark::kMillisecond);

// The same in-block Hadamard with the register split into 2^k blocks, one worker each.
void BM_Hadamard_Threaded(benchmark::State& state) {
  const uint64_t split = static_cast<uint64_t>(state.range(0));
  Register reg(kQubits - split, true);
  for (auto _ : state) {
    for (auto& b : reg.blocks) b->op_hadamard(2, 0, 0);
    reg.finish();
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerPass);
}
BENCHMARK(BM_Hadamard_Threaded)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// Pauli rotation X3 Y5 Z1 Z7 (signs vary with position, so they must not cost a branch each).
void BM_PauliRotation(benchmark::State& state) {
  Register reg(kQubits, false);
  const uint64_t x = (1u << 3) | (1u << 5), z = (1u << 5) | (1u << 1) | (1u << 7);
  for (auto _ : state) {
    reg.blocks[0]->op_ppr(x, z, 0, 0.3, 0.9539392014169456, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerPass);
}
BENCHMARK(BM_PauliRotation)->Unit(benchmark::kMillisecond);

void BM_PauliProbability(benchmark::State& state) {
  Register reg(kQubits, false);
  const uint64_t x = (1u << 3) | (1u << 5), z = (1u << 5) | (1u << 1) | (1u << 7);
  double out = 0;
  for (auto _ : state) {
    reg.blocks[0]->op_pps(x, z, &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kTerms * sizeof(Complex)));  // read only
}
BENCHMARK(BM_PauliProbability)->Unit(benchmark::kMillisecond);

}  // namespace
