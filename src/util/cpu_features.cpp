/*
 * Asks the processor through compiler builtins which instruction sets it has. On other targets or
 * compilers the cases for them drop out, and the default answers false for every level but
 * portable.
 */
#include "util/cpu_features.h"

namespace Veltrane {

bool cpu_runs(SimdLevel level) {
  switch (level) {
    case SimdLevel::portable:
      return true;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    case SimdLevel::sse2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("sse2");
    case SimdLevel::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    case SimdLevel::avx512:
      __builtin_cpu_init();
      // The recursive call brings in the AVX2 and popcnt checks as well.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && cpu_runs(SimdLevel::avx2);
#endif
    default:
      return false;
  }
}

SimdLevel best_simd_level() {
  // Worked out on the first call and kept, so later calls skip the probing.
  static const SimdLevel best = cpu_runs(SimdLevel::avx2)   ? SimdLevel::avx2
                                : cpu_runs(SimdLevel::sse2) ? SimdLevel::sse2
                                                            : SimdLevel::portable;
  return best;
}

}  // namespace Veltrane
