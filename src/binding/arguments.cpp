// NumPy's functions are reached through the table that the module's initialisation imports.
#define NO_IMPORT_ARRAY
#include "binding/arguments.h"
#include "binding/byte_order.h"

namespace binding {

int to_u64(PyObject* object, void* out) {
  auto* arg = static_cast<U64*>(out);
  PyObject* index = PyNumber_Index(object);
  if (!index) return 0;  // not an integer at all
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    arg->refused = true;
    return 0;
  }
  arg->value = value;
  return 1;
}

void report_refused(U64* arg) {
  if (arg->refused) fail(std::string("Error: ") + arg->name + " must be an integer from 0 to 2**64-1.");
}

npy_intp length_of(PyArrayObject* a) { return PyArray_NDIM(a) > 0 ? PyArray_DIM(a, 0) : 0; }

void check_byte_order(PyArrayObject* a, const char* subject) {
  if (!native_byte_order(PyArray_DESCR(a)))
    fail(std::string("Error: ") + subject + " must be in native byte order (little-endian)");
}

// Batches mostly come as arrays of one record type: the last type that passed is kept (types do
// not change their byte order), so that the check is one comparison. Used with the interpreter
// lock held only.
static PyArray_Descr* last_native_record_type = nullptr;

void check_record_byte_order(PyArrayObject* a) {
  PyArray_Descr* type = PyArray_DESCR(a);
  if (type == last_native_record_type) return;
  check_byte_order(a, "put_instructions() array");
  Py_INCREF(type);
  Py_XDECREF(last_native_record_type);
  last_native_record_type = type;
}

void check_complex(PyArrayObject* a, const char* message, const char* subject) {
  const int type = PyArray_TYPE(a);
  const bool complex_type = type == NPY_CFLOAT || type == NPY_CDOUBLE || type == NPY_CLONGDOUBLE;
  if (!complex_type || PyArray_NDIM(a) < 1 || PyArray_STRIDE(a, 0) != 16 || PyArray_ITEMSIZE(a) != 16)
    fail(message);
  check_byte_order(a, subject);
}

void check_writeable(PyArrayObject* a, const char* message) {
  if (!PyArray_ISWRITEABLE(a)) fail(message);
}

void check_length(PyArrayObject* a, uint64_t needed, const char* message) {
  if (static_cast<uint64_t>(length_of(a)) < needed) fail(message);
}

Complex* amplitudes(PyArrayObject* a) { return static_cast<Complex*>(PyArray_DATA(a)); }

PyObject* text_result(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace binding
