#include <stdexcept>

#include "filters/op_filter.h"
// Each back end adds its header here.

namespace Veltrane {

OpFilter* OpFilter::AllocateNew(QPU*, const std::string& type_name, uint64_t, uint64_t) {
  // Each back end adds one branch here, in the order "StreamQPU", "StreamSparseQPU",
  // "StreamBitQPU", "StreamCliffordQPU", "StreamConnect".
  throw std::runtime_error("Error: Unknown Filter type: " + type_name);
}

}  // namespace Veltrane
