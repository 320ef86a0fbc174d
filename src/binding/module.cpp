// The CPython module "libkxsim": its functions and their method table. No simulation logic lives
// here; each function converts and checks its arguments (arguments.h), finds a filter by handle
// and calls one operation.
//
// The interpreter lock is released for the engine's work and every wait, so that other Python
// threads run meanwhile. A filter runs one call at a time (its registry lease). Locks are taken in
// one order only: a lease is never waited for while the interpreter lock is held, and the
// interpreter lock may be taken while a lease is held (to build a result, or to let go of a NumPy
// array the filter kept). The registry's own lock is only ever held for a look-up.
//
// Ctrl-C: between stretches of records and while it waits for the network, the engine asks the
// interrupt hook (calls.h), which takes the interpreter lock back for a moment on the main
// thread and runs Python's signal handlers. When one raises (KeyboardInterrupt), the engine ends
// the call at a record boundary as a failing record would, and the call returns with that
// exception. Taking the lock while the lease is held is the order above, so no thread waits for
// this call's lease while holding the interpreter lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define PY_ARRAY_UNIQUE_SYMBOL kxsim_ARRAY_API
#include <numpy/arrayobject.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/arguments.h"
#include "binding/calls.h"
#include "binding/lib_kx_sim_docs.h"  // written from python/_lib_kx_sim.pyi at build time
#include "composition/filter_factory.h"
#include "composition/filter_registry.h"
#include "filters/op_filter.h"
#include "util/interrupt.h"
#include "util/random.h"

using namespace binding;
using Veltrane::Complex;
using Veltrane::FilterRegistry;
using Veltrane::OpFilter;
using Veltrane::QPUOp;

namespace {

struct ModuleState {
  PyObject* error_class;
};

// The text buffers are the call's own: calls on other filters may run at the same time.
PyObject* kx_pull_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    PyArrayObject* array;
    parse(args, "IO!", &handle, &PyArray_Type, &array);
    SlotRef slot = lookup(handle);
    check_complex(array, "Error: pull_state() dest buffer must be an array of type complex128",
                  "pull_state() dest buffer");
    check_writeable(array, "Error: pull_state() dest buffer must be writeable");
    std::string text;
    Complex* buffer = amplitudes(array);
    const uint64_t count = length_of(array);
    engine(slot, [&](OpFilter* f) { f->pull_state(buffer, text, count); });
    return text_result(text);
  });
}

PyObject* kx_pull_state_specific(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    PyArrayObject* array;
    U64 mask{"pull_state_specific() qubit mask"};
    parse(args, "IO!O&", &handle, &PyArray_Type, &array, to_u64, &mask);
    SlotRef slot = lookup(handle);
    check_complex(array, "Error: pull_state() dest buffer must be an array of type complex128",
                  "pull_state() dest buffer");
    check_writeable(array, "Error: pull_state() dest buffer must be writeable");
    std::string text;
    Complex* buffer = amplitudes(array);
    const uint64_t count = length_of(array);
    engine(slot, [&](OpFilter* f) { f->pull_state_specific(text, buffer, mask.value, count); });
    return text_result(text);
  });
}

PyObject* kx_push_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    PyArrayObject* array;
    U64 mask{"push_state() qubit mask"};
    parse(args, "IO!O&", &handle, &PyArray_Type, &array, to_u64, &mask);
    SlotRef slot = lookup(handle);
    check_complex(array, "Error: push_state() dest buffer must be an array of type complex128",
                  "push_state() source buffer");
    const Complex* source = amplitudes(array);
    const uint64_t count = length_of(array);
    engine(slot, [&](OpFilter* f) {
      // A NaN or infinite amplitude is no state: every probability drawn from it would be NaN.
      for (uint64_t i = 0; i < count; ++i)
        if (!std::isfinite(source[i].real()) || !std::isfinite(source[i].imag()))
          fail("Error: push_state() source buffer holds a NaN or infinite amplitude at index " + std::to_string(i) +
               ".");
      f->push_state(source, mask.value, count);
    });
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
    SlotRef slot = lookup(handle);
    check_complex(array, "Error: check_state() buffer must be an array of type complex128", "check_state() buffer");
    const Complex* expected = amplitudes(array);
    const uint64_t count = length_of(array);
    const bool same = engine(slot, [&](OpFilter* f) { return f->check_state(expected, tolerance, flag != 0, count); });
    return Py_BuildValue("i", same ? 1 : 0);
  });
}

