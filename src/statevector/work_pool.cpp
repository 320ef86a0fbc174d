#include "statevector/work_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "util/cpu_relax.h"

namespace Veltrane {

namespace {

// How long a waiting thread spins before it sleeps: long enough to catch the next gate run of a
// stream, short enough not to hold a CPU that another process could use.
constexpr auto kSpinTime = std::chrono::microseconds(30);
// The job word: generation in the high bits, the number of engaged pool threads in the low ones.
constexpr unsigned kEngagedBits = 16;
constexpr uint64_t kEngagedMask = (uint64_t(1) << kEngagedBits) - 1;
constexpr unsigned kMaxHelpers = 1024;
// Tickets and limits: a generation tag above the item index.
constexpr unsigned kIndexBits = 40;
constexpr uint64_t kIndexMask = (uint64_t(1) << kIndexBits) - 1;
constexpr uint64_t kGenerationMask = (uint64_t(1) << (64 - kIndexBits)) - 1;

}  // namespace

WorkPool& WorkPool::shared() {
  // Never destroyed: its threads may still be asleep when the process exits.
  static WorkPool* pool = new WorkPool();
  return *pool;
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

unsigned WorkPool::cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned h = std::thread::hardware_concurrency();
  return h == 0 ? 1 : h;
}

void WorkPool::ensure_threads(unsigned helpers) {
  while (threads_.size() < helpers) {
    const unsigned id = static_cast<unsigned>(threads_.size());
    // The thread may start after the next job is published: it begins from the generation
    // before it, so that it never takes that job for one it has seen.
    const uint64_t seen = job_.load(std::memory_order_relaxed) >> kEngagedBits;
    threads_.emplace_back(&WorkPool::worker_loop, this, id, seen);
  }
}

void WorkPool::work_on_items() {
  for (;;) {
    // The ticket and the limit carry the job's generation, so a thread that arrives late never
    // takes an item of a job that is over for one of the job after it, or the other way round.
    const uint64_t ticket = next_.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t limit = limit_.load(std::memory_order_acquire);
    if ((ticket >> kIndexBits) != (limit >> kIndexBits) || (ticket & kIndexMask) >= (limit & kIndexMask)) return;
    // An item of a running job is claimed: the job cannot end, nor its fields change, before it
    // is done.
    fn_(context_, ticket & kIndexMask);
    if (completed_.fetch_add(1, std::memory_order_acq_rel) + 1 == (limit & kIndexMask)) {
      std::lock_guard<std::mutex> guard(mutex_);
      done_.notify_one();
    }
  }
}

void WorkPool::run(uint64_t count, unsigned threads, void (*fn)(void*, uint64_t), void* context) {
  if (count == 0) return;
  if (count > kIndexMask) {
    for (uint64_t i = 0; i < count; ++i) fn(context, i);
    return;
  }
  uint64_t want = std::min<uint64_t>(threads, count);
  want = std::min<uint64_t>(want, cpu_count());
  want = std::min<uint64_t>(want, kMaxHelpers + 1);
  if (want <= 1 || !run_mutex_.try_lock()) {
    for (uint64_t i = 0; i < count; ++i) fn(context, i);
    return;
  }
  std::lock_guard<std::mutex> hold(run_mutex_, std::adopt_lock);
  unsigned helpers = static_cast<unsigned>(want - 1);
  if (!thread_limit_reached_) {
    try {
      ensure_threads(helpers);
    } catch (...) {
      // No more threads to be had: the pool keeps those it has.
      thread_limit_reached_ = true;
    }
  }
  helpers = std::min<unsigned>(helpers, static_cast<unsigned>(threads_.size()));
  if (helpers == 0) {
    for (uint64_t i = 0; i < count; ++i) fn(context, i);
    return;
  }
  fn_ = fn;
  context_ = context;
  const uint64_t generation = (job_.load(std::memory_order_relaxed) >> kEngagedBits) + 1;
  const uint64_t tag = (generation & kGenerationMask) << kIndexBits;
  completed_.store(0, std::memory_order_relaxed);
  limit_.store(tag | count, std::memory_order_release);
  next_.store(tag, std::memory_order_release);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    job_.store((generation << kEngagedBits) | helpers, std::memory_order_release);
  }
  wake_.notify_all();
  work_on_items();
  // The job is over when every item is done; a pool thread that has not come round yet finds no
  // item left and goes back to waiting.
  auto finished = [this, count] { return completed_.load(std::memory_order_acquire) == count; };
  if (!spin_until(finished, kSpinTime)) {
    std::unique_lock<std::mutex> guard(mutex_);
    done_.wait(guard, finished);
  }
}

void WorkPool::worker_loop(unsigned id, uint64_t seen) {
  for (;;) {
    uint64_t word = 0;
    auto published = [&] {
      word = job_.load(std::memory_order_acquire);
      return (word >> kEngagedBits) != seen;
    };
    if (!spin_until(published, kSpinTime)) {
      std::unique_lock<std::mutex> guard(mutex_);
      wake_.wait(guard, [&] { return quit_ || published(); });
      if (quit_) return;
    }
    seen = word >> kEngagedBits;
    if (id < (word & kEngagedMask)) work_on_items();
  }
}

}  // namespace Veltrane
