#pragma once
#include <cstdint>

namespace Veltrane {

// The machine's physical memory (UINT64_MAX when the system does not say).
uint64_t physical_memory_bytes();

// What the system reports as available to a new allocation (page cache included), or the
// physical memory when that report is missing.
uint64_t available_memory_bytes();

// Whether an allocation of this size is safe to make: small ones always are; a large one must fit
// in the available memory, so that growing the state ends in an error, not in the process being
// killed by the system.
bool memory_can_hold(uint64_t bytes);

}  // namespace Veltrane
