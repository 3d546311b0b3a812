// The "Timestamp" conversion without the per-element apply: for a pandas
// Series of datetimes, the Series that `apply(converter)` would return,
// computed from the column's int64 data.
#ifndef DEAD_BAND_NATIVE_TIMESTAMPS_H
#define DEAD_BAND_NATIVE_TIMESTAMPS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dead_band {

// Find, once at the exec step, the pandas and numpy objects the native
// conversion stands in for or builds with.  Never fails and leaves no
// exception set: when one is missing, or the running pandas is not a version
// whose Timestamp.timestamp is known to be round(value / per_second, 6),
// the native conversion stays off and every call applies the converter.
void record_native_timestamps(PyObject *pandas, PyObject *numpy) noexcept;

// For the "Timestamp" `column` and the `apply` looked up on it: a new
// reference to the Series `apply(converter)` would return, or null.  Null
// without an exception means the column is not one the native conversion
// covers (the caller applies the converter, as always); null with an
// exception is a failure of the conversion itself (memory, the Series
// constructor).
PyObject *convert_timestamps_natively(PyObject *column, PyObject *apply) noexcept;

}  // namespace dead_band

#endif
