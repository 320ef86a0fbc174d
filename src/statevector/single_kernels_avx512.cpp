// AVX-512 build of the single-precision kernels.
#include "statevector/single_kernels.h"

namespace Veltrane {
const SingleKernels* avx512_single_kernels() { return nullptr; }
}  // namespace Veltrane
