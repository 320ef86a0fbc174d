#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "filters/op_filter.h"

namespace Veltrane {

// The filters the host can reach, by handle. The registry owns them; handles count up from 1 and
// are never reused. A registered filter is gone from the registry when it is destroyed, whoever
// destroys it: the filter tells its home (`OpFilter::home`) from its destructor.
//
// Host calls may come from several threads at once. The map is guarded by the registry's own lock,
// which is held only for a look-up or an update. Each filter has a lock of its own that a call
// holds for its whole length (a `Lease`), so that one filter runs one call at a time; a delete
// takes it too, so it waits for the call under way and never frees a filter under it.
class FilterRegistry : public FilterHome {
 public:
  // One registered filter and the lock its calls take. `filter` is null once it is deleted.
  struct Slot {
    std::mutex running;
    std::unique_ptr<OpFilter> filter;
  };

  // The right to run one call on a filter. Taking it waits for any other call on that filter;
  // the filter is null when it was deleted before the wait ended.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(std::shared_ptr<Slot> slot);
    // Takes the filter only when no other call holds it; `owns()` tells.
    Lease(std::shared_ptr<Slot> slot, std::try_to_lock_t);
    bool owns() const { return lock_.owns_lock(); }
    OpFilter* filter() const { return owns() ? slot_->filter.get() : nullptr; }

   private:
    std::shared_ptr<Slot> slot_;
    std::unique_lock<std::mutex> lock_;
  };

  FilterRegistry() = default;
  ~FilterRegistry();
  FilterRegistry(const FilterRegistry&) = delete;
  FilterRegistry& operator=(const FilterRegistry&) = delete;

  // Takes the filter, gives it the next handle (also stored in `filter->handle`) and returns it.
  uint64_t add(std::unique_ptr<OpFilter> filter);
  // Null when the handle is not registered. The pointer is not a lease: use it only where no
  // other thread can call or delete the filter.
  OpFilter* get_filter(uint64_t handle) const;
  // The filter's slot for a lease; null when the handle is not registered.
  std::shared_ptr<Slot> find(uint64_t handle) const;
  // Removes the entry, waits for a call under way on the filter, then destroys it. False when the
  // handle was not registered (nothing happens). Never call it while holding a lease on it.
  bool delete_filter(uint64_t handle);
  size_t size() const;
  uint64_t next_handle() const;

  // The module's registry. It is never destroyed: filters the host did not delete stay as they
  // are until the process ends.
  static FilterRegistry& process_registry();

 private:
  void forget(OpFilter& filter) override;

  mutable std::mutex lock_;
  std::map<uint64_t, std::shared_ptr<Slot>> filter_registry;
  uint64_t next_native_handle = 1;
};

}  // namespace Veltrane
