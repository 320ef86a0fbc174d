// The CPython module "kxsim._engine": engine state handed to Python as NumPy arrays, for the
// package's own layers (kxsim.qiskit, the executor). It reaches the filters through the same
// registry as "libkxsim" (both modules link the one shared core library), so a handle made there
// works here. Every failure is a RuntimeError with the engine's text.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
// This name differs from the one "libkxsim" uses, so this module has a NumPy function table of its
// own. _import_array() in PyInit__engine fills it, and no array function may be called before
// that.
#define PY_ARRAY_UNIQUE_SYMBOL kxsim_engine_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/byte_order.h"
#include "binding/engine_docs.h"  // written from python/kxsim/_engine.pyi at build time
#include "binding/engine_messages.h"
#include "binding/guards.h"
#include "composition/filter_registry.h"
#include "filters/op_filter.h"
#include "frames/frame_program.h"
#include "frames/frame_sampler.h"
#include "sparse/op_filter_sparse.h"
#include "machine/noise_channel.h"
#include "stabilizer/op_filter_clifford.h"
#include "statevector/op_filter_qpusim.h"
#include "trajectories/trajectory_runner.h"
#include "util/byte_size.h"
#include "util/interrupt.h"
#include "util/memory_probe.h"
#include "util/random.h"
#include "util/shot_table.h"

using namespace binding;
using Veltrane::FilterRegistry;
using Veltrane::OpFilter;
using Veltrane::OpFilter_CliffordQPUSim;
using Veltrane::QPUOp;
using Veltrane::OpFilter_QPUSim;
using Veltrane::OpFilter_SparseSVSim;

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
  // Takes the lease without waiting when the filter is idle, which spares giving up the
  // interpreter lock. Only when another call holds the filter does it wait. The filter is looked
  // at last, since a slot that was found can still be empty by the time its lease is obtained.
  explicit Leased(unsigned int handle) {
    const auto slot = FilterRegistry::process_registry().find(handle);
    if (!slot) fail("Error: native filter not found.");
    lease_ = FilterRegistry::Lease(slot, std::try_to_lock);
    if (!lease_.owns()) {
      // The call that holds the lease may need the interpreter lock before it can finish, for
      // instance to look for a signal or to hand over a message. Waiting here with the lock held
      // would then block both threads for good.
      PyThreadState* state = PyEval_SaveThread();
      lease_ = FilterRegistry::Lease(slot);
      PyEval_RestoreThread(state);
    }
    if (!lease_.filter()) fail("Error: native filter not found.");  // deleted while this call waited
  }
  OpFilter* operator->() const { return lease_.filter(); }
  // The pointer is good only while this object lives, because the lease ends with it. Nothing may
  // keep it beyond the call.
  OpFilter* get() const { return lease_.filter(); }

 private:
  FilterRegistry::Lease lease_;
};

// An owned reference that is released on every way out, exceptions included.
class Owned {
 public:
  // Takes over the caller's reference without adding one. Null is accepted, so the result of a
  // Python call can be wrapped first and tested afterwards.
  explicit Owned(PyObject* object) : object_(object) {}
  ~Owned() { Py_XDECREF(object_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  PyObject* get() const { return object_; }
  // Hands the reference to the caller and forgets it, so the destructor then has nothing to drop.
  // Used to return the finished object to Python.
  PyObject* release() {
    PyObject* out = object_;
    object_ = nullptr;
    return out;
  }
  // The object must be a NumPy array whose element type matches T: neither is checked here.
  template <typename T>
  T* data() const {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(object_)));
  }

 private:
  PyObject* object_;
};

// A new C-ordered array; a failed allocation is refused like the engine's own failures.
PyObject* new_array(int dims, npy_intp* shape, int type, const char* what) {
  // The elements start as zero, and the final 0 asks for C order, which the byte copies into these
  // arrays rely on. The caller owns the new reference.
  PyObject* array = PyArray_ZEROS(dims, shape, type, 0);
  if (!array) {
    // Python's own error is dropped so that the text in `what` is the one reported.
    PyErr_Clear();
    fail(what);
  }
  return array;
}

