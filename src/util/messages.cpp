/*
 * Offers each text to the process-wide hook and prints it when there is none or it returns false.
 */
#include "util/messages.h"

#include <atomic>
#include <cstdio>

namespace Veltrane {

namespace {
std::atomic<const MessageHook*> installed{nullptr};
}  // namespace

// Only the pointer is kept, so the hook must outlive its installation.
void set_message_hook(const MessageHook* hook) { installed.store(hook, std::memory_order_release); }

void show_message(MessageStream stream, const char* text) {
  const MessageHook* hook = installed.load(std::memory_order_acquire);
  if (hook && hook->deliver(stream, text)) return;
  std::FILE* file = stream == MessageStream::out ? stdout : stderr;
  std::fprintf(file, "%s\n", text);
  std::fflush(file);
}

}  // namespace Veltrane
