#include "statevector/core_register.h"

namespace Veltrane {

QPU::QPU(uint64_t v, OpFilter* filter_owner) : value(v) { owner = filter_owner; }

QPU::~QPU() = default;

uint64_t QPU::fetch_read_result(int64_t first, uint64_t count) {
  if (count > 64) count = 64;
  uint64_t result = 0;
  for (uint64_t i = 0; i < count; ++i)
    result |= static_cast<uint64_t>(get_read_flag(static_cast<int64_t>(static_cast<uint64_t>(first) + i))) << i;
  return result;
}

void QPU::flag_nand(int64_t a, int64_t b, int64_t condition, int64_t destination) {
  if (destination == 0 || !condition_holds(condition)) return;
  set_read_flag(destination, (get_read_flag(a) & get_read_flag(b)) ^ 1);
}

}  // namespace Veltrane
