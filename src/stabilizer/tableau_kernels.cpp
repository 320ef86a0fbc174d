// Portable build of the column kernels (plain 64-bit words; the compiler may use the baseline
// vector registers) and the run-time choice of a kernel set.
#include "stabilizer/tableau_kernels.h"

namespace tableau_portable {
#include "stabilizer/tableau_kernel_loops.h"
}  // namespace tableau_portable

const TableauKernels portable_tableau_kernels = KX_TABLEAU_KERNELS(Veltrane::SimdLevel::portable, tableau_portable);

const TableauKernels* tableau_kernels_for(Veltrane::SimdLevel level) {
  if (level == Veltrane::SimdLevel::portable) return &portable_tableau_kernels;
  if (level == Veltrane::SimdLevel::avx2 && Veltrane::cpu_runs(level)) return &avx2_tableau_kernels;
  return nullptr;
}

const TableauKernels& best_tableau_kernels() {
  static const TableauKernels* const best = Veltrane::cpu_runs(Veltrane::SimdLevel::avx2) ? &avx2_tableau_kernels
                                                                                         : &portable_tableau_kernels;
  return *best;
}
