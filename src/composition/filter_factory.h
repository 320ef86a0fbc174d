#pragma once
#include <memory>
#include <string>

#include "filters/op_filter.h"

namespace Veltrane {

// Creates a filter by type name ("StreamQPU", "StreamSparseQPU", "StreamBitQPU",
// "StreamCliffordQPU", "StreamConnect"; compared exactly); any other name throws "Error: Unknown
// Filter type: " followed by the name.
std::unique_ptr<OpFilter> AllocateNew(const std::string& type_name);

}  // namespace Veltrane
