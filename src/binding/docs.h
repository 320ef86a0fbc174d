#pragma once
// The docstrings of a module's functions, written at build time from its type stub
// (tools/stub_docs.py), and their place in the method table.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstring>

namespace binding {

struct FunctionDoc {
  const char* name;
  const char* doc;  // "name(parameters)\n--\n\n" and the stub's docstring
};

// Gives each entry of a method table (ended by a null name) the text of the same name. An entry
// without one keeps its own, so a function missing from the stub shows no text (the package's
// tests name it).
template <std::size_t N>
void attach_docs(PyMethodDef* methods, const FunctionDoc (&docs)[N]) {
  for (PyMethodDef* m = methods; m->ml_name; ++m)
    for (const FunctionDoc& d : docs)
      if (std::strcmp(m->ml_name, d.name) == 0) m->ml_doc = d.doc;
}

}  // namespace binding
