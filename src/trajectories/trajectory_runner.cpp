#include "trajectories/trajectory_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sparse/op_filter_sparse.h"
#include "statevector/op_filter_qpusim.h"
#include "util/interrupt.h"
#include "util/random.h"

namespace Veltrane {
namespace trajectories {

namespace {

uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A shot's working filter goes back to the common start: amplitudes (or terms), read flags, the
// pending jump label and the open scopes. The register keeps its allocation.
void restore(OpFilter_QPUSim& work, OpFilter_QPUSim& start) { work.copy_run_from(start); }

void restore(OpFilter_SparseSVSim& work, OpFilter_SparseSVSim& start) {
  work.qpu->copy_classical_from(*start.qpu);
  work.state = start.state;
  work.skip_label = start.skip_label;
  work.op_stack = start.op_stack;
}

// What every worker shares: the next chunk to take, whether to stop, the first failure.
struct Shared {
  std::atomic<uint64_t> next_chunk{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable done;
  unsigned running = 0;
  std::exception_ptr failure;
};

template <class Filter>
void work_chunks(Filter& start, Filter& work, const TrajectoryRun& run, Shared& shared) {
  const uint64_t chunks = (run.shots + kShotsPerChunk - 1) / kShotsPerChunk;
  const uint64_t first_chunk = run.first_shot / kShotsPerChunk;
  ThreadRandomStream stream(0);
  while (!shared.stop.load(std::memory_order_relaxed)) {
    const uint64_t chunk = shared.next_chunk.fetch_add(1);
    if (chunk >= chunks) break;
    stream.reseed(chunk_seed(run.master_seed, first_chunk + chunk));
    const uint64_t end = std::min(run.shots, (chunk + 1) * kShotsPerChunk);
    for (uint64_t shot = chunk * kShotsPerChunk; shot < end; ++shot) {
      if (shared.stop.load(std::memory_order_relaxed)) return;
      restore(work, start);
      work.put_instructions(run.ops, run.num_ops);
      uint8_t* row = run.out.bits + shot * run.out.columns;
      for (uint64_t c = 0; c < run.out.columns; ++c)
        row[c] = static_cast<uint8_t>(work.qpu->get_read_flag(run.out.first_flag + static_cast<int64_t>(c)));
    }
  }
}

template <class Filter>
void run_with(Filter& start, const TrajectoryRun& run, const std::function<bool()>& should_stop, unsigned poll_ms) {
  const uint64_t chunks = (run.shots + kShotsPerChunk - 1) / kShotsPerChunk;
  const unsigned threads = static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(run.threads, chunks)));
  // One worker reads the caller's filter itself; several get a start of their own each, since
  // copying from a register also settles its queued work (it is not read-only).
  std::vector<std::unique_ptr<Filter>> starts, works;
  for (unsigned t = 0; t < threads; ++t) {
    if (threads > 1) starts.push_back(start.clone());
    works.push_back(start.clone());
  }
  Shared shared;
  shared.running = threads;
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    Filter& own_start = threads > 1 ? *starts[t] : start;
    Filter& work = *works[t];
    pool.emplace_back([&shared, &run, &own_start, &work] {
      try {
        work_chunks(own_start, work, run, shared);
      } catch (...) {
        std::lock_guard<std::mutex> guard(shared.lock);
        if (!shared.failure) shared.failure = std::current_exception();
        shared.stop = true;
      }
      std::lock_guard<std::mutex> guard(shared.lock);
      if (--shared.running == 0) shared.done.notify_all();
    });
  }
  bool interrupted = false;
  {
    std::unique_lock<std::mutex> guard(shared.lock);
    while (shared.running != 0) {
      if (shared.done.wait_for(guard, std::chrono::milliseconds(poll_ms), [&] { return shared.running == 0; })) break;
      guard.unlock();
      if (!interrupted && should_stop()) {
        interrupted = true;
        shared.stop = true;
      }
      guard.lock();
    }
  }
  for (auto& thread : pool) thread.join();
  if (interrupted) throw Interrupted{};
  if (shared.failure) std::rethrow_exception(shared.failure);
}

}  // namespace

uint64_t chunk_seed(uint64_t master, uint64_t chunk) { return mix64(mix64(master) + chunk); }

void run_trajectories(OpFilter& start, const TrajectoryRun& run, const std::function<bool()>& should_stop,
                      unsigned poll_ms) {
  if (run.first_shot % kShotsPerChunk != 0)
    throw std::runtime_error("Error: run_trajectories() first_shot must be a multiple of " +
                             std::to_string(kShotsPerChunk) + ".");
  if (run.shots == 0) return;
  if (auto* dense = dynamic_cast<OpFilter_QPUSim*>(&start)) {
    run_with(*dense, run, should_stop, poll_ms);
  } else if (auto* sparse = dynamic_cast<OpFilter_SparseSVSim*>(&start)) {
    run_with(*sparse, run, should_stop, poll_ms);
  } else {
    throw std::runtime_error("Error: run_trajectories() needs a StreamQPU or StreamSparseQPU filter.");
  }
}

}  // namespace trajectories
}  // namespace Veltrane