// Returns the tuple (x, z, phase) of byte arrays: x and z have 2n rows of n columns and phase has
// 2n entries, for n qubits. The bits are copied while the lease is held, so the arrays stay valid
// whatever happens to the filter later.
PyObject* kx_tableau(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const Leased filter(handle_argument(args));
    auto* clifford = dynamic_cast<OpFilter_CliffordQPUSim*>(filter.get());
    if (!clifford) fail("Error: tableau() needs a StreamCliffordQPU filter.");
    // The filter can exist without a state, so the pointer is tested before it is followed.
    if (!clifford->state) fail("qc.reset() has not been called or did not succeed.");
    const StabilizerState& state = *clifford->state;
    const npy_intp n = state.num_qubits;
    // Refused before allocating: an over-committed allocation would be granted and the process
    // killed while the bits are written. The tableau itself holds an eighth of this.
    const uint64_t needed = 4 * static_cast<uint64_t>(n) * static_cast<uint64_t>(n) + 2 * static_cast<uint64_t>(n);
    // The sum counts one byte per entry: two arrays of 2n x n and one of 2n. For n = 1000 that is
    // 4,000,000 + 2,000 = 4,002,000 bytes. It is computed in 64 bits from the widened n, and must
    // be kept in step with the shapes below.
    if (!Veltrane::memory_can_hold(needed))
      throw std::runtime_error("Error: tableau() of " + std::to_string(n) + " qubits needs " + human_byte_size(needed) +
                               " for its arrays, more than the memory available.");
    npy_intp bits_shape[2] = {2 * n, n}, phase_shape[1] = {2 * n};
    const char* memory = "Error: tableau() has no memory for its arrays.";
    Owned x(new_array(2, bits_shape, NPY_UINT8, memory));
    Owned z(new_array(2, bits_shape, NPY_UINT8, memory));
    Owned phase(new_array(1, phase_shape, NPY_UINT8, memory));
    state.copy_bits(x.data<uint8_t>(), z.data<uint8_t>(), phase.data<uint8_t>());
    // PyTuple_Pack adds references of its own, so the three Owned objects still drop theirs on
    // return and the tuple is left as the only owner.
    PyObject* result = PyTuple_Pack(3, x.get(), z.get(), phase.get());
    if (!result) {
      PyErr_Clear();
      fail(memory);
    }
    return result;
  });
}

// Returns a copy of the read-flag words as a uint64 array, not a view: the filter's vector may
// change or go away once the lease ends.
PyObject* kx_read_flags(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const Leased filter(handle_argument(args));
    const std::vector<uint64_t>& words = filter->qpu->read_flags;
    npy_intp shape[1] = {static_cast<npy_intp>(words.size())};
    Owned array(new_array(1, shape, NPY_UINT64, "Error: read_flags() has no memory for its array."));
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes. The result is then an array of length 0.
    if (!words.empty()) std::memcpy(array.data<uint64_t>(), words.data(), words.size() * sizeof(uint64_t));
    return array.release();
  });
}

PyObject* kx_read_flag_words(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    // The temporary Leased lives to the end of this statement, so the size is read under the lease
    // and the filter is free again before the Python integer is made.
    const uint64_t count = Leased(handle_argument(args))->qpu->read_flags.size();
    return PyLong_FromUnsignedLongLong(count);
  });
}

// A record stream handed to a call: whole 88-byte records (kxsim.records.RECORD_DTYPE or 64-bit
// integers) in one C-contiguous block in native byte order, as put_instructions reads them; copied
// only where the array's memory is not aligned for records.
struct RecordStream {
  // Points either into the NumPy array's own memory or into `aligned` below. The array must
  // therefore outlive the stream, and a copy of the struct would still point at the original's
  // memory.
  const QPUOp* ops = nullptr;
  uint64_t count = 0;
  std::vector<QPUOp> aligned;
};