PyObject* kx_override_state_buffer(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    PyArrayObject* array;
    parse(args, "IO!", &handle, &PyArray_Type, &array);
    SlotRef slot = lookup(handle);
    const npy_intp length = length_of(array);
    if ((length & -length) != length)
      fail("Error: override_state_buffer() buffer must be an power of 2 in length");
    check_complex(array, "Error: override_state_buffer() buffer must be an array of type complex128",
                  "override_state_buffer() buffer");
    check_writeable(array, "Error: override_state_buffer() buffer must be writeable");
    if (length < 2) fail("Error: override_state_buffer() buffer must hold at least 2 amplitudes");
    uint64_t qubits = 0;
    while ((npy_intp(1) << qubits) < length) ++qubits;
    // Once the override succeeds the array is the state storage: the filter holds a reference
    // until its machine lets it go, which may happen in a call without the interpreter lock.
    Py_INCREF(array);
    std::shared_ptr<void> owner(array, [](void* object) {
      WithGil held;
      Py_DECREF(static_cast<PyObject*>(object));
    });
    Complex* buffer = amplitudes(array);
    engine(slot, [&](OpFilter* f) {
      f->override_state_buffer(buffer, qubits);
      f->hold_state_buffer(std::move(owner));
    });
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
    unsigned int handle;
    PyArrayObject* array;
    U64 count{"put_instructions() num_ops"};
    parse(args, "IO!O&", &handle, &PyArray_Type, &array, to_u64, &count);
    const uint64_t num_ops = count.value;
    SlotRef slot = lookup(handle);
    if (static_cast<uint64_t>(length_of(array)) != num_ops)
      fail("Error: put_instructions array length differs from num_ops argument.");
    if (num_ops == 0) Py_RETURN_NONE;
    // The bits of floats, complex numbers or object pointers are never records, whatever their size.
    PyArray_Descr* type = PyArray_DESCR(array);
    if (PyArray_ISFLOAT(array) || PyArray_ISCOMPLEX(array) || PyDataType_REFCHK(type))
      throw std::runtime_error("Error: put_instructions() array must hold 88-byte records (kxsim.records.RECORD_DTYPE "
                               "or 64-bit integers), not " + type_name_of(type) + ".");
    check_record_byte_order(array);
    // Exactly num_ops records: with longer rows the records would be read out of step with them.
    if (!PyArray_IS_C_CONTIGUOUS(array) || static_cast<uint64_t>(PyArray_NBYTES(array)) / sizeof(QPUOp) != num_ops ||
        static_cast<uint64_t>(PyArray_NBYTES(array)) % sizeof(QPUOp) != 0)
      fail("Error: put_instructions() array must be C-contiguous and hold num_ops 88-byte records.");
    const void* data = PyArray_DATA(array);
    engine(slot, [&](OpFilter* f) {
      if (reinterpret_cast<uintptr_t>(data) % alignof(QPUOp) == 0) {
        f->put_instructions(static_cast<const QPUOp*>(data), num_ops);
      } else {
        std::vector<QPUOp> aligned(num_ops);
        std::memcpy(aligned.data(), data, num_ops * sizeof(QPUOp));
        f->put_instructions(aligned.data(), num_ops);
      }
    });
    Py_RETURN_NONE;
  });
}

PyObject* kx_new_native_filter(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* name;
    parse(args, "s", &name);
    const uint64_t handle = FilterRegistry::process_registry().add(Veltrane::AllocateNew(name));
    return Py_BuildValue("I", static_cast<unsigned int>(handle));
  });
}

// Waits for a call under way on the filter, then destroys it.
PyObject* kx_delete_native_filter(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    parse(args, "I", &handle);
    lookup(handle);
    bool deleted;
    {
      WithoutGil released;
      deleted = FilterRegistry::process_registry().delete_filter(handle);
    }
    if (!deleted) fail("Error: native filter not found.");  // another thread's delete came first
    Py_RETURN_NONE;
  });
}

// Functions of the shape (handle) -> one filter call as the engine's work -> None.
template <typename Call>
PyObject* with_filter(PyObject* args, Call&& call) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    parse(args, "I", &handle);
    engine(lookup(handle), call);
    Py_RETURN_NONE;
  });
}

PyObject* kx_set_random(PyObject*, PyObject* args) {
  return with_filter(args, [](OpFilter* f) { f->set_random(); });
}

