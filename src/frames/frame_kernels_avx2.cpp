// AVX2 build of the frame kernels: the same loops compiled for 256-bit registers. Chosen at run
// time only on processors that have them.
#include "frames/frame_kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#pragma GCC push_options
#pragma GCC target("avx2")

namespace frame_avx2 {
#include "frames/frame_kernel_loops.h"
}  // namespace frame_avx2

#pragma GCC pop_options

const FrameKernels avx2_frame_kernels = KX_FRAME_KERNELS(Veltrane::SimdLevel::avx2, frame_avx2);
#else
// Never chosen where the instruction set is missing; the portable loops stand in.
const FrameKernels avx2_frame_kernels = portable_frame_kernels;
#endif
