#pragma once
// Spin-waiting: one pause of a spin loop (it tells the core that the thread is waiting, and yields
// where there is no such instruction), and a bounded spin before a waiter goes to sleep.
#include <chrono>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Veltrane {

inline void cpu_relax() {
#if defined(__x86_64__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until done() or `spin` has passed; returns done(). The clock is read every 64 pauses.
template <class Done>
bool spin_until(const Done& done, std::chrono::microseconds spin) {
  if (done()) return true;
  const auto end = std::chrono::steady_clock::now() + spin;
  for (unsigned i = 1;; ++i) {
    cpu_relax();
    if (done()) return true;
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= end) return false;
  }
}

}  // namespace Veltrane
