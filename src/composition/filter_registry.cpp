#include "composition/filter_registry.h"

#include <utility>

namespace Veltrane {

FilterRegistry::Lease::Lease(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {
  if (slot_) lock_ = std::unique_lock<std::mutex>(slot_->running);
}

FilterRegistry::Lease::Lease(std::shared_ptr<Slot> slot, std::try_to_lock_t) : slot_(std::move(slot)) {
  if (slot_) lock_ = std::unique_lock<std::mutex>(slot_->running, std::try_to_lock);
}

FilterRegistry::~FilterRegistry() {
  // The filters go with the registry; none of them needs to report back.
  for (auto& entry : filter_registry)
    if (entry.second->filter) entry.second->filter->home = nullptr;
}

uint64_t FilterRegistry::add(std::unique_ptr<OpFilter> filter) {
  auto slot = std::make_shared<Slot>();
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t handle = next_native_handle++;
  filter->handle = handle;
  filter->home = this;
  slot->filter = std::move(filter);
  filter_registry[handle] = std::move(slot);
  return handle;
}

OpFilter* FilterRegistry::get_filter(uint64_t handle) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = filter_registry.find(handle);
  return it == filter_registry.end() ? nullptr : it->second->filter.get();
}

std::shared_ptr<FilterRegistry::Slot> FilterRegistry::find(uint64_t handle) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = filter_registry.find(handle);
  return it == filter_registry.end() ? nullptr : it->second;
}

bool FilterRegistry::delete_filter(uint64_t handle) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = filter_registry.find(handle);
    if (it == filter_registry.end()) return false;
    slot = std::move(it->second);
    filter_registry.erase(it);
  }
  // From here no new call finds the filter; the one under way (and any that found it before the
  // entry went) ends first. Those still waiting then find no filter.
  std::unique_ptr<OpFilter> filter;
  {
    std::lock_guard<std::mutex> wait(slot->running);
    filter = std::move(slot->filter);
    if (!filter) return false;
    filter->home = nullptr;
    filter.reset();
  }
  return true;
}

size_t FilterRegistry::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return filter_registry.size();
}

uint64_t FilterRegistry::next_handle() const {
  std::lock_guard<std::mutex> guard(lock_);
  return next_native_handle;
}

void FilterRegistry::forget(OpFilter& filter) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = filter_registry.find(filter.handle);
  if (it == filter_registry.end() || it->second->filter.get() != &filter) return;
  it->second->filter.release();  // the filter is being destroyed by whoever called its destructor
  filter_registry.erase(it);
}

FilterRegistry& FilterRegistry::process_registry() {
  static FilterRegistry* registry = new FilterRegistry;
  return *registry;
}

}  // namespace Veltrane
