/*
 * Reduces the arguments of the module's functions to native values before any work starts. The
 * functions that can fail return 0, or -1 with an exception set, so a caller can chain them and
 * stop at the first failure. Limits become plain thresholds that can be compared without the
 * interpreter. Output and input arrays become held buffers whose memory stays valid until the
 * holder is destroyed.
 */
#include "tools_native/arguments.h"

#include "capi/limit_objects.h"

namespace tools_native {

namespace {

// Exact types only, so bool and other subclasses are refused: a subclass may define its own
// comparison, which a native threshold would bypass.
int check_exact_number(PyObject *limit, const char *name) noexcept
{
    if (PyLong_CheckExact(limit) || PyFloat_CheckExact(limit))
        return 0;
    PyErr_Format(PyExc_TypeError, "%s must be an exact int or float, not %.200s", name, Py_TYPE(limit)->tp_name);
    return -1;
}

}  // namespace

int check_argument_count(const char *name, Py_ssize_t nargs, Py_ssize_t expected) noexcept
{
    if (nargs == expected)
        return 0;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", name, expected, nargs);
    return -1;
}

int parse_limits(PyObject *limits, dead_band::native_limits &parsed) noexcept
{
    if (!PyTuple_Check(limits) || PyTuple_GET_SIZE(limits) != 3) {
        PyErr_SetString(PyExc_TypeError, "limits must be a tuple (dead_band, min_time_ms, max_time_ms)");
        return -1;
    }
    PyObject *dead_band = PyTuple_GET_ITEM(limits, 0);
    PyObject *min_time = PyTuple_GET_ITEM(limits, 1);
    PyObject *max_time = PyTuple_GET_ITEM(limits, 2);
    if (check_exact_number(dead_band, "dead_band") < 0 || check_exact_number(min_time, "min_time") < 0
        || check_exact_number(max_time, "max_time") < 0)
        return -1;
    dead_band::value_limit value;
    if (dead_band::make_value_limit(dead_band, value) < 0)
        return -1;
    // The order changes here: the tuple holds dead band, min, max, while the rule takes max, dead
    // band, min.
    parsed = dead_band::make_native_limits(dead_band::make_time_limit(max_time).threshold, value.above,
                                           dead_band::make_time_limit(min_time).threshold);
    return 0;
}

int acquire_column(PyObject *source, const dead_band::element_descriptor &kind, const char *name,
                   dead_band::column_view &view) noexcept
{
    if (source == Py_None) {
        PyErr_Format(PyExc_TypeError, "%s must export a one-dimensional buffer, not None", name);
        return -1;
    }
    return dead_band::acquire_column_view(source, kind, view);
}

held_int64_array::~held_int64_array()
{
    if (held_)
        PyBuffer_Release(&view_);
}

int held_int64_array::acquire(PyObject *source, const char *name, bool writable) noexcept
{
    // Contiguity lets data() be indexed as a plain array, without strides.
    const int flags = PyBUF_FORMAT | PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(source, &view_, flags) < 0)
        return -1;
    // Set before the shape and format checks, so that the destructor also releases a buffer they
    // reject.
    held_ = true;
    if (view_.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be one-dimensional (got %d dimensions)", name, view_.ndim);
        return -1;
    }
    // In the buffer protocol a null format means unsigned bytes, "B".
    const dead_band::format_verdict verdict =
        dead_band::check_format(view_.format != nullptr ? view_.format : "B", dead_band::long_long_element);
    if (!verdict.ok) {
        PyErr_Format(PyExc_ValueError, "%s: %s", name, verdict.message);
        return -1;
    }
    return 0;
}

}  // namespace tools_native
