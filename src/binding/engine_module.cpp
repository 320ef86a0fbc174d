// The CPython module "kxsim._engine": engine state handed to Python as NumPy arrays, for the
// package's own layers (kxsim.qiskit, the executor). It reaches the filters through the same
// registry as "libkxsim" (both modules link the one shared core library), so a handle made there
// works here. Every failure is a RuntimeError with the engine's text.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define PY_ARRAY_UNIQUE_SYMBOL kxsim_engine_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/engine_docs.h"  // written from python/kxsim/_engine.pyi at build time
#include "binding/engine_messages.h"
#include "binding/guards.h"
#include "composition/filter_registry.h"
#include "filters/op_filter.h"
#include "stabilizer/op_filter_clifford.h"
#include "util/byte_size.h"
#include "util/memory_probe.h"

using namespace binding;
using Veltrane::FilterRegistry;
using Veltrane::OpFilter;
using Veltrane::OpFilter_CliffordQPUSim;

namespace {

unsigned int handle_argument(PyObject* args) {
  unsigned int handle;
  if (!PyArg_ParseTuple(args, "I", &handle)) fail("Error: argument parsing error.");
  return handle;
}

// The filter, leased for this call as "libkxsim" leases it: that module runs the engine's work
// without the interpreter lock, so a call of another thread on the filter is waited for (with the
// lock released), and the filter cannot be deleted before the lease ends.
class Leased {
 public:
  explicit Leased(unsigned int handle) {
    const auto slot = FilterRegistry::process_registry().find(handle);
    if (!slot) fail("Error: native filter not found.");
    lease_ = FilterRegistry::Lease(slot, std::try_to_lock);
    if (!lease_.owns()) {
      PyThreadState* state = PyEval_SaveThread();
      lease_ = FilterRegistry::Lease(slot);
      PyEval_RestoreThread(state);
    }
    if (!lease_.filter()) fail("Error: native filter not found.");  // deleted while this call waited
  }
  OpFilter* operator->() const { return lease_.filter(); }
  OpFilter* get() const { return lease_.filter(); }

 private:
  FilterRegistry::Lease lease_;
};

// An owned reference that is released on every way out, exceptions included.
class Owned {
 public:
  explicit Owned(PyObject* object) : object_(object) {}
  ~Owned() { Py_XDECREF(object_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  PyObject* get() const { return object_; }
  PyObject* release() {
    PyObject* out = object_;
    object_ = nullptr;
    return out;
  }
  template <typename T>
  T* data() const {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(object_)));
  }

 private:
  PyObject* object_;
};

// A new C-ordered array; a failed allocation is refused like the engine's own failures.
PyObject* new_array(int dims, npy_intp* shape, int type, const char* what) {
  PyObject* array = PyArray_ZEROS(dims, shape, type, 0);
  if (!array) {
    PyErr_Clear();
    fail(what);
  }
  return array;
}

PyObject* kx_tableau(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const Leased filter(handle_argument(args));
    auto* clifford = dynamic_cast<OpFilter_CliffordQPUSim*>(filter.get());
    if (!clifford) fail("Error: tableau() needs a StreamCliffordQPU filter.");
    if (!clifford->state) fail("qc.reset() has not been called or did not succeed.");
    const StabilizerState& state = *clifford->state;
    const npy_intp n = state.num_qubits;
    // Refused before allocating: an over-committed allocation would be granted and the process
    // killed while the bits are written. The tableau itself holds an eighth of this.
    const uint64_t needed = 4 * static_cast<uint64_t>(n) * static_cast<uint64_t>(n) + 2 * static_cast<uint64_t>(n);
    if (!Veltrane::memory_can_hold(needed))
      throw std::runtime_error("Error: tableau() of " + std::to_string(n) + " qubits needs " + human_byte_size(needed) +
                               " for its arrays, more than the memory available.");
    npy_intp bits_shape[2] = {2 * n, n}, phase_shape[1] = {2 * n};
    const char* memory = "Error: tableau() has no memory for its arrays.";
    Owned x(new_array(2, bits_shape, NPY_UINT8, memory));
    Owned z(new_array(2, bits_shape, NPY_UINT8, memory));
    Owned phase(new_array(1, phase_shape, NPY_UINT8, memory));
    state.copy_bits(x.data<uint8_t>(), z.data<uint8_t>(), phase.data<uint8_t>());
    PyObject* result = PyTuple_Pack(3, x.get(), z.get(), phase.get());
    if (!result) {
      PyErr_Clear();
      fail(memory);
    }
    return result;
  });
}

PyObject* kx_read_flags(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const Leased filter(handle_argument(args));
    const std::vector<uint64_t>& words = filter->qpu->read_flags;
    npy_intp shape[1] = {static_cast<npy_intp>(words.size())};
    Owned array(new_array(1, shape, NPY_UINT64, "Error: read_flags() has no memory for its array."));
    if (!words.empty()) std::memcpy(array.data<uint64_t>(), words.data(), words.size() * sizeof(uint64_t));
    return array.release();
  });
}

PyObject* kx_read_flag_words(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const uint64_t count = Leased(handle_argument(args))->qpu->read_flags.size();
    return PyLong_FromUnsignedLongLong(count);
  });
}

PyObject* kx_set_gate_fusion(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    long long qubits;
    if (!PyArg_ParseTuple(args, "IL", &handle, &qubits)) fail("Error: argument parsing error.");
    if (qubits < 0 || qubits > 5)
      fail("Error: set_gate_fusion() takes 0 (off) to 5 qubits, not " + std::to_string(qubits) + ".");
    Leased(handle)->sim_params().fusion_qubits = qubits;
    Py_RETURN_NONE;
  });
}

PyMethodDef methods[] = {
    {"tableau", kx_tableau, METH_VARARGS, nullptr},
    {"read_flags", kx_read_flags, METH_VARARGS, nullptr},
    {"read_flag_words", kx_read_flag_words, METH_VARARGS, nullptr},
    {"set_gate_fusion", kx_set_gate_fusion, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "kxsim._engine", engine_docs::module_doc, 0, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__engine(void) {
  attach_docs(methods, engine_docs::functions);
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  if (install_message_hook(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  if (_import_array() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
