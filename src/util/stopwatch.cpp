/*
 * Keeps one start time for the process: tic() overwrites it, and toc() subtracts it from the
 * system clock's current reading.
 */
#include "util/stopwatch.h"

#include <chrono>
#include <cstdint>

namespace Veltrane {
namespace {
int64_t tic_time = 0;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void tic() { tic_time = now_ns(); }

double toc() { return static_cast<double>(now_ns() - tic_time) / 1000000000.0; }
}  // namespace Veltrane
