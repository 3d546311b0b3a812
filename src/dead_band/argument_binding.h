// Binding the arguments of compress_dataframe_cython.
#ifndef DEAD_BAND_ARGUMENT_BINDING_H
#define DEAD_BAND_ARGUMENT_BINDING_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dead_band {

// The entry point's C function (METH_VARARGS | METH_KEYWORDS).
PyObject *bind_compress_arguments(PyObject *self, PyObject *args, PyObject *kwds);

}  // namespace dead_band

#endif