PyObject* kx_normalize(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    parse(args, "I", &handle);
    const double total = engine(lookup(handle), [](OpFilter* f) { return f->normalize(); });
    return Py_BuildValue("d", total);
  });
}

PyObject* kx_pps(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    U64 x_mask{"pps() x_mask"}, z_mask{"pps() z_mask"};
    parse(args, "IO&O&", &handle, to_u64, &x_mask, to_u64, &z_mask);
    const double p = engine(lookup(handle), [&](OpFilter* f) { return f->pps(x_mask.value, z_mask.value); });
    return Py_BuildValue("d", p);
  });
}

PyObject* kx_postselect(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    U64 value{"postselect() value"}, mask{"postselect() qubit mask"};
    parse(args, "IO&O&", &handle, to_u64, &value, to_u64, &mask);
    engine(lookup(handle), [&](OpFilter* f) { f->postselect(value.value, mask.value); });
    Py_RETURN_NONE;
  });
}

PyObject* kx_peek_num_nonzero_terms(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    parse(args, "I", &handle);
    const uint64_t terms = engine(lookup(handle), [](OpFilter* f) { return f->peek_num_nonzero_terms(); });
    return Py_BuildValue("I", static_cast<unsigned int>(terms));
  });
}

PyObject* kx_peek_n_biggest_terms(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    U64 n{"peek_n_biggest_terms() n"};
    PyArrayObject *indices, *amps;
    parse(args, "IO&O!O!", &handle, to_u64, &n, &PyArray_Type, &indices, &PyArray_Type, &amps);
    SlotRef slot = lookup(handle);
    // Indices are written as 8-byte unsigned integers: the element must be an 8-byte integer
    // (a float64 would read as another number, and object references would be overwritten).
    if (!PyTypeNum_ISINTEGER(PyArray_TYPE(indices)) || PyDataType_REFCHK(PyArray_DESCR(indices)) ||
        PyArray_NDIM(indices) < 1 || PyArray_STRIDE(indices, 0) != 8 || PyArray_ITEMSIZE(indices) != 8)
      fail("Error: peek_n_biggest_terms() dest_indoces must be an array of type int");
    check_byte_order(indices, "peek_n_biggest_terms() dest_indices");
    check_complex(amps, "Error: peek_n_biggest_terms() dest_amplitudes must be an array of type complex128",
                  "peek_n_biggest_terms() dest_amplitudes");
    check_writeable(indices, "Error: peek_n_biggest_terms() dest_indoces must be writeable");
    check_writeable(amps, "Error: peek_n_biggest_terms() dest_amplitudes must be writeable");
    check_length(indices, n.value, "Error: peek_n_biggest_terms() dest_indoces holds fewer than n entries");
    check_length(amps, n.value, "Error: peek_n_biggest_terms() dest_amplitudes holds fewer than n entries");
    uint64_t* index_buffer = static_cast<uint64_t*>(PyArray_DATA(indices));
    Complex* amplitude_buffer = amplitudes(amps);
    engine(slot, [&](OpFilter* f) { f->peek_n_biggest_terms(n.value, index_buffer, amplitude_buffer); });
    Py_RETURN_NONE;
  });
}

PyObject* kx_peek_value(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    U64 index{"peek_value() basis index"};
    PyArrayObject* array;
    parse(args, "IO&O!", &handle, to_u64, &index, &PyArray_Type, &array);
    SlotRef slot = lookup(handle);
    check_complex(array, "Error: peek_value() dest_amplitude must be an array of type complex128",
                  "peek_value() dest_amplitude");
    check_writeable(array, "Error: peek_value() dest_amplitude must be writeable");
    check_length(array, 1, "Error: peek_value() dest_amplitude must hold at least one element");
    Complex* out = amplitudes(array);
    engine(slot, [&](OpFilter* f) { f->peek_value(index.value, out); });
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
    unsigned int handle;
    U64 value{"peek_read_probability() value"}, mask{"peek_read_probability() qubit mask"};
    double real;
    parse(args, "IO&O&d", &handle, to_u64, &value, to_u64, &mask, &real);
    const double p =
        engine(lookup(handle), [&](OpFilter* f) { return f->peek_read_probability(value.value, mask.value, real); });
    return Py_BuildValue("d", p);
  });
}

