#include "composition/filter_registry.h"

#include <utility>

namespace Veltrane {

FilterRegistry::~FilterRegistry() {
  // The filters go with the registry; none of them needs to report back.
  for (auto& entry : filter_registry) entry.second->home = nullptr;
}

uint64_t FilterRegistry::add(std::unique_ptr<OpFilter> filter) {
  const uint64_t handle = next_native_handle++;
  filter->handle = handle;
  filter->home = this;
  filter_registry[handle] = std::move(filter);
  return handle;
}

OpFilter* FilterRegistry::get_filter(uint64_t handle) const {
  auto it = filter_registry.find(handle);
  return it == filter_registry.end() ? nullptr : it->second.get();
}

void FilterRegistry::delete_filter(uint64_t handle) {
  auto it = filter_registry.find(handle);
  if (it == filter_registry.end()) return;
  std::unique_ptr<OpFilter> filter = std::move(it->second);
  filter_registry.erase(it);
  filter->home = nullptr;
  filter.reset();
}

void FilterRegistry::forget(OpFilter& filter) {
  auto it = filter_registry.find(filter.handle);
  if (it == filter_registry.end() || it->second.get() != &filter) return;
  it->second.release();  // the filter is being destroyed by whoever called its destructor
  filter_registry.erase(it);
}

FilterRegistry& FilterRegistry::process_registry() {
  static FilterRegistry* registry = new FilterRegistry;
  return *registry;
}

}  // namespace Veltrane
