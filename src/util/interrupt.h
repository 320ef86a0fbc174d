#pragma once
#include <chrono>
#include <cstdint>

namespace Veltrane {

// A long call (a batch of records, a wait for the network) asks the program that embeds the
// engine, now and then, whether to stop: the host installs a hook, and without one nothing is ever
// asked. The hook is process-wide; install it once, before the calls it should reach.
struct InterruptHook {
  // Asked once when a call begins, on the calling thread: false when nothing could stop a call
  // from this thread, which is then never polled.
  bool (*watches_this_thread)();
  // True when the call under way must end. The host keeps its own record of why.
  bool (*requested)();
};
void set_interrupt_hook(const InterruptHook* hook);  // null removes it

// What a call that was asked to stop throws. Not a std::exception: no handler that turns failures
// into texts or carries on after one may take it for an ordinary failure; handlers that tidy up
// and rethrow (catch (...)) see it as any failure.
struct Interrupted {};

// The polling of one call. `check()` costs a clock read; it asks the hook at most once every
// kInterval and throws Interrupted when the hook says so.
class InterruptPoll {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};

  // `wanted` false (a filter whose ranks must stay in step, say) makes it never ask.
  explicit InterruptPoll(bool wanted = true);
  bool active() const { return hook_ != nullptr; }
  void check();

 protected:
  using Clock = std::chrono::steady_clock;
  const InterruptHook* hook_;
  Clock::time_point asked_;
};

// The polling of a record loop: records run in stretches, and the poll comes between two. The
// stretch doubles while a stretch takes under a millisecond and halves when one takes over four,
// so that cheap records are polled every few thousand and costly ones after each; an inactive
// poll makes the whole batch one stretch.
class StretchPoll : public InterruptPoll {
 public:
  explicit StretchPoll(bool wanted = true) : InterruptPoll(wanted) {}
  // The end of the stretch that begins at record i of n.
  uint64_t stretch_end(uint64_t i, uint64_t n) const {
    if (!active()) return n;
    return n - i > stretch_ ? i + stretch_ : n;
  }
  // Between two stretches: adapts the stretch, then `check()`.
  void between_stretches();

 private:
  static constexpr uint64_t kMaxStretch = uint64_t(1) << 20;
  uint64_t stretch_ = 1;
  Clock::time_point began_ = Clock::now();
};

}  // namespace Veltrane
