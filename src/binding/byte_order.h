#pragma once
// The byte-order walk over a NumPy element type, shared by both extension modules. Each module
// has its own NumPy function table, so this header comes after that module's NumPy include and
// the function is internal to every file that includes it.
#include <Python.h>
#include <numpy/arrayobject.h>

namespace binding {
namespace {

// True when every number of the element type (every field of a record type) is in the machine's
// byte order; byte-swapped numbers would be read as other numbers. (Walked here rather than
// compared with a byte-order copy of the type, which costs microseconds for a record type on
// every batch.)
inline bool native_byte_order(PyArray_Descr* type) {
  if (PyDataType_HASSUBARRAY(type)) return native_byte_order(PyDataType_SUBARRAY(type)->base);
  if (PyDataType_HASFIELDS(type)) {
    PyObject* fields = PyDataType_FIELDS(type);  // name (and title) -> (type, offset[, title])
    PyObject *name, *field;
    Py_ssize_t at = 0;
    while (PyDict_Next(fields, &at, &name, &field)) {
      if (!PyTuple_Check(field) || PyTuple_GET_SIZE(field) < 1 ||
          !native_byte_order(reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(field, 0))))
        return false;
    }
    return true;
  }
  return PyArray_ISNBO(type->byteorder);
}

}  // namespace
}  // namespace binding
