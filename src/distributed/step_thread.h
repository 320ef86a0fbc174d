#pragma once
// A thread of its own that carries out the numbered steps of a pipeline in order, each once the
// caller has released it, while the caller goes on with other work (the MPI transfers, which stay
// on the caller's thread). A step may spread itself over the work pool.
//
// Waiting spins for a short while, then sleeps; between pipelines the thread sleeps.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Veltrane {

class StepThread {
 public:
  StepThread() = default;
  ~StepThread();
  StepThread(const StepThread&) = delete;
  StepThread& operator=(const StepThread&) = delete;

  // Opens a pipeline of `count` steps, step(context, i) for i in order. False (and nothing
  // opened) when the thread cannot be started: the caller then runs the steps itself.
  // step must not throw.
  bool open(uint64_t count, void (*step)(void*, uint64_t), void* context);
  // Steps below `count` may run.
  void release(uint64_t count);
  // Returns once the steps below `count` have run.
  void wait_done(uint64_t count);
  // Ends the pipeline after the steps released so far (all of them, normally); returns when they
  // have run. Safe to call when no pipeline is open.
  void close();

 private:
  void loop();
  template <class Done>
  void wait_until(const Done& done);
  void notify();

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;
  bool open_ = false;
  uint64_t count_ = 0;
  void (*step_)(void*, uint64_t) = nullptr;
  void* context_ = nullptr;
  std::atomic<uint64_t> generation_{0};  // one more per pipeline
  std::atomic<uint64_t> released_{0};
  std::atomic<uint64_t> limit_{0};  // the steps the thread will run (count, or fewer when closed early)
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> finished_generation_{0};
};

}  // namespace Veltrane
