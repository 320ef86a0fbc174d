#pragma once
// What every function of the two modules uses: the failure and its translation into a Python
// exception.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdexcept>
#include <string>

#include "util/interrupt.h"

namespace binding {

[[noreturn]] inline void fail(const char* text) { throw std::runtime_error(text); }
[[noreturn]] inline void fail(const std::string& text) { throw std::runtime_error(text); }

// Runs a function body, turning every native failure into RuntimeError with its text.
template <typename Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (const Veltrane::Interrupted&) {
    // The hook's signal handler raised; its exception is the call's.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Error: unexpected native failure.");
  }
  return nullptr;
}

}  // namespace binding
