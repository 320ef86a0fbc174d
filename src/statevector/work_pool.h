#pragma once
// The threads that carry out the blocks' work. One pool serves every register of the process:
// however many blocks a geometry makes, at most as many threads as there are CPUs are busy, the
// calling thread among them.
//
// Waiting costs nothing: the caller works on the items itself, then waits on a completion count
// (a short spin, then a condition variable), and a pool thread between jobs spins briefly on a
// job generation before it sleeps. Every run returns only when every item has been carried out
// and every pool thread has left the job, so nothing of a job outlives the call.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Veltrane {

class WorkPool {
 public:
  // The process-wide pool (its threads start on first use).
  static WorkPool& shared();

  WorkPool() = default;
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Calls fn(context, i) for every i below count, on the calling thread and at most
  // threads - 1 pool threads (fewer when there are fewer items or CPUs); returns when all calls
  // have returned. While another thread is running a job, the items run on the calling thread.
  // fn must not throw.
  void run(uint64_t count, unsigned threads, void (*fn)(void*, uint64_t), void* context);

  // The CPUs this process may use (at least 1).
  static unsigned cpu_count();

 private:
  void worker_loop(unsigned id, uint64_t seen);
  void work_on_items();
  void ensure_threads(unsigned helpers);

  std::mutex run_mutex_;  // one job at a time
  std::mutex mutex_;      // guards sleeping and waking
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  bool quit_ = false;
  bool thread_limit_reached_ = false;  // a thread could not be started: no further attempts

  // The current job, published by a new generation in the job word together with the number of
  // pool threads that take part (threads 0 .. engaged - 1).
  std::atomic<uint64_t> job_{0};
  void (*fn_)(void*, uint64_t) = nullptr;
  void* context_ = nullptr;
  std::atomic<uint64_t> next_{0};       // generation tag | next item
  std::atomic<uint64_t> limit_{0};      // generation tag | item count
  std::atomic<uint64_t> completed_{0};  // items done
};

}  // namespace Veltrane
