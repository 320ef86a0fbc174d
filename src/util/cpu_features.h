#pragma once
// The instruction sets that the kernel tables (state-vector blocks, stabilizer tableau) are built
// for, and which of them this processor runs. Each table is chosen from these at run time; every
// build of a table gives the same bits.

namespace Veltrane {

// In increasing order: code of a level may use the instructions of the levels below it.
enum class SimdLevel : int { portable = 0, sse2 = 1, avx2 = 2, avx512 = 3 };

// Whether this processor runs code built for the level (avx2 includes the population count,
// avx512 the foundation and the doubleword/quadword instructions).
bool cpu_runs(SimdLevel level);
// The best level up to AVX2 that this processor runs: the levels every kernel table is built for
// (AVX-512 builds exist for a few kernels only, which ask for it by name).
SimdLevel best_simd_level();

}  // namespace Veltrane
