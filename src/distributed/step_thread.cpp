/*
 * Runs a pipeline's steps on one worker thread, coordinated through atomic counters. Opening
 * publishes the step function and a new generation; releasing raises the bound the worker may
 * reach, and the worker reports each finished step and finally the finished generation, which
 * closing waits for. The thread starts at the first open and is reused until destruction. The
 * caller's methods belong on one thread, as they read the open flag without the mutex.
 */
#include "distributed/step_thread.h"

#include <chrono>
#include <system_error>

#include "util/cpu_relax.h"

namespace Veltrane {

namespace {

// Steps last a fraction of a millisecond: a waiter spins about that long before it sleeps.
constexpr auto kSpinTime = std::chrono::microseconds(200);

}  // namespace

StepThread::~StepThread() {
  close();
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
}

template <class Done>
void StepThread::wait_until(const Done& done) {
  if (spin_until(done, kSpinTime)) return;
  std::unique_lock<std::mutex> guard(mutex_);
  changed_.wait(guard, [&] { return quit_ || done(); });
}

// The counters are stored outside the mutex. Passing through it ensures a waiter that saw the old
// value is already asleep when notified; otherwise the wake-up could be lost.
void StepThread::notify() {
  { std::lock_guard<std::mutex> guard(mutex_); }
  changed_.notify_all();
}

bool StepThread::open(uint64_t count, void (*step)(void*, uint64_t), void* context) {
  close();
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&StepThread::loop, this);
    } catch (const std::system_error&) {
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    step_ = step;
    context_ = context;
    count_ = count;
    released_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    limit_.store(count, std::memory_order_relaxed);
    open_ = true;
    generation_.fetch_add(1, std::memory_order_release);
  }
  changed_.notify_all();
  return true;
}

// count is a running total, not an increment: release(1) then release(3) frees steps 1 and 2.
void StepThread::release(uint64_t count) {
  released_.store(count, std::memory_order_release);
  notify();
}

void StepThread::wait_done(uint64_t count) {
  wait_until([&] { return done_.load(std::memory_order_acquire) >= count; });
}

void StepThread::close() {
  if (!open_) return;
  const uint64_t released = released_.load(std::memory_order_relaxed);
  if (released < count_) {
    // With 10 steps and 4 released, the limit drops to 4, so the worker stops at i = 4 instead of
    // waiting forever.
    limit_.store(released, std::memory_order_release);
    notify();
  }
  const uint64_t generation = generation_.load(std::memory_order_relaxed);
  wait_until([&] { return finished_generation_.load(std::memory_order_acquire) == generation; });
  open_ = false;
}

void StepThread::loop() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(mutex_);
      changed_.wait(guard, [&] { return quit_ || generation_.load(std::memory_order_acquire) != seen; });
      if (quit_) return;
      seen = generation_.load(std::memory_order_acquire);
    }
    for (uint64_t i = 0;; ++i) {
      // Step i runs once released, unless the pipeline was closed before it.
      wait_until([&] {
        return released_.load(std::memory_order_acquire) > i || limit_.load(std::memory_order_acquire) <= i;
      });
      if (i >= limit_.load(std::memory_order_acquire)) break;
      step_(context_, i);
      done_.store(i + 1, std::memory_order_release);
      notify();
    }
    // Stored after the last step returns, so once close returns the worker no longer uses the
    // context.
    finished_generation_.store(seen, std::memory_order_release);
    notify();
  }
}

}  // namespace Veltrane
