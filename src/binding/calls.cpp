#include "binding/calls.h"

#include "util/interrupt.h"

namespace binding {

thread_local PyThreadState* engine_thread_state = nullptr;
thread_local const Veltrane::FilterRegistry::Slot* engine_slot = nullptr;

namespace {

// Python runs signal handlers on the main thread only; elsewhere there is nothing to ask.
unsigned long main_thread = 0;

bool hook_watches_this_thread() {
  return engine_thread_state != nullptr && PyThread_get_thread_ident() == main_thread;
}

bool hook_requested() {
  PyEval_RestoreThread(engine_thread_state);
  const bool raised = PyErr_CheckSignals() < 0;
  engine_thread_state = PyEval_SaveThread();
  return raised;
}

const Veltrane::InterruptHook interrupt_hook{hook_watches_this_thread, hook_requested};

}  // namespace

void install_interrupt_hook(unsigned long main_thread_ident) {
  main_thread = main_thread_ident;
  Veltrane::set_interrupt_hook(&interrupt_hook);
}

SlotRef lookup(unsigned int handle) {
  SlotRef slot = Veltrane::FilterRegistry::process_registry().find(handle);
  if (!slot) fail("Error: native filter not found.");
  // A signal handler run from within a call on this filter (the hook) would wait for the lease
  // its own thread holds.
  if (slot.get() == engine_slot)
    fail("Error: the native filter is running a call on this thread (a signal handler cannot use it).");
  return slot;
}

}  // namespace binding