// All `count` bits, as one Python integer (bit k = flag first + k). One machine fetch returns at
// most 64 flags, so wider counts are fetched 64 at a time; more flags than a filter can hold apart
// are refused, as beyond them the references name the same flags again.
PyObject* kx_fetch_read_result(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    int first;
    U64 count{"fetch_read_result() count"};
    parse(args, "IiO&", &handle, &first, to_u64, &count);
    SlotRef slot = lookup(handle);
    const bool one_word = count.value <= 64;
    std::vector<uint64_t> words(1, 0);
    const auto fetch = [&](OpFilter* f) {
      const uint64_t most = f->qpu->read_flag_modulus;
      if (count.value > most)
        fail("Error: fetch_read_result() count must be at most " + std::to_string(most) +
             ", the number of read flags.");
      words.resize((count.value + 63) / 64 + (count.value == 0));
      for (uint64_t k = 0; k * 64 < count.value; ++k) {
        const uint64_t n = count.value - k * 64 < 64 ? count.value - k * 64 : 64;
        words[k] = f->fetch_read_result(static_cast<int64_t>(first) + static_cast<int64_t>(k * 64), n);
      }
    };
    if (one_word) {
      bookkeeping(slot, fetch);
      return PyLong_FromUnsignedLongLong(words[0]);
    }
    engine(slot, fetch);
    // The words are little-endian in memory, as int.from_bytes reads them.
    return PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", "y#s",
                               reinterpret_cast<const char*>(words.data()),
                               static_cast<Py_ssize_t>(words.size() * sizeof(uint64_t)), "little");
  });
}

PyObject* kx_setup_sim_params(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, block_qubits, ram_gb, threads, randomized, opencl, async, verbose;
    parse(args, "IIIIIIII", &handle, &block_qubits, &ram_gb, &threads, &randomized, &opencl, &async,
          &verbose);
    bookkeeping(lookup(handle), [&](OpFilter* f) {
      auto& params = f->sim_params();
      params.num_block_qubits = block_qubits;
      params.max_ram_size_gb = ram_gb;
      params.max_num_threads = threads;
      params.randomized = randomized != 0;
      params.use_opencl = opencl != 0;
      params.async = async != 0;
      params.verbose = verbose != 0;
    });
    Py_RETURN_NONE;
  });
}

PyObject* kx_enable_qubit_debugging(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle, flag;
    parse(args, "II", &handle, &flag);
    bookkeeping(lookup(handle), [&](OpFilter* f) { f->set_qubit_debugging(flag != 0); });
    Py_RETURN_NONE;
  });
}

PyObject* kx_finish(PyObject*, PyObject* args) {
  return with_filter(args, [](OpFilter* f) { f->finish(); });
}

PyObject* kx_connect(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    const char* host;
    int port;
    double timeout;
    parse(args, "Isid", &handle, &host, &port, &timeout);
    SlotRef slot = lookup(handle);
    const std::string host_name = host;
    std::string status;
    engine(slot, [&](OpFilter* f) { f->connect(host_name, port, timeout, status); });
    return text_result(status);
  });
}

PyObject* kx_disconnect(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    parse(args, "I", &handle);
    std::string status;
    engine(lookup(handle), [&](OpFilter* f) { f->disconnect(status); });
    return text_result(status);
  });
}

PyObject* kx_get_status(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    parse(args, "I", &handle);
    std::string status;
    bookkeeping(lookup(handle), [&](OpFilter* f) { f->get_status(status); });
    return text_result(status);
  });
}

// The event leaves the filter only once its tuple is built.
PyObject* kx_get_next_event(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    parse(args, "I", &handle);
    return bookkeeping(lookup(handle), [](OpFilter* f) -> PyObject* {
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
    PyModuleDef_HEAD_INIT, "libkxsim", lib_kx_sim_docs::module_doc, sizeof(ModuleState), methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__lib_kx_sim(void) {
  attach_docs(methods, lib_kx_sim_docs::functions);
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
  PyObject* thread_module = PyImport_ImportModule("_thread");
  PyObject* ident = thread_module ? PyObject_CallMethod(thread_module, "_get_main_thread_ident", nullptr) : nullptr;
  if (!ident) {
    // Before Python 3.13: the threading module's main thread.
    PyErr_Clear();
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
    Py_XDECREF(main);
    Py_XDECREF(threading);
  }
  Py_XDECREF(thread_module);
  const unsigned long main_thread_ident = ident ? PyLong_AsUnsignedLong(ident) : 0;
  Py_XDECREF(ident);
  if (PyErr_Occurred()) {
    Py_DECREF(module);
    return nullptr;
  }
  install_interrupt_hook(main_thread_ident);
  return module;
}