// Fills `stream` from the array, and only after every check has passed. It takes no reference: the
// caller's argument tuple keeps the array alive for the length of the call.
void read_records(PyObject* object, const char* function, RecordStream& stream) {
  const std::string text = std::string("Error: ") + function +
                           "() records must be a C-contiguous array of 88-byte records (kxsim.records.RECORD_DTYPE "
                           "or 64-bit integers) in native byte order.";
  if (!PyArray_Check(object)) fail(text);
  auto* records = reinterpret_cast<PyArrayObject*>(object);
  PyArray_Descr* type = PyArray_DESCR(records);
  // The total size in bytes is tested, not the shape, so plain integers may come in any
  // C-contiguous shape: 22 values of 64 bits are 176 bytes, hence 2 records. An empty array passes
  // with a count of 0. Types that hold Python objects are refused because their bytes are
  // pointers.
  if (PyArray_ISFLOAT(records) || PyArray_ISCOMPLEX(records) || PyDataType_REFCHK(type) ||
      !PyArray_IS_C_CONTIGUOUS(records) || PyArray_NBYTES(records) % sizeof(QPUOp) != 0 || !native_byte_order(type))
    fail(text);
  stream.count = static_cast<uint64_t>(PyArray_NBYTES(records)) / sizeof(QPUOp);
  const void* data = PyArray_DATA(records);
  // A NumPy array can be a view that starts at any byte of a buffer, while reading a QPUOp through
  // a misaligned pointer is undefined behaviour. memcpy has no such demand, so the records are
  // moved into a vector, which is aligned for them.
  if (reinterpret_cast<uintptr_t>(data) % alignof(QPUOp) != 0) {
    stream.aligned.resize(stream.count);
    std::memcpy(static_cast<void*>(stream.aligned.data()), data, stream.count * sizeof(QPUOp));
    data = stream.aligned.data();
  }
  stream.ops = static_cast<const QPUOp*>(data);
}

// Pauli-frame sampling of a Clifford record stream into a shots x columns byte array. The records
// are checked as put_instructions checks them; the work needs no filter and keeps the interpreter
// lock (Ctrl-C is looked at between blocks of shots).
PyObject* kx_sample_frames(PyObject*, PyObject* args) {
  // Checks run from the arguments to the arrays to the seed, and all of them come before the
  // engine's random source is touched. A refused call therefore neither reseeds it nor draws from
  // it. The results go straight into the caller's array and the function returns None.
  return guarded([&]() -> PyObject* {
    PyObject *records_object, *shots_object, *seed_object, *out_object;
    long long first_flag;
    if (!PyArg_ParseTuple(args, "OOOOL", &records_object, &shots_object, &seed_object, &out_object, &first_flag)) {
      PyErr_Clear();
      fail("Error: argument parsing error.");
    }
    // An object that is not an integer gets a placeholder 0 and is refused by the type test below.
    // Negative and too large integers leave a Python error set. Testing for that error, not for
    // the returned value, lets 2**64-1 through as a valid count.
    const unsigned long long shots = PyLong_Check(shots_object) ? PyLong_AsUnsignedLongLong(shots_object) : 0;
    if (!PyLong_Check(shots_object) || PyErr_Occurred()) {
      PyErr_Clear();
      fail("Error: sample_frames() shots must be an integer from 0 to 2**64-1.");
    }
    RecordStream records;
    read_records(records_object, "sample_frames", records);
    if (!PyArray_Check(out_object)) fail("Error: sample_frames() output must be a NumPy array.");
    auto* out = reinterpret_cast<PyArrayObject*>(out_object);
    if (PyArray_NDIM(out) != 2 || (PyArray_TYPE(out) != NPY_UINT8 && PyArray_TYPE(out) != NPY_BOOL) ||
        !PyArray_IS_C_CONTIGUOUS(out) || !PyArray_ISWRITEABLE(out))
      fail("Error: sample_frames() output must be a writeable C-contiguous 2-D uint8 array (shots x columns).");
    // Spare rows are accepted and only too few are refused, since the sampler is given `shots` and
    // the column count but not the number of rows.
    if (static_cast<unsigned long long>(PyArray_DIM(out, 0)) < shots)
      fail("Error: sample_frames() output has " + std::to_string(PyArray_DIM(out, 0)) + " rows for " +
           std::to_string(shots) + " shots.");
    if (first_flag < 2) fail("Error: sample_frames() first_flag must name a read flag (2 or more).");
    bool seeded = false;
    unsigned long seed = 0;
    if (seed_object != Py_None) {
      // unsigned long has 32 bits on some platforms and 64 on others. With 32 bits, 2**32-1 equals
      // the error value and only PyErr_Occurred() tells them apart; with 64 bits, the comparison
      // with 0xFFFFFFFF refuses what is too large. A non-integer gets the error value and fails
      // the type test.
      seed = PyLong_Check(seed_object) ? PyLong_AsUnsignedLong(seed_object) : static_cast<unsigned long>(-1);
      if ((seed == static_cast<unsigned long>(-1) && PyErr_Occurred()) || !PyLong_Check(seed_object) ||
          seed > 0xFFFFFFFFul) {
        PyErr_Clear();
        fail("Error: sample_frames() seed must be None or an integer from 0 to 2**32-1.");
      }
      seeded = true;
    }
    // The engine's random source gives the run its seed, so a seeded run repeats.
    if (seeded) set_random_seed(static_cast<uint32_t>(seed));
    // Two 32-bit draws make one 64-bit seed: a high half of 1 and a low half of 2 give 4294967298.
    // An unseeded call draws too, and so moves the engine's random source on.
    const uint64_t master = (static_cast<uint64_t>(random_int_inclusive(0, 0xFFFFFFFFu)) << 32) |
                            random_int_inclusive(0, 0xFFFFFFFFu);
    // The exclusive or gives the compilation a seed that differs from the one the sampling gets,
    // while both still follow from `master`, so a seeded run repeats as a whole.
    const Veltrane::frames::FrameProgram program =
        Veltrane::frames::compile_frames(records.ops, records.count, master ^ 0x5DEECE66Dull);
    Veltrane::frames::FrameOutput target;
    // No copy is made: the sampler writes into the caller's array, which is why it had to be
    // writeable, C-contiguous and of one-byte elements.
    target.bits = static_cast<uint8_t*>(PyArray_DATA(out));
    target.columns = static_cast<uint64_t>(PyArray_DIM(out, 1));
    target.first_flag = first_flag;
    // The interpreter lock is held throughout, so the callback may ask Python about signals
    // directly. When a signal handler has raised, the throw unwinds the sampler and the handler's
    // exception stays set in Python.
    Veltrane::frames::sample_frames(program, shots, master, target, [] {
      if (PyErr_CheckSignals() != 0) throw Veltrane::Interrupted{};
    });
    Py_RETURN_NONE;
  });
}

