// Portable build of the frame kernels and the run-time choice of a kernel set.
#include "frames/frame_kernels.h"

namespace frame_portable {
#include "frames/frame_kernel_loops.h"
}  // namespace frame_portable

const FrameKernels portable_frame_kernels = KX_FRAME_KERNELS(Veltrane::SimdLevel::portable, frame_portable);

const FrameKernels* frame_kernels_for(Veltrane::SimdLevel level) {
  if (level == Veltrane::SimdLevel::portable) return &portable_frame_kernels;
  if (level == Veltrane::SimdLevel::avx2 && Veltrane::cpu_runs(level)) return &avx2_frame_kernels;
  return nullptr;
}

const FrameKernels& best_frame_kernels() {
  static const FrameKernels* const best =
      Veltrane::cpu_runs(Veltrane::SimdLevel::avx2) ? &avx2_frame_kernels : &portable_frame_kernels;
  return *best;
}
