// The CPython module "libkxsim": argument conversion, array checks and error translation. No
// simulation logic lives here; each function finds a filter by handle and calls one operation.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define PY_ARRAY_UNIQUE_SYMBOL kxsim_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "composition/filter_factory.h"
#include "composition/filter_registry.h"
#include "filters/op_filter.h"
#include "util/random.h"

using Veltrane::Complex;
using Veltrane::FilterRegistry;
using Veltrane::OpFilter;
using Veltrane::QPUOp;

namespace {

struct ModuleState {
  PyObject* error_class;
};

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// The conversion's own error is replaced by ours, so every failure reads the same.
template <typename... Args>
void parse(PyObject* args, const char* format, Args... out) {
  if (!PyArg_ParseTuple(args, format, out...)) fail("Error: argument parsing error.");
}

OpFilter* lookup(unsigned int handle) {
  OpFilter* filter = FilterRegistry::process_registry().get_filter(handle);
  if (!filter) fail("Error: native filter not found.");
  return filter;
}

// Runs a function body, turning every native failure into RuntimeError with its text.
template <typename Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Error: unexpected native failure.");
  }
  return nullptr;
}

npy_intp length_of(PyArrayObject* a) { return PyArray_NDIM(a) > 0 ? PyArray_DIM(a, 0) : 0; }

// Amplitudes are written and read as 16-byte pairs at a 16-byte stride. A complex64 view with a
// 16-byte stride passes the type-and-stride test, but 16-byte accesses would run past its last
// element, so the element itself must be 16 bytes wide.
void check_complex(PyArrayObject* a, const char* message) {
  const int type = PyArray_TYPE(a);
  const bool complex_type = type == NPY_CFLOAT || type == NPY_CDOUBLE || type == NPY_CLONGDOUBLE;
  if (!complex_type || PyArray_NDIM(a) < 1 || PyArray_STRIDE(a, 0) != 16 || PyArray_ITEMSIZE(a) != 16)
    fail(message);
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

PyObject* kx_pull_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    static std::string text;
    unsigned int handle;
    PyArrayObject* array;
    parse(args, "IO!", &handle, &PyArray_Type, &array);
    OpFilter* filter = lookup(handle);
    check_complex(array, "Error: pull_state() dest buffer must be an array of type complex128");
    check_writeable(array, "Error: pull_state() dest buffer must be writeable");
    text.clear();
    filter->pull_state(amplitudes(array), text, length_of(array));
    return text_result(text);
  });
}

PyObject* kx_pull_state_specific(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    static std::string text;
    unsigned int handle, mask;
    PyArrayObject* array;
    parse(args, "IO!I", &handle, &PyArray_Type, &array, &mask);
    OpFilter* filter = lookup(handle);
    check_complex(array, "Error: pull_state() dest buffer must be an array of type complex128");
    check_writeable(array, "Error: pull_state() dest buffer must be writeable");
    text.clear();
    filter->pull_state_specific(text, amplitudes(array), mask, length_of(array));
    return text_result(text);
  });
}

PyObject* kx_push_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, mask;
    PyArrayObject* array;
    parse(args, "IO!I", &handle, &PyArray_Type, &array, &mask);
    OpFilter* filter = lookup(handle);
    check_complex(array, "Error: push_state() dest buffer must be an array of type complex128");
    filter->push_state(amplitudes(array), mask, length_of(array));
    Py_RETURN_NONE;
  });
}

PyObject* kx_check_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    PyArrayObject* array;
    double tolerance;
    int flag;
    parse(args, "IO!di", &handle, &PyArray_Type, &array, &tolerance, &flag);
    OpFilter* filter = lookup(handle);
    check_complex(array, "Error: check_state() buffer must be an array of type complex128");
    const bool same = filter->check_state(amplitudes(array), tolerance, flag != 0, length_of(array));
    return Py_BuildValue("i", same ? 1 : 0);
  });
}

