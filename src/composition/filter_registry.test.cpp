/*
 * Checks how the registry hands out handles, owns its filters and keeps calls on one filter apart,
 * and that the factory creates filters by exact name. A small filter that counts its own
 * destructions shows when a filter really goes, whether through the registry, a direct delete or
 * the end of a scope. The last two tests use threads: one holds a lease while another thread
 * deletes the filter, the other adds and deletes from four threads at once.
 */
#include "composition/filter_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "composition/filter_factory.h"
#include "export/op_filter_export.h"

using namespace Veltrane;

namespace {

// Counts its destructions, so a test can see who destroyed it and when.
class PlainFilter : public OpFilter {
 public:
  // The counter must outlive the filter, since the destructor writes to it; with null nothing is
  // counted.
  explicit PlainFilter(int* destroyed = nullptr) : destroyed_(destroyed) {}
  ~PlainFilter() override {
    if (destroyed_) ++*destroyed_;
  }
  void put_instructions(const QPUOp*, uint64_t) override {}

 private:
  int* destroyed_;
};

}  // namespace

TEST(FilterRegistry, HandlesCountUpAndAreNeverReused) {
  FilterRegistry registry;
  const uint64_t ha = registry.add(std::make_unique<PlainFilter>());
  const uint64_t hb = registry.add(std::make_unique<PlainFilter>());
  EXPECT_EQ(ha, 1u);
  EXPECT_EQ(hb, ha + 1);
  OpFilter* a = registry.get_filter(ha);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->handle, ha);
  registry.delete_filter(ha);
  EXPECT_EQ(registry.get_filter(ha), nullptr);
  registry.delete_filter(ha);  // a second delete does nothing
  // An unknown name creates nothing and takes no handle.
  EXPECT_THROW(registry.add(AllocateNew("streamqpu")), std::runtime_error);
  // Handles 1 and 2 were given out, so this one is 3 even though 1 has been deleted.
  const uint64_t hc = registry.add(std::make_unique<PlainFilter>());
  EXPECT_EQ(hc, hb + 1);
  OpFilter* c = registry.get_filter(hc);
  EXPECT_EQ(c->qpu->owner, c);
  EXPECT_EQ(registry.size(), 2u);
}

TEST(FilterRegistry, FactoryNamesInOrder) {
  FilterRegistry registry;
  for (const char* name : {"StreamQPU", "StreamQPU"}) registry.add(AllocateNew(name));
  registry.delete_filter(1);
  // The two filters of the same type took handles 1 and 2, and deleting 1 does not free its
  // number.
  EXPECT_EQ(registry.add(AllocateNew("StreamBitQPU")), 3u);
  for (const char* name : {"StreamSparseQPU", "StreamCliffordQPU", "StreamConnect"})
    EXPECT_NE(registry.get_filter(registry.add(AllocateNew(name))), nullptr) << name;
}

TEST(FilterRegistry, UnknownTypeNameMessage) {
  try {
    AllocateNew("NoSuchFilter");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error: Unknown Filter type: NoSuchFilter");
  }
}

TEST(FilterRegistry, ADestroyedFilterIsNeverLeftInTheRegistry) {
  int destroyed = 0;
  FilterRegistry registry;
  const uint64_t h = registry.add(std::make_unique<PlainFilter>(&destroyed));
  const uint64_t other = registry.add(std::make_unique<PlainFilter>(&destroyed));
  // Destroyed behind the registry's back: the entry goes with the filter, nothing is freed twice.
  delete registry.get_filter(h);
  // The dying filter tells its registry, which releases its own pointer before erasing the entry,
  // so the slot does not delete the filter a second time.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(registry.get_filter(h), nullptr);
  EXPECT_EQ(registry.size(), 1u);
  registry.delete_filter(h);  // nothing left to delete
  EXPECT_EQ(destroyed, 1);
  // Deleting by handle destroys the filter once and removes the entry.
  registry.delete_filter(other);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(FilterRegistry, OwnsItsFiltersAndFiltersOutsideItNeverEnterIt) {
  int destroyed = 0;
  {
    FilterRegistry registry;
    registry.add(std::make_unique<PlainFilter>(&destroyed));
    {
      PlainFilter outside(&destroyed);  // a filter a C++ caller owns itself
      EXPECT_EQ(outside.handle, 0u);
      EXPECT_EQ(outside.home, nullptr);
    }
    // Only the local filter has gone so far, and it took no handle, so the next one is still 2.
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.next_handle(), 2u);
  }
  EXPECT_EQ(destroyed, 2);  // the registry's filter went with it
}

