// The pipeline thread: steps run in order, each only after its release, on a thread other than
// the caller's; a pipeline closed early runs only what was released; the thread serves pipeline
// after pipeline.
#include "distributed/step_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Veltrane {
namespace {

struct Log {
  std::vector<uint64_t> order;
  std::atomic<uint64_t> released{0};  // what the caller had released when a step started
  bool early = false;                 // a step ran before its release
  std::thread::id caller;
  bool on_caller = false;
};

void record(void* context, uint64_t i) {
  auto* log = static_cast<Log*>(context);
  if (log->released.load() <= i) log->early = true;
  if (std::this_thread::get_id() == log->caller) log->on_caller = true;
  log->order.push_back(i);
}

TEST(StepThread, StepsRunInOrderAfterTheirReleaseOnAThreadOfTheirOwn) {
  StepThread steps;
  Log log;
  log.caller = std::this_thread::get_id();
  ASSERT_TRUE(steps.open(50, record, &log));
  for (uint64_t i = 0; i < 50; ++i) {
    log.released.store(i + 1);
    steps.release(i + 1);
    if (i % 7 == 0) {
      steps.wait_done(i + 1);
      EXPECT_EQ(log.order.size(), i + 1);
    }
  }
  steps.close();
  ASSERT_EQ(log.order.size(), 50u);
  for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(log.order[i], i);
  EXPECT_FALSE(log.early);
  EXPECT_FALSE(log.on_caller);
}

TEST(StepThread, ClosingEarlyRunsOnlyTheReleasedStepsAndTheThreadServesTheNextPipeline) {
  StepThread steps;
  Log first;
  first.caller = std::this_thread::get_id();
  ASSERT_TRUE(steps.open(10, record, &first));
  first.released.store(3);
  steps.release(3);
  steps.close();  // as after a failed transfer: steps 3 to 9 never run
  EXPECT_EQ(first.order, (std::vector<uint64_t>{0, 1, 2}));

  Log second;
  second.caller = std::this_thread::get_id();
  ASSERT_TRUE(steps.open(4, record, &second));
  second.released.store(4);
  steps.release(4);
  steps.wait_done(4);
  EXPECT_EQ(second.order, (std::vector<uint64_t>{0, 1, 2, 3}));
  steps.close();
  steps.close();  // closing a closed pipeline does nothing
  EXPECT_EQ(first.order.size(), 3u);
  EXPECT_FALSE(second.early);
}

TEST(StepThread, AnEmptyPipelineAndDestructionWithAnOpenOne) {
  Log log;
  {
    StepThread steps;
    ASSERT_TRUE(steps.open(0, record, &log));
    steps.close();
    ASSERT_TRUE(steps.open(5, record, &log));
    log.released.store(2);
    steps.release(2);
    // Destroyed open: the released steps run, the rest do not.
  }
  EXPECT_EQ(log.order, (std::vector<uint64_t>{0, 1}));
}

}  // namespace
}  // namespace Veltrane
