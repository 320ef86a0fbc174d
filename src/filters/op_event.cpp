/*
 * Keeps identifiers and values in step; removal searches from the newest entry, so an identifier
 * opened twice loses its inner entry first.
 */
#include "filters/op_event.h"

namespace Veltrane {

void OpEventStack::push(uint64_t id) {
  ids.push_back(id);
  values.push_back(0);
}

void OpEventStack::pop(uint64_t id) {
  for (size_t i = ids.size(); i-- > 0;) {
    if (ids[i] == id) {
      ids.erase(ids.begin() + i);
      values.erase(values.begin() + i);
      return;
    }
  }
}

}  // namespace Veltrane
