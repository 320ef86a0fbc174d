#pragma once
// The arguments of the "libkxsim" functions: integers in the full 64-bit range, the one parsing
// error, and the checks on the NumPy arrays the functions read and write.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define PY_ARRAY_UNIQUE_SYMBOL kxsim_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstdint>
#include <string>

#include "binding/guards.h"
#include "util/complex.h"

namespace binding {

using Veltrane::Complex;

// A mask, value, basis index or count: any integer from 0 to 2**64 - 1, for "O&" with
// `to_u64`. Registers and term lists reach 63 qubits, so nothing is cut to 32 bits, and a value
// that does not fit is refused instead of being reduced modulo a power of two.
struct U64 {
  const char* name;  // the function and argument, as the message names them
  uint64_t value = 0;
  bool refused = false;  // an integer, but out of range
};

int to_u64(PyObject* object, void* out);

template <typename T>
void report_refused(T) {}
void report_refused(U64* arg);

// The conversion's own error is replaced by ours, so every failure reads the same; only a value
// out of range says which argument it was.
template <typename... Args>
void parse(PyObject* args, const char* format, Args... out) {
  if (!PyArg_ParseTuple(args, format, out...)) {
    (report_refused(out), ...);
    fail("Error: argument parsing error.");
  }
}

npy_intp length_of(PyArrayObject* a);

// `subject` names the array in the message, as in "pull_state() dest buffer".
void check_byte_order(PyArrayObject* a, const char* subject);

// The byte-order check of a put_instructions() array, one comparison for a record type seen before.
void check_record_byte_order(PyArrayObject* a);

// Amplitudes are written and read as 16-byte pairs at a 16-byte stride. A complex64 view with a
// 16-byte stride passes the type-and-stride test, but 16-byte accesses would run past its last
// element, so the element itself must be 16 bytes wide.
void check_complex(PyArrayObject* a, const char* message, const char* subject);

void check_writeable(PyArrayObject* a, const char* message);

void check_length(PyArrayObject* a, uint64_t needed, const char* message);

Complex* amplitudes(PyArrayObject* a);

PyObject* text_result(const std::string& text);

}  // namespace binding
