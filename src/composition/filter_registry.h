#pragma once
#include <cstdint>
#include <map>
#include <memory>

#include "filters/op_filter.h"

namespace Veltrane {

// The filters the host can reach, by handle. The registry owns them; handles count up from 1 and
// are never reused. A registered filter is gone from the registry when it is destroyed, whoever
// destroys it: the filter tells its home (`OpFilter::home`) from its destructor.
class FilterRegistry : public FilterHome {
 public:
  FilterRegistry() = default;
  ~FilterRegistry();
  FilterRegistry(const FilterRegistry&) = delete;
  FilterRegistry& operator=(const FilterRegistry&) = delete;

  // Takes the filter, gives it the next handle (also stored in `filter->handle`) and returns it.
  uint64_t add(std::unique_ptr<OpFilter> filter);
  // Null when the handle is not registered.
  OpFilter* get_filter(uint64_t handle) const;
  // Destroys the filter and removes its entry; an unknown handle does nothing.
  void delete_filter(uint64_t handle);
  size_t size() const { return filter_registry.size(); }
  uint64_t next_handle() const { return next_native_handle; }

  // The module's registry. It is never destroyed: filters the host did not delete stay as they
  // are until the process ends.
  static FilterRegistry& process_registry();

 private:
  void forget(OpFilter& filter) override;

  std::map<uint64_t, std::unique_ptr<OpFilter>> filter_registry;
  uint64_t next_native_handle = 1;
};

}  // namespace Veltrane