PyObject* kx_override_state_buffer(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    PyArrayObject* array;
    parse(args, "IO!", &handle, &PyArray_Type, &array);
    OpFilter* filter = lookup(handle);
    const npy_intp length = length_of(array);
    if ((length & -length) != length)
      fail("Error: override_state_buffer() buffer must be an power of 2 in length");
    check_complex(array, "Error: override_state_buffer() buffer must be an array of type complex128");
    check_writeable(array, "Error: override_state_buffer() buffer must be writeable");
    if (length < 2) fail("Error: override_state_buffer() buffer must hold at least 2 amplitudes");
    uint64_t qubits = 0;
    while ((npy_intp(1) << qubits) < length) ++qubits;
    filter->override_state_buffer(amplitudes(array), qubits);
    // The array is now the state storage: hold a reference until the machine lets it go.
    Py_INCREF(array);
    filter->hold_state_buffer(
        std::shared_ptr<void>(array, [](void* object) { Py_DECREF(static_cast<PyObject*>(object)); }));
    Py_RETURN_NONE;
  });
}

// NumPy's name of an element type ("float64", "complex128", "object").
std::string type_name_of(PyArray_Descr* type) {
  PyObject* text = PyObject_Str(reinterpret_cast<PyObject*>(type));
  const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
  std::string name = utf8 ? utf8 : "this element type";
  Py_XDECREF(text);
  PyErr_Clear();
  return name;
}

PyObject* kx_put_instructions(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, num_ops;
    PyArrayObject* array;
    parse(args, "IO!I", &handle, &PyArray_Type, &array, &num_ops);
    OpFilter* filter = lookup(handle);
    if (static_cast<uint64_t>(length_of(array)) != num_ops)
      fail("Error: put_instructions array length differs from num_ops argument.");
    if (num_ops == 0) Py_RETURN_NONE;
    // The bits of floats, complex numbers or object pointers are never records, whatever their size.
    PyArray_Descr* type = PyArray_DESCR(array);
    if (PyArray_ISFLOAT(array) || PyArray_ISCOMPLEX(array) || PyDataType_REFCHK(type))
      throw std::runtime_error("Error: put_instructions() array must hold 88-byte records (kxsim.records.RECORD_DTYPE "
                               "or 64-bit integers), not " + type_name_of(type) + ".");
    if (!PyArray_IS_C_CONTIGUOUS(array) ||
        static_cast<uint64_t>(PyArray_NBYTES(array)) < uint64_t(num_ops) * sizeof(QPUOp))
      fail("Error: put_instructions() array must be C-contiguous and hold num_ops 88-byte records.");
    const void* data = PyArray_DATA(array);
    if (reinterpret_cast<uintptr_t>(data) % alignof(QPUOp) == 0) {
      filter->put_instructions(static_cast<const QPUOp*>(data), num_ops);
    } else {
      std::vector<QPUOp> aligned(num_ops);
      std::memcpy(aligned.data(), data, num_ops * sizeof(QPUOp));
      filter->put_instructions(aligned.data(), num_ops);
    }
    Py_RETURN_NONE;
  });
}

PyObject* kx_new_native_filter(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* name;
    parse(args, "s", &name);
    const uint64_t handle = FilterRegistry::process_registry().add(Veltrane::AllocateNew(nullptr, name, 0, 0));
    return Py_BuildValue("I", static_cast<unsigned int>(handle));
  });
}

PyObject* kx_delete_native_filter(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    parse(args, "I", &handle);
    lookup(handle);
    FilterRegistry::process_registry().delete_filter(handle);
    Py_RETURN_NONE;
  });
}

// Functions of the shape (handle) -> one filter call.
template <typename Call>
PyObject* with_filter(PyObject* args, Call&& call) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    parse(args, "I", &handle);
    return call(lookup(handle));
  });
}

PyObject* kx_set_random(PyObject*, PyObject* args) {
  return with_filter(args, [](OpFilter* f) -> PyObject* {
    f->set_random();
    Py_RETURN_NONE;
  });
}

PyObject* kx_normalize(PyObject*, PyObject* args) {
  return with_filter(args, [](OpFilter* f) { return Py_BuildValue("d", f->normalize()); });
}

PyObject* kx_pps(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, x_mask, z_mask;
    parse(args, "III", &handle, &x_mask, &z_mask);
    return Py_BuildValue("d", lookup(handle)->pps(x_mask, z_mask));
  });
}

PyObject* kx_postselect(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, value, mask;
    parse(args, "III", &handle, &value, &mask);
    lookup(handle)->postselect(value, mask);
    Py_RETURN_NONE;
  });
}