PyObject* kx_set_gate_fusion(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    // Signed and wider than needed, so that a negative or large count arrives as it is and is
    // refused by the range test with its own value in the message.
    long long qubits;
    if (!PyArg_ParseTuple(args, "IL", &handle, &qubits)) fail("Error: argument parsing error.");
    if (qubits < 0 || qubits > 5)
      fail("Error: set_gate_fusion() takes 0 (off) to 5 qubits, not " + std::to_string(qubits) + ".");
    // The temporary Leased holds the filter until the assignment is done, so the parameter cannot
    // change in the middle of another thread's call.
    Leased(handle)->sim_params().fusion_qubits = qubits;
    Py_RETURN_NONE;
  });
}

PyObject* kx_set_precision(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    PyObject* value;
    if (!PyArg_ParseTuple(args, "IO", &handle, &value)) fail("Error: argument parsing error.");
    // The filter first, as every call with a handle: the value is checked once it is found.
    const Leased filter(handle);
    // The text is null for an object that is not a string and also for a string that has no UTF-8
    // form, such as one with a lone surrogate. The second case leaves a Python error, which is
    // cleared before the refusal.
    const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();
      fail(std::string("Error: set_precision() takes \"single\" or \"double\", not a value of type ") +
           Py_TYPE(value)->tp_name + ".");
    }
    const std::string name(text);
    if (name != "single" && name != "double")
      fail("Error: set_precision() takes \"single\" or \"double\", not \"" + name + "\".");
    // The name has been checked by now, so whatever is not "single" is "double".
    filter->sim_params().single_precision = name == "single" ? 1 : 0;
    Py_RETURN_NONE;
  });
}

