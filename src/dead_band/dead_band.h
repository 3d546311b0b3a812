// The compression routine behind compress_dataframe_cython and its
// timestamp converter.
#ifndef DEAD_BAND_COMPRESSION_DEAD_BAND_H
#define DEAD_BAND_COMPRESSION_DEAD_BAND_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dead_band {

// Make the converter's type ready; 0, or -1 with an exception set.
int ready_timestamp_converter_type();

// Compress `df`; all arguments are borrowed.  A new list of retained points,
// or null with an exception set and a traceback entry added.
PyObject *compress_dataframe(PyObject *df, PyObject *last_valid_value, PyObject *last_valid_timestamp,
                             PyObject *last_valid_quality, PyObject *dead_band, PyObject *min_time, PyObject *max_time);

}  // namespace dead_band

#endif
