// AVX2 build of the column kernels: the same loops compiled for 256-bit registers (four words
// per operation) and the population-count instruction. Chosen at run time only on processors that
// have both.
#include "stabilizer/tableau_kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

namespace tableau_avx2 {
#include "stabilizer/tableau_kernel_loops.h"
}  // namespace tableau_avx2

#pragma GCC pop_options

const TableauKernels avx2_tableau_kernels = KX_TABLEAU_KERNELS(Veltrane::SimdLevel::avx2, tableau_avx2);
#else
// Never chosen where the instruction set is missing; the portable loops stand in.
const TableauKernels avx2_tableau_kernels = portable_tableau_kernels;
#endif