// The array of `object` as C-ordered values of `type` with `dims` dimensions; refuses what does not
// convert or has another number of dimensions.
PyObject* as_array(PyObject* object, int type, int dims, const char* what) {
  // Gives a new reference either way: to the same array when it already fits, or to a converted
  // copy, so lists are accepted too. Only safe casts are made, so complex input for a real type is
  // refused and does not lose its imaginary part. The result is aligned and C-contiguous, which
  // the callers' pointer arithmetic needs.
  PyObject* array = PyArray_FROM_OTF(object, type, NPY_ARRAY_IN_ARRAY);
  if (!array) {
    PyErr_Clear();
    fail(std::string("Error: ") + what + " must be an array of numbers.");
  }
  if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array)) != dims) {
    // No Owned holds the array yet, so the reference must be dropped by hand before fail() leaves
    // the function.
    Py_DECREF(array);
    fail(std::string("Error: ") + what + " must have " + std::to_string(dims) + " dimension(s).");
  }
  return array;
}

// Reads the (qubits, data) pair shared by the three register functions. `*data` is a borrowed
// reference, valid as long as `args`, and the qubit count is passed on unchecked.
unsigned channel_qubits_argument(PyObject* args, PyObject** data) {
  unsigned int n;
  if (!PyArg_ParseTuple(args, "IO", &n, data)) fail("Error: argument parsing error.");
  return n;
}

PyObject* kx_register_pauli_channel(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* data = nullptr;
    const unsigned n = channel_qubits_argument(args, &data);
    Owned array(as_array(data, NPY_FLOAT64, 1, "the Pauli probabilities"));
    const auto size = static_cast<size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array.get())));
    const double* p = array.data<double>();
    // The vector copies the values, so the NumPy array can be released on return. The result is
    // the number that the registration gives back.
    return PyLong_FromUnsignedLongLong(Veltrane::register_pauli_channel(n, std::vector<double>(p, p + size)));
  });
}

PyObject* kx_register_kraus_channel(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* data = nullptr;
    const unsigned n = channel_qubits_argument(args, &data);
    Owned array(as_array(data, NPY_COMPLEX128, 3, "the Kraus operators"));
    const npy_intp* shape = PyArray_DIMS(reinterpret_cast<PyArrayObject*>(array.get()));
    // The test n > 2 comes first so that the shifts after it never see a large n, for which they
    // would be undefined. For n = 1 each operator must be 2 x 2, for n = 2 it must be 4 x 4.
    if (n > 2 || shape[1] != (npy_intp(1) << n) || shape[2] != (npy_intp(1) << n))
      fail("Error: the Kraus operators of a channel on " + std::to_string(n) + " qubit(s) must be " +
           std::to_string(1u << (n > 2 ? 0 : n)) + " x " + std::to_string(1u << (n > 2 ? 0 : n)) + " matrices.");
    const auto* values = array.data<Veltrane::Complex>();
    const size_t each = static_cast<size_t>(shape[1] * shape[2]);
    std::vector<std::vector<Veltrane::Complex>> operators;
    // Cuts the contiguous block into one vector per operator. With n = 1 `each` is 4, so operator
    // 0 is values 0 to 3 and operator 1 is values 4 to 7. No operators at all gives an empty list,
    // which is passed on as it is.
    for (npy_intp i = 0; i < shape[0]; ++i) operators.emplace_back(values + i * each, values + (i + 1) * each);
    return PyLong_FromUnsignedLongLong(Veltrane::register_kraus_channel(n, operators));
  });
}

PyObject* kx_register_readout_error(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* data = nullptr;
    const unsigned n = channel_qubits_argument(args, &data);
    Owned array(as_array(data, NPY_FLOAT64, 2, "the readout probabilities"));
    const npy_intp* shape = PyArray_DIMS(reinterpret_cast<PyArrayObject*>(array.get()));
    if (shape[0] != shape[1]) fail("Error: the readout probabilities must form a square matrix.");
    const auto size = static_cast<size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array.get())));
    const double* p = array.data<double>();
    // The matrix is passed on flattened row by row, as as_array() guarantees C order: in an m x m
    // matrix, entry (r, c) is at r * m + c.
    return PyLong_FromUnsignedLongLong(Veltrane::register_readout_error(n, std::vector<double>(p, p + size)));
  });
}

