/*
 * Flattens one record's masks and the machine's pending extension pairs into three flat lists.
 * build_work_lists only reads the machine, while gather runs it and then clears the extensions, so
 * the copy has to come before the clear.
 */
#include "machine/mask_pairs.h"

namespace Veltrane {

void build_work_lists(const QPU_Base& machine, uint64_t target_mask, uint64_t target_offset,
                      uint64_t condition_mask, uint64_t negated_mask, uint64_t condition_offset,
                      std::vector<uint64_t>& target_list, std::vector<uint64_t>& condition_list,
                      std::vector<uint64_t>& negated_list) {
  target_list.clear();
  condition_list.clear();
  negated_list.clear();
  if (target_mask != 0) {
    target_list.push_back(target_mask);
    target_list.push_back(target_offset);
  }
  // The condition mask alone decides for both lists. A negated mask of 0 still gets its pair, so
  // position i of the two lists carries the same offset, and a negated mask that comes with a
  // condition mask of 0 is dropped.
  if (condition_mask != 0) {
    condition_list.push_back(condition_mask);
    condition_list.push_back(condition_offset);
    negated_list.push_back(negated_mask);
    negated_list.push_back(condition_offset);
  }
  target_list.insert(target_list.end(), machine.ext_targets.begin(), machine.ext_targets.end());
  condition_list.insert(condition_list.end(), machine.ext_conditions.begin(), machine.ext_conditions.end());
  negated_list.insert(negated_list.end(), machine.ext_negated_conditions.begin(),
                      machine.ext_negated_conditions.end());
}

void gather(QPU_Base& machine, uint64_t target_mask, uint64_t target_offset, uint64_t condition_mask,
            uint64_t negated_mask, uint64_t condition_offset, std::vector<uint64_t>& target_list,
            std::vector<uint64_t>& condition_list, std::vector<uint64_t>& negated_list) {
  build_work_lists(machine, target_mask, target_offset, condition_mask, negated_mask, condition_offset, target_list,
                   condition_list, negated_list);
  machine.clear_extensions();
}

}  // namespace Veltrane
