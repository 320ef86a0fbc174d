#include "binding/engine_messages.h"

#include "util/messages.h"

namespace binding {

namespace {

PyObject* engine_module = nullptr;

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// On the thread that shows the text, with the interpreter lock released or held (the engine's
// work usually runs without it). An exception the handler raises is shown as unraisable and the
// text printed; a KeyboardInterrupt is raised again as a pending signal, so that Ctrl-C pressed
// just then still ends the call.
bool deliver(Veltrane::MessageStream stream, const char* text) {
  if (!engine_module || finalizing()) return false;
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  bool taken = false;
  PyObject* handler = PyObject_GetAttrString(engine_module, "_message_handler");
  if (!handler) {
    PyErr_Clear();
  } else {
    if (handler != Py_None) {
      const char* name = stream == Veltrane::MessageStream::out ? "stdout" : "stderr";
      PyObject* result = PyObject_CallFunction(handler, "ss", name, text);
      if (result) {
        const int truth = PyObject_IsTrue(result);
        taken = truth == 1;
        Py_DECREF(result);
        if (truth < 0) PyErr_WriteUnraisable(handler);
      } else if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        PyErr_SetInterrupt();
      } else {
        PyErr_WriteUnraisable(handler);
      }
    }
    Py_DECREF(handler);
  }
  PyErr_Restore(type, value, trace);
  PyGILState_Release(gil);
  return taken;
}

const Veltrane::MessageHook hook{deliver};

}  // namespace

int install_message_hook(PyObject* module) {
  Py_INCREF(Py_None);
  if (PyModule_AddObject(module, "_message_handler", Py_None) < 0) {
    Py_DECREF(Py_None);
    return -1;
  }
  Py_INCREF(module);
  engine_module = module;
  Veltrane::set_message_hook(&hook);
  return 0;
}

}  // namespace binding
