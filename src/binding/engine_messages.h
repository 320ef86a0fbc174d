#pragma once
// The engine's texts for its user (util/messages.h) handed to kxsim's Python code: the module
// attribute `_message_handler` of kxsim._engine, when set, is called as handler(stream, text)
// with stream "stdout" or "stderr" and returns True when it took the text. Without a handler, or
// when it returns False, the engine prints the text as it always does.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace binding {

// Installs the hook for the process; `module` (kxsim._engine) is kept for the process's life.
// Sets the attribute to None. Returns -1 with a Python error when that fails.
int install_message_hook(PyObject* module);

}  // namespace binding