// Lets other Python threads run while a state is copied.
class Released {
 public:
  // Must be created with the interpreter lock held, and no Python object may be touched until it
  // ends. The destructor takes the lock back also when the copying throws.
  Released() : state_(PyEval_SaveThread()) {}
  ~Released() { PyEval_RestoreThread(state_); }
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

 private:
  PyThreadState* state_;
};

PyObject* kx_clone(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    // The lease stays held while the interpreter lock is away, so other threads can run Python
    // code but cannot change or delete the filter being copied.
    const Leased filter(handle_argument(args));
    std::unique_ptr<OpFilter> copy;
    if (auto* register_filter = dynamic_cast<OpFilter_QPUSim*>(filter.get())) {
      const Released released;
      copy = register_filter->clone();
    } else if (auto* sparse = dynamic_cast<OpFilter_SparseSVSim*>(filter.get())) {
      const Released released;
      copy = sparse->clone();
    } else {
      fail("Error: clone() needs a StreamQPU or StreamSparseQPU filter.");
    }
    // Both Released scopes have ended here, so the interpreter lock is held again. The registry
    // takes ownership of the copy, and Python gets only the new handle, which is independent of
    // the source's.
    const uint64_t handle = FilterRegistry::process_registry().add(std::move(copy));
    return PyLong_FromUnsignedLongLong(handle);
  });
}

// Noisy shots on worker threads, without the interpreter lock; the calling thread looks for Ctrl-C
// while they run.
PyObject* kx_run_trajectories(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned int handle;
    PyObject *records_object, *seed_object, *out_object;
    long long first_shot, shots, first_flag, threads;
    // The argument is optional, and the parser leaves this untouched when it is left out, so the 0
    // is the default.
    int branching = 0;
    if (!PyArg_ParseTuple(args, "IOLLOOLL|p", &handle, &records_object, &first_shot, &shots, &seed_object,
                          &out_object, &first_flag, &threads, &branching)) {
      PyErr_Clear();
      fail("Error: argument parsing error.");
    }
    const Leased filter(handle);
    if (shots <= 0) fail("Error: run_trajectories() shots must be 1 or more, not " + std::to_string(shots) + ".");
    // The chunk size depends on the mode, so a first_shot that is valid without branching may be
    // refused with it. If a chunk were 64 shots, 0, 64 and 128 would pass and 100 would not.
    const uint64_t per_chunk =
        branching ? Veltrane::trajectories::kShotsPerBranchChunk : Veltrane::trajectories::kShotsPerChunk;
    if (first_shot < 0 || first_shot % static_cast<long long>(per_chunk) != 0)
      fail("Error: run_trajectories() first_shot must be a multiple of " + std::to_string(per_chunk) + " from 0 on.");
    if (threads < 1 || threads > 1024)
      fail("Error: run_trajectories() threads must be from 1 to 1024, not " + std::to_string(threads) + ".");
    if (first_flag < 2) fail("Error: run_trajectories() first_flag must name a read flag (2 or more).");
    RecordStream records;
    read_records(records_object, "run_trajectories", records);
    if (!PyArray_Check(out_object)) fail("Error: run_trajectories() output must be a NumPy array.");
    auto* out = reinterpret_cast<PyArrayObject*>(out_object);
    if (PyArray_NDIM(out) != 2 || PyArray_TYPE(out) != NPY_UINT8 || !PyArray_IS_C_CONTIGUOUS(out) ||
        !PyArray_ISWRITEABLE(out))
      fail("Error: run_trajectories() output must be a writeable C-contiguous 2-D uint8 array (shots x columns).");
    // The row count must match exactly, unlike in sample_frames(), which accepts spare rows.
    if (PyArray_DIM(out, 0) != shots)
      fail("Error: run_trajectories() output has " + std::to_string(PyArray_DIM(out, 0)) + " rows for " +
           std::to_string(shots) + " shots.");
    uint64_t master = 0;
    if (seed_object == Py_None) {
      // Unseeded: the run's streams come from the engine's random source as it stands.
      master = (static_cast<uint64_t>(random_int_inclusive(0, 0xFFFFFFFFu)) << 32) | random_int_inclusive(0, 0xFFFFFFFFu);
    } else {
      const unsigned long long seed = PyLong_Check(seed_object) ? PyLong_AsUnsignedLongLong(seed_object) : 0;
      if (!PyLong_Check(seed_object) || PyErr_Occurred()) {
        PyErr_Clear();
        fail("Error: run_trajectories() seed must be None or an integer from 0 to 2**64-1.");
      }
      // A given seed is used as it stands, all 64 bits of it. Unlike sample_frames(), this neither
      // reseeds the engine's random source nor draws from it.
      master = seed;
    }
    Veltrane::trajectories::TrajectoryRun run;
    // Borrowed from `records`, which must stay in scope until the run has returned.
    run.ops = records.ops;
    run.num_ops = records.count;
    run.first_shot = static_cast<uint64_t>(first_shot);
    run.shots = static_cast<uint64_t>(shots);
    run.master_seed = master;
    run.threads = static_cast<unsigned>(threads);
    run.branching = branching != 0;
    run.out.bits = static_cast<uint8_t*>(PyArray_DATA(out));
    run.out.columns = static_cast<uint64_t>(PyArray_DIM(out, 1));
    run.out.first_flag = first_flag;
    // Released by hand and not with Released, because the callback below takes the lock and gives
    // it away again. Each PyEval_SaveThread() returns the state to restore next, so the lambda
    // captures the variable by reference and both exits use its latest value.
    PyThreadState* released = PyEval_SaveThread();
    try {
      Veltrane::trajectories::run_trajectories(*filter.get(), run, [&released] {
        PyEval_RestoreThread(released);
        // True means that a signal handler raised. Its exception stays set in this thread's state
        // while the lock is given away again.
        const bool raised = PyErr_CheckSignals() < 0;
        released = PyEval_SaveThread();
        return raised;
      });
    } catch (...) {
      // The lock must be held again before the exception goes on, since the code that receives it
      // returns to Python.
      PyEval_RestoreThread(released);
      throw;
    }
    PyEval_RestoreThread(released);
    Py_RETURN_NONE;
  });
}

