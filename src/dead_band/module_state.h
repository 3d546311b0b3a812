// Process-wide state of the module: the namespace, the shared constants and
// the multi-phase initialisation steps.  Written during import, read under
// the interpreter lock afterwards, never torn down.
//
// Unlike dead_band_tools._native, which keeps its state in the module object,
// dead_band keeps it in the process: the module admits one interpreter per
// process only, a re-import hands back the same module object, and the
// traceback frames and the default arguments share these very objects, so
// there is exactly one copy of the state to keep.
#ifndef DEAD_BAND_MODULE_STATE_H
#define DEAD_BAND_MODULE_STATE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dead_band {

// An interned text with its hash computed once.
struct interned_name {
    PyObject *text = nullptr;
    Py_hash_t hash = -1;
};

struct module_constant_table {
    interned_name Timestamp, Value, Quality;
    interned_name to_numpy, apply, timestamp;
    interned_name pandas, pd, numpy, np;
    interned_name dead_band, compress_dataframe_cython, lambda_qualname, test;
    interned_name df, last_valid_value, last_valid_timestamp, last_valid_quality, min_time, max_time;

    PyObject *int_0 = nullptr;
    PyObject *int_1000 = nullptr;
    PyObject *int_3600 = nullptr;
    PyObject *int_minus_1 = nullptr;
    PyObject *int_minus_99999999 = nullptr;
    PyObject *float_1e_6 = nullptr;
    PyObject *empty_tuple = nullptr;
};

extern module_constant_table module_constants;

// The module's dictionary: globals of traceback frames and of the imports.
extern PyObject *module_namespace;

// The module definition, ready for PyModuleDef_Init.
extern PyModuleDef module_definition;

}  // namespace dead_band

#endif
