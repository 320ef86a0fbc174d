#pragma once
#include <complex>

namespace Veltrane {
// One amplitude: two IEEE-754 doubles, real part first (16 bytes).
using Complex = std::complex<double>;
static_assert(sizeof(Complex) == 16, "amplitudes are exchanged with the host as 16-byte pairs");
}  // namespace Veltrane
