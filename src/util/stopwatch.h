#pragma once

namespace Veltrane {
// Wall-clock stopwatch shared by the whole process.
void tic();
// Seconds since the last tic() (since the clock's epoch when tic() was never called).
double toc();
}  // namespace Veltrane
