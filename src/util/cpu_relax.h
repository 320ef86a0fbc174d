#pragma once
// One pause of a spin-wait loop: tells the core that the thread is waiting (and yields where
// there is no such instruction).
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

}  // namespace Veltrane
