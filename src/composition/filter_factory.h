#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "filters/op_filter.h"

namespace Veltrane {

class QPU;

// Creates a filter by type name ("StreamQPU", "StreamSparseQPU", "StreamBitQPU",
// "StreamCliffordQPU", "StreamConnect"; compared exactly); any other name throws "Error: Unknown
// Filter type: " followed by the name. The machine pointer and the two numbers are not used.
std::unique_ptr<OpFilter> AllocateNew(QPU* machine, const std::string& type_name, uint64_t a, uint64_t b);

}  // namespace Veltrane