PyObject* kx_peek_num_nonzero_terms(PyObject*, PyObject* args) {
  return with_filter(args, [](OpFilter* f) {
    return Py_BuildValue("I", static_cast<unsigned int>(f->peek_num_nonzero_terms()));
  });
}

PyObject* kx_peek_n_biggest_terms(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, n;
    PyArrayObject *indices, *amps;
    parse(args, "IIO!O!", &handle, &n, &PyArray_Type, &indices, &PyArray_Type, &amps);
    OpFilter* filter = lookup(handle);
    // Indices are written as 8-byte words; the element must be 8 bytes wide as well, and must not
    // hold object references, which raw words would overwrite.
    if (PyTypeNum_ISCOMPLEX(PyArray_TYPE(indices)) || PyDataType_REFCHK(PyArray_DESCR(indices)) ||
        PyArray_NDIM(indices) < 1 || PyArray_STRIDE(indices, 0) != 8 || PyArray_ITEMSIZE(indices) != 8)
      fail("Error: peek_n_biggest_terms() dest_indoces must be an array of type int");
    check_complex(amps, "Error: peek_n_biggest_terms() dest_amplitudes must be an array of type complex128");
    check_writeable(indices, "Error: peek_n_biggest_terms() dest_indoces must be writeable");
    check_writeable(amps, "Error: peek_n_biggest_terms() dest_amplitudes must be writeable");
    check_length(indices, n, "Error: peek_n_biggest_terms() dest_indoces holds fewer than n entries");
    check_length(amps, n, "Error: peek_n_biggest_terms() dest_amplitudes holds fewer than n entries");
    filter->peek_n_biggest_terms(n, static_cast<uint64_t*>(PyArray_DATA(indices)), amplitudes(amps));
    Py_RETURN_NONE;
  });
}

PyObject* kx_peek_value(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, index;
    PyArrayObject* array;
    parse(args, "IIO!", &handle, &index, &PyArray_Type, &array);
    OpFilter* filter = lookup(handle);
    check_complex(array, "Error: peek_value() dest_amplitude must be an array of type complex128");
    check_writeable(array, "Error: peek_value() dest_amplitude must be writeable");
    check_length(array, 1, "Error: peek_value() dest_amplitude must hold at least one element");
    filter->peek_value(index, amplitudes(array));
    Py_RETURN_NONE;
  });
}

PyObject* kx_random_seed(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, seed;
    parse(args, "II", &handle, &seed);
    set_random_seed(seed);
    seed_stabilizer_resets(seed);
    Py_RETURN_NONE;
  });
}

PyObject* kx_peek_read_probability(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, value, mask;
    double real;
    parse(args, "IIId", &handle, &value, &mask, &real);
    return Py_BuildValue("d", lookup(handle)->peek_read_probability(value, mask, real));
  });
}

PyObject* kx_fetch_read_result(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, count;
    int first;
    parse(args, "IiI", &handle, &first, &count);
    const uint64_t bits = lookup(handle)->fetch_read_result(static_cast<int64_t>(first), count);
    return Py_BuildValue("I", static_cast<unsigned int>(bits));
  });
}

PyObject* kx_setup_sim_params(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, block_qubits, ram_gb, threads, randomized, opencl, async, verbose;
    parse(args, "IIIIIIII", &handle, &block_qubits, &ram_gb, &threads, &randomized, &opencl, &async,
          &verbose);
    auto& params = lookup(handle)->sim_params();
    params["num_block_qubits"] = block_qubits;
    params["max_ram_size_gb"] = ram_gb;
    params["max_num_threads"] = threads;
    params["randomized"] = randomized != 0;
    params["use_opencl"] = opencl != 0;
    params["async"] = async != 0;
    params["verbose"] = verbose != 0;
    Py_RETURN_NONE;
  });
}

PyObject* kx_enable_qubit_debugging(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, flag;
    parse(args, "II", &handle, &flag);
    lookup(handle)->set_qubit_debugging(flag != 0);
    Py_RETURN_NONE;
  });
}

PyObject* kx_finish(PyObject*, PyObject* args) {
  return with_filter(args, [](OpFilter* f) -> PyObject* {
    f->finish();
    Py_RETURN_NONE;
  });
}

