/*
 * Times row products, gates applied one at a time, queued batches, measurements and the table's
 * change of form, using Google Benchmark. The first benchmark argument is the number of qubits,
 * and the random seeds do not vary between runs, so the work is repeatable. Where dense rows
 * matter, scramble prepares the state first; the batch and turning benchmarks start from the
 * initial tableau. Rates are reported as items, except for the turning benchmark, which reports
 * bytes.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "stabilizer/stabilizer.h"

namespace {

// A tableau after random layers, so that rows are dense and measurements random.
void scramble(StabilizerState& st, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const uint64_t n = st.num_qubits;
  CliffordBatch batch;
  for (int layer = 0; layer < 4; ++layer) {
    for (uint64_t q = 0; q < n; ++q) {
      batch.h(q);
      if (rng() & 1) batch.s(q);
    }
    // The pairs shift by one qubit per layer, and the modulo closes the ring: with n = 4, layer 0
    // couples 0-1 and 2-3, layer 1 couples 1-2 and 3-0.
    for (uint64_t q = 0; q + 1 < n; q += 2) batch.cnot((q + layer) % n, (q + 1 + layer) % n);
  }
  st.apply(batch);
}

void BM_row_multiply(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  Stabilizer a(n), b(n);
  std::mt19937_64 rng(1);
  for (auto& w : a.x.words) w = rng();
  for (auto& w : a.z.words) w = rng();
  for (auto& w : b.x.words) w = rng();
  for (auto& w : b.z.words) w = rng();
  for (auto _ : state) {
    a.multiply(b);
    benchmark::DoNotOptimize(a.phase);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_row_multiply)->Arg(1000)->Arg(10000);

void BM_gate(benchmark::State& state, int kind) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  StabilizerState st(n);
  scramble(st, 2);
  uint64_t q = 0;
  for (auto _ : state) {
    // The two qubits of a CNOT must differ, so a collision moves b to the next qubit: n = 5, q = 4
    // gives 29 % 5 = 4 = a, hence b = 0.
    const uint64_t a = q % n, b = (q * 7 + 1) % n == a ? (a + 1) % n : (q * 7 + 1) % n;
    if (kind == 0) st.h(a);
    if (kind == 1) st.cnot(a, b);
    ++q;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_gate, h, 0)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(BM_gate, cnot, 1)->Arg(1000)->Arg(10000);

// One queued layer of H and S on every qubit and CNOTs on neighbours, per iteration.
void BM_batched_layer(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  StabilizerState st(n);
  CliffordBatch batch;
  for (uint64_t q = 0; q < n; ++q) batch.h(q);
  for (uint64_t q = 0; q < n; ++q) batch.s(q);
  for (uint64_t q = 0; q + 1 < n; q += 2) batch.cnot(q, q + 1);
  for (auto _ : state) st.apply(batch);
  // For n = 1000 this counts 2000 one-qubit gates and 500 CNOTs; the queue is built before the
  // loop, so filling it is not timed.
  state.SetItemsProcessed(state.iterations() * (2 * n + n / 2));  // gates
}
BENCHMARK(BM_batched_layer)->Arg(1000)->Arg(10000);

// Queued CNOTs between random qubits, which never merge, per iteration.
void BM_batched_random_cnots(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  StabilizerState st(n);
  std::mt19937_64 rng(4);
  CliffordBatch batch;
  for (uint64_t i = 0; i < 500; ++i) {
    // The offset runs from 1 to n - 1, so b never equals a; n must be at least 2.
    const uint64_t a = rng() % n, b = (a + 1 + rng() % (n - 1)) % n;
    batch.cnot(a, b);
  }
  for (auto _ : state) st.apply(batch);
  state.SetItemsProcessed(state.iterations() * batch.size());
}
BENCHMARK(BM_batched_random_cnots)->Arg(1000)->Arg(10000);

void BM_random_measurement(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  StabilizerState st(n);
  st.engine.seed(3);
  uint64_t q = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Once every qubit has been read, further reads would be deterministic, so each round starts
    // from a new scramble outside the timing.
    if (q % n == 0) scramble(st, q);
    state.ResumeTiming();
    benchmark::DoNotOptimize(st.measure_qubit<Clifford::Z>(q % n));
    ++q;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_random_measurement)->Arg(1000);

// The table turned into rows and back, per iteration (what a run of measurements may pay).
void BM_turn_table(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  StabilizerState st(n);
  // Forcing rows skips the cost estimate, so the turn happens in every iteration.
  st.measure_layout = StabilizerState::MeasureLayout::rows;
  for (auto _ : state) {
    st.deterministic_z_outcome(0);  // turns into rows
    st.pz(0);                       // and back into columns
  }
  state.SetBytesProcessed(state.iterations() * 2 * 64 * st.column_words * st.column_words * 8);
}
BENCHMARK(BM_turn_table)->Arg(1000)->Arg(10000);

// Reads of every qubit after scrambling, per iteration, with each placement of measurements.
void BM_read_all(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const auto layout = static_cast<StabilizerState::MeasureLayout>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    StabilizerState st(n);
    st.engine.seed(5);
    st.measure_layout = layout;
    scramble(st, 6);
    state.ResumeTiming();
    for (uint64_t q = 0; q < n; ++q) benchmark::DoNotOptimize(st.measure_qubit<Clifford::Z>(q));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_read_all)->ArgsProduct({{1000, 4000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace
