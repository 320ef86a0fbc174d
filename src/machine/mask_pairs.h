#pragma once
#include <cstdint>
#include <vector>

#include "machine/qpu_base.h"

namespace Veltrane {

// The work lists of one record for the filters that name qubits by (mask, qubit offset) pairs:
// flat lists, mask first, holding the record's own pair (when its mask is not 0) and then the
// machine's pending extension pairs. The negated list has one pair per condition pair, with the
// same offset.
//
// `build_work_lists` leaves the extensions pending (the caller clears them once the record has
// succeeded); `gather` consumes them.
void build_work_lists(const QPU_Base& machine, uint64_t target_mask, uint64_t target_offset,
                      uint64_t condition_mask, uint64_t negated_mask, uint64_t condition_offset,
                      std::vector<uint64_t>& target_list, std::vector<uint64_t>& condition_list,
                      std::vector<uint64_t>& negated_list);
void gather(QPU_Base& machine, uint64_t target_mask, uint64_t target_offset, uint64_t condition_mask,
            uint64_t negated_mask, uint64_t condition_offset, std::vector<uint64_t>& target_list,
            std::vector<uint64_t>& condition_list, std::vector<uint64_t>& negated_list);

}  // namespace Veltrane
