// Portable build of the column kernels (plain 64-bit words; the compiler may use the baseline
// vector registers) and the run-time choice of a kernel set.
#include "stabilizer/tableau_kernels.h"

namespace tableau_portable {
#include "stabilizer/tableau_kernel_loops.h"
}  // namespace tableau_portable

const TableauKernels portable_tableau_kernels = KX_TABLEAU_KERNELS(TableauSimd::portable, tableau_portable);

namespace {
bool runs_avx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}
}  // namespace

const TableauKernels* tableau_kernels_for(TableauSimd level) {
  if (level == TableauSimd::portable) return &portable_tableau_kernels;
  if (level == TableauSimd::avx2 && runs_avx2()) return &avx2_tableau_kernels;
  return nullptr;
}

const TableauKernels& best_tableau_kernels() {
  static const TableauKernels* const best = runs_avx2() ? &avx2_tableau_kernels : &portable_tableau_kernels;
  return *best;
}
