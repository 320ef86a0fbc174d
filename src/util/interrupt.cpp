#include "util/interrupt.h"

#include <atomic>

namespace Veltrane {

namespace {
std::atomic<const InterruptHook*> installed{nullptr};

const InterruptHook* hook_for_this_call(bool wanted) {
  if (!wanted) return nullptr;
  const InterruptHook* hook = installed.load(std::memory_order_acquire);
  return hook && hook->watches_this_thread() ? hook : nullptr;
}
}  // namespace

void set_interrupt_hook(const InterruptHook* hook) { installed.store(hook, std::memory_order_release); }

InterruptPoll::InterruptPoll(bool wanted) : hook_(hook_for_this_call(wanted)), asked_(Clock::now()) {}

void InterruptPoll::check() {
  if (!hook_) return;
  const Clock::time_point now = Clock::now();
  if (now - asked_ < kInterval) return;
  // Counted from the answer: asking may wait for the host (its interpreter lock, say), and that
  // wait must not make the asking more frequent.
  const bool stop = hook_->requested();
  asked_ = Clock::now();
  if (stop) throw Interrupted{};
}

void StretchPoll::between_stretches() {
  const Clock::time_point now = Clock::now();
  const auto took = now - began_;
  if (took < std::chrono::milliseconds(1)) {
    if (stretch_ < kMaxStretch) stretch_ *= 2;
  } else if (took > std::chrono::milliseconds(4) && stretch_ > 1) {
    stretch_ /= 2;
  }
  check();
  began_ = Clock::now();
}

}  // namespace Veltrane
