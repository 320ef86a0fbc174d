#include "stream/qpu_op.h"

#include <cmath>

namespace Veltrane {

namespace {
// Signed truncation as the processor does it: out-of-range and NaN give the "indefinite" value.
uint64_t truncate_signed(double v) {
  if (!(v > -9223372036854775808.0 - 1.0 && v < 9223372036854775808.0)) return 1ull << 63;
  return static_cast<uint64_t>(static_cast<int64_t>(v));
}
}  // namespace

uint64_t scope_id_from_angle(double angle) {
  constexpr double two_63 = 9223372036854775808.0;
  if (angle < two_63) return truncate_signed(angle);
  return truncate_signed(angle - two_63) ^ (1ull << 63);
}

}  // namespace Veltrane
