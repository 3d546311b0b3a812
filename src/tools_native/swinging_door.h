// dead_band_tools._native.swinging_door: swinging-door trending of the core
// run over column views without the interpreter lock.
#ifndef DEAD_BAND_TOOLS_NATIVE_SWINGING_DOOR_H
#define DEAD_BAND_TOOLS_NATIVE_SWINGING_DOOR_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/swinging_door.h"

namespace tools_native {

extern const char swinging_door_doc[];

// The door's settings as swinging_door takes them; 0, or -1 with an
// exception set.
int parse_door_settings(PyObject *settings, dead_band::door_settings &parsed) noexcept;

// The entry point's body; the module passes its RowIndices type.
PyObject *swinging_door_rows(PyTypeObject *row_indices_type, PyObject *const *args, Py_ssize_t nargs);

}  // namespace tools_native

#endif