TEST(FilterRegistry, AFilterWhoseConstructionFailsLeavesNoEntryAndTakesNoHandle) {
  FilterRegistry registry;
  registry.add(std::make_unique<PlainFilter>());
  // The filter is constructed before add is entered, so the throw comes before the handle counter
  // moves.
  EXPECT_THROW(registry.add(std::make_unique<OpFilter_cuQuantum_Export>("/nonexistent-dir/kx/out.inc")),
               std::runtime_error);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.next_handle(), 2u);
}

TEST(FilterRegistry, ALeaseHoldsOffOtherCallsAndDeletes) {
  int destroyed = 0;
  FilterRegistry registry;
  const uint64_t h = registry.add(std::make_unique<PlainFilter>(&destroyed));
  // This shared pointer keeps the slot and its mutex alive after the entry is erased, which lets
  // the late lease below still lock it.
  auto slot = registry.find(h);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(registry.find(h + 1), nullptr);

  // Held by pointer so that the lease can be ended in the middle of the test.
  auto lease = std::make_unique<FilterRegistry::Lease>(slot);
  ASSERT_NE(lease->filter(), nullptr);
  EXPECT_FALSE(FilterRegistry::Lease(slot, std::try_to_lock).owns());  // one call at a time

  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    EXPECT_TRUE(registry.delete_filter(h));
    deleted = true;
  });
  // The entry goes at once; the filter only once the lease ends.
  while (registry.find(h) != nullptr) std::this_thread::yield();
  // A delete that did not wait would very likely finish within this pause. One that waits cannot
  // finish however long the pause lasts, so slow scheduling never makes the check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(deleted);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(lease->filter()->handle, h);
  lease.reset();
  // The count is a plain int written by the deleter thread, so the join must come before the next
  // read of it.
  deleter.join();
  EXPECT_EQ(destroyed, 1);
  // A call that found the filter before the delete finds it gone once its wait ends.
  FilterRegistry::Lease late(slot);
  EXPECT_TRUE(late.owns());
  EXPECT_EQ(late.filter(), nullptr);
  EXPECT_FALSE(registry.delete_filter(h));
}

TEST(FilterRegistry, AddsAndDeletesFromManyThreadsGiveDistinctHandles) {
  FilterRegistry registry;
  // Each thread appends only to its own list, so no lock is needed. The outer vector keeps its
  // size while the threads hold references into it.
  std::vector<std::vector<uint64_t>> made(4);
  std::vector<std::thread> threads;
  for (auto& mine : made)
    threads.emplace_back([&registry, &mine] {
      for (int i = 0; i < 500; ++i) {
        const uint64_t h = registry.add(std::make_unique<PlainFilter>());
        mine.push_back(h);
        FilterRegistry::Lease lease(registry.find(h));
        ASSERT_NE(lease.filter(), nullptr);
        EXPECT_EQ(lease.filter()->handle, h);
        if (i % 2) {
          // Assigning an empty lease unlocks the filter. delete_filter takes the same lock, so
          // this thread would otherwise wait for itself.
          lease = FilterRegistry::Lease();
          EXPECT_TRUE(registry.delete_filter(h));
        }
      }
    });
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto& mine : made) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Four threads add 500 filters each and delete those with odd i: 2000 handles, 1000 filters
  // left, and 2001 as the next handle.
  EXPECT_EQ(registry.size(), all.size() / 2);
  EXPECT_EQ(registry.next_handle(), all.size() + 1);
}