PyObject* kx_connect(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    const char* host;
    int port;
    double timeout;
    parse(args, "Isid", &handle, &host, &port, &timeout);
    OpFilter* filter = lookup(handle);
    std::string status;
    filter->connect(host, port, timeout, status);
    return text_result(status);
  });
}

PyObject* kx_disconnect(PyObject*, PyObject* args) {
  return with_filter(args, [](OpFilter* f) {
    std::string status;
    f->disconnect(status);
    return text_result(status);
  });
}

PyObject* kx_get_status(PyObject*, PyObject* args) {
  return with_filter(args, [](OpFilter* f) {
    std::string status;
    f->get_status(status);
    return text_result(status);
  });
}

PyObject* kx_get_next_event(PyObject*, PyObject* args) {
  return with_filter(args, [](OpFilter* f) -> PyObject* {
    if (f->events.empty()) Py_RETURN_NONE;
    const Veltrane::OpEvent& event = f->events.front();
    npy_intp size = static_cast<npy_intp>(event.stack.ids.size());
    PyObject* ids = PyArray_SimpleNew(1, &size, NPY_UINT64);
    if (!ids) return nullptr;
    if (size) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(ids)), event.stack.ids.data(), size * 8);
    PyObject* result = Py_BuildValue("(NNIN)", text_result(event.name), text_result(event.message),
                                     static_cast<unsigned int>(event.id), ids);
    if (!result) return nullptr;
    f->events.erase(f->events.begin());
    return result;
  });
}

PyMethodDef methods[] = {
    {"pull_state", kx_pull_state, METH_VARARGS, nullptr},
    {"pull_state_specific", kx_pull_state_specific, METH_VARARGS, nullptr},
    {"push_state", kx_push_state, METH_VARARGS, nullptr},
    {"check_state", kx_check_state, METH_VARARGS, nullptr},
    {"override_state_buffer", kx_override_state_buffer, METH_VARARGS, nullptr},
    {"put_instructions", kx_put_instructions, METH_VARARGS, nullptr},
    {"new_native_filter", kx_new_native_filter, METH_VARARGS, nullptr},
    {"delete_native_filter", kx_delete_native_filter, METH_VARARGS, nullptr},
    {"set_random", kx_set_random, METH_VARARGS, nullptr},
    {"normalize", kx_normalize, METH_VARARGS, nullptr},
    {"pps", kx_pps, METH_VARARGS, nullptr},
    {"postselect", kx_postselect, METH_VARARGS, nullptr},
    {"peek_num_nonzero_terms", kx_peek_num_nonzero_terms, METH_VARARGS, nullptr},
    {"peek_n_biggest_terms", kx_peek_n_biggest_terms, METH_VARARGS, nullptr},
    {"peek_value", kx_peek_value, METH_VARARGS, nullptr},
    {"random_seed", kx_random_seed, METH_VARARGS, nullptr},
    {"peek_read_probability", kx_peek_read_probability, METH_VARARGS, nullptr},
    {"fetch_read_result", kx_fetch_read_result, METH_VARARGS, nullptr},
    {"setup_sim_params", kx_setup_sim_params, METH_VARARGS, nullptr},
    {"enable_qubit_debugging", kx_enable_qubit_debugging, METH_VARARGS, nullptr},
    {"finish", kx_finish, METH_VARARGS, nullptr},
    {"connect", kx_connect, METH_VARARGS, nullptr},
    {"disconnect", kx_disconnect, METH_VARARGS, nullptr},
    {"get_status", kx_get_status, METH_VARARGS, nullptr},
    {"get_next_event", kx_get_next_event, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "libkxsim", nullptr, sizeof(ModuleState), methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__lib_kx_sim(void) {
  PyObject* module = PyModule_Create2(&module_def, 1013);
  if (!module) return nullptr;
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  state->error_class = PyErr_NewException("kx_sim.Error", nullptr, nullptr);
  if (!state->error_class) {
    Py_DECREF(module);
    return nullptr;
  }
  // NumPy's own import: tries numpy._core, falls back to numpy.core, checks ABI, feature level
  // and byte order, and on failure prints the cause and raises ImportError.
  if (_import_array() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