// The one argument of the shot-text calls: the shots x columns byte matrix a shot call fills,
// written as the counts and memory texts Qiskit's results hold.
const uint8_t* shot_matrix(PyObject* args, const char* function, uint64_t& shots, uint64_t& columns) {
  PyObject* object;
  if (!PyArg_ParseTuple(args, "O", &object)) {
    PyErr_Clear();
    fail("Error: argument parsing error.");
  }
  auto* bits = reinterpret_cast<PyArrayObject*>(object);
  // PyArray_Check comes first in the chain: the cast above proves nothing, and the array macros
  // may read the object only once it is known to be an array.
  if (!PyArray_Check(object) || PyArray_NDIM(bits) != 2 ||
      (PyArray_TYPE(bits) != NPY_UINT8 && PyArray_TYPE(bits) != NPY_BOOL) || !PyArray_IS_C_CONTIGUOUS(bits))
    fail(std::string("Error: ") + function + "() bits must be a C-contiguous 2-D uint8 array (shots x columns).");
  shots = static_cast<uint64_t>(PyArray_DIM(bits, 0));
  columns = static_cast<uint64_t>(PyArray_DIM(bits, 1));
  // Points into the caller's array, which the argument tuple keeps alive for the length of the
  // call.
  return static_cast<const uint8_t*>(PyArray_DATA(bits));
}

// `buffer` holds Veltrane::shot_hex_size(columns) characters, shared by the rows of a call.
PyObject* hex_text(const uint64_t* words, uint64_t columns, std::vector<char>& buffer) {
  const uint64_t length = Veltrane::shot_hex(words, columns, buffer.data());
  // The length comes from shot_hex(), so the text may be shorter than the buffer, and characters
  // left there by an earlier row are not read.
  PyObject* out = PyUnicode_FromStringAndSize(buffer.data(), static_cast<Py_ssize_t>(length));
  if (!out) fail("Error: shot texts have no memory.");
  return out;
}

