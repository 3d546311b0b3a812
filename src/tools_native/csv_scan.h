// The CSV record scanner of the core, over buffers: the command line's CSV
// reading finds records with it and copies the kept ones back out.
#ifndef DEAD_BAND_TOOLS_NATIVE_CSV_SCAN_H
#define DEAD_BAND_TOOLS_NATIVE_CSV_SCAN_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tools_native {

// scan_csv_records(text, ends, field_counts, separator, quote, at_end, /)
//     -> (records, consumed)
PyObject *scan_csv_records(PyObject *module, PyObject *const *args, Py_ssize_t nargs);

// copy_records(text, ends, kept, /) -> bytes
PyObject *copy_records(PyObject *module, PyObject *const *args, Py_ssize_t nargs);

}  // namespace tools_native

#endif
