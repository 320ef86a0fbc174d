#pragma once
// How a "libkxsim" function reaches its filter: the look-up by handle, the filter's lease (one
// call at a time), the interpreter lock given away for the engine's work, and the interrupt hook
// that lets Ctrl-C end a long call (module.cpp's opening comment says in which order locks go).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <mutex>

#include "binding/guards.h"
#include "composition/filter_registry.h"
#include "filters/op_filter.h"

namespace binding {

using SlotRef = std::shared_ptr<Veltrane::FilterRegistry::Slot>;

// The engine's work on this thread: the thread state it gave up the interpreter lock with, and
// the filter it runs (its lease is held).
extern thread_local PyThreadState* engine_thread_state;
extern thread_local const Veltrane::FilterRegistry::Slot* engine_slot;

// Installs the engine's interrupt hook; signal handlers run on the thread `main_thread_ident`.
void install_interrupt_hook(unsigned long main_thread_ident);

// The filter of a handle; refused when there is none, or when this thread runs a call on it.
SlotRef lookup(unsigned int handle);

// Lets other Python threads run for the length of a scope.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(state_); }
  PyThreadState* state() const { return state_; }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

// Holds the interpreter lock for a scope, on any thread and whether or not it is held already.
class WithGil {
 public:
  WithGil() : state_(PyGILState_Ensure()) {}
  ~WithGil() { PyGILState_Release(state_); }
  WithGil(const WithGil&) = delete;
  WithGil& operator=(const WithGil&) = delete;

 private:
  PyGILState_STATE state_;
};

inline Veltrane::OpFilter* leased(const Veltrane::FilterRegistry::Lease& lease) {
  Veltrane::OpFilter* filter = lease.filter();
  if (!filter) fail("Error: native filter not found.");  // deleted while this call waited
  return filter;
}

// The engine's work: the wait for the filter and the call run with the interpreter lock released.
// `call` must not touch Python objects.
template <typename Call>
decltype(auto) engine(const SlotRef& slot, Call&& call) {
  WithoutGil released;
  Veltrane::FilterRegistry::Lease lease(slot);
  // Marks this thread as running the engine's work, for the interrupt hook, until the call ends.
  struct Running {
    Running(PyThreadState* state, const Veltrane::FilterRegistry::Slot* slot) {
      engine_thread_state = state;
      engine_slot = slot;
    }
    ~Running() {
      engine_thread_state = nullptr;
      engine_slot = nullptr;
    }
  } running(released.state(), slot.get());
  return call(leased(lease));
}

// Bookkeeping on the filter (flags, parameters, events, status): too quick to be worth giving the
// interpreter lock away, so it is released only to wait while another thread's call runs the filter.
template <typename Call>
decltype(auto) bookkeeping(const SlotRef& slot, Call&& call) {
  Veltrane::FilterRegistry::Lease lease(slot, std::try_to_lock);
  if (!lease.owns()) {
    WithoutGil released;
    lease = Veltrane::FilterRegistry::Lease(slot);
  }
  return call(leased(lease));
}

}  // namespace binding