// Returns a dictionary from hex text to count. The rows are tallied as packed words first, so a
// text is made once per table entry and not once per shot.
PyObject* kx_shot_counts(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    uint64_t shots, columns;
    const uint8_t* bits = shot_matrix(args, "shot_counts", shots, columns);
    const Veltrane::ShotTable table = Veltrane::tally_shots(bits, shots, columns);
    Owned counts(PyDict_New());
    if (!counts.get()) fail("Error: shot texts have no memory.");
    std::vector<char> buffer(Veltrane::shot_hex_size(columns));
    for (uint64_t k = 0; k < table.counts.size(); ++k) {
      // Entry k starts at word k * table.words: with 2 words per row, entry 3 starts at word 6.
      // Setting a key again would replace its count, not add to it, so the table must list each
      // outcome once.
      Owned key(hex_text(&table.rows[k * table.words], columns, buffer));
      Owned value(PyLong_FromUnsignedLongLong(table.counts[k]));
      if (!value.get() || PyDict_SetItem(counts.get(), key.get(), value.get()) < 0) {
        PyErr_Clear();
        fail("Error: shot texts have no memory.");
      }
    }
    return counts.release();
  });
}

PyObject* kx_shot_hex(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    uint64_t shots, columns;
    const uint8_t* bits = shot_matrix(args, "shot_hex", shots, columns);
    // The list starts with empty slots, which Python code must not see, so it is returned only
    // after the loop has filled all of them in shot order.
    Owned texts(PyList_New(static_cast<Py_ssize_t>(shots)));
    if (!texts.get()) fail("Error: shot texts have no memory.");
    // The extra word keeps the vector non-empty even if no words are needed for the columns.
    std::vector<uint64_t> row(Veltrane::shot_words(columns) + 1);
    std::vector<char> buffer(Veltrane::shot_hex_size(columns));
    for (uint64_t s = 0; s < shots; ++s) {
      // Shot s starts at byte s * columns, which holds because the matrix is C-contiguous: with 5
      // columns, shot 2 starts at byte 10. The row and the text buffer are reused for each shot.
      Veltrane::pack_shot(bits + s * columns, columns, row.data());
      // PyList_SET_ITEM takes over the new reference, so it needs no Owned. If hex_text() throws
      // part way, the list is released with its remaining slots empty, which Python allows.
      PyList_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(s), hex_text(row.data(), columns, buffer));
    }
    return texts.release();
  });
}

// The null docstrings are filled in by attach_docs() by name, so the table cannot be const. The
// null entry at the end stops both that loop and Python's own reading of the table.
PyMethodDef methods[] = {
    {"tableau", kx_tableau, METH_VARARGS, nullptr},
    {"read_flags", kx_read_flags, METH_VARARGS, nullptr},
    {"read_flag_words", kx_read_flag_words, METH_VARARGS, nullptr},
    {"sample_frames", kx_sample_frames, METH_VARARGS, nullptr},
    {"set_gate_fusion", kx_set_gate_fusion, METH_VARARGS, nullptr},
    {"clone", kx_clone, METH_VARARGS, nullptr},
    {"register_pauli_channel", kx_register_pauli_channel, METH_VARARGS, nullptr},
    {"register_kraus_channel", kx_register_kraus_channel, METH_VARARGS, nullptr},
    {"register_readout_error", kx_register_readout_error, METH_VARARGS, nullptr},
    {"run_trajectories", kx_run_trajectories, METH_VARARGS, nullptr},
    {"set_precision", kx_set_precision, METH_VARARGS, nullptr},
    {"shot_counts", kx_shot_counts, METH_VARARGS, nullptr},
    {"shot_hex", kx_shot_hex, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "kxsim._engine", engine_docs::module_doc, 0, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The docstrings go in before the table is handed to Python. A failure in either of the two later
// steps drops the module and returns null with a Python error set, as the import machinery
// expects.
PyMODINIT_FUNC PyInit__engine(void) {
  attach_docs(methods, engine_docs::functions);
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  if (install_message_hook(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  // Called directly and not through NumPy's import_array macro, which would return without
  // dropping the module. PyErr_Print() shows the underlying cause and clears it, and the
  // ImportError then takes its place.
  if (_import_array() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
