// Arguments of the module's functions reduced to native values: the limits
// of a series, column views and the int64 arrays a caller lends for output.
#ifndef DEAD_BAND_TOOLS_NATIVE_ARGUMENTS_H
#define DEAD_BAND_TOOLS_NATIVE_ARGUMENTS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "capi/column_view.h"
#include "core/format_check.h"
#include "core/selection_rule.h"

namespace tools_native {

// 0, or -1 with a TypeError naming `name` when nargs is not `expected`.
int check_argument_count(const char *name, Py_ssize_t nargs, Py_ssize_t expected) noexcept;

// (dead_band, min_time, max_time), the time limits in milliseconds, to the
// thresholds that give the interpreter's answer for `magnitude > limit`.
int parse_limits(PyObject *limits, dead_band::native_limits &parsed) noexcept;

// A column view over `source` for elements of `kind`; None is refused.
int acquire_column(PyObject *source, const dead_band::element_descriptor &kind, const char *name,
                   dead_band::column_view &view) noexcept;

// A C-contiguous one-dimensional buffer of native int64 (writable if asked),
// held from a successful acquire until the destructor gives it back.
class held_int64_array {
public:
    held_int64_array() = default;
    held_int64_array(const held_int64_array &) = delete;
    held_int64_array &operator=(const held_int64_array &) = delete;
    ~held_int64_array();

    // 0, or -1 with an exception set and nothing held.
    int acquire(PyObject *source, const char *name, bool writable) noexcept;

    std::int64_t *data() const noexcept { return static_cast<std::int64_t *>(view_.buf); }
    Py_ssize_t length() const noexcept { return view_.len / static_cast<Py_ssize_t>(sizeof(std::int64_t)); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// One granted buffer request (PyBUF_SIMPLE unless asked otherwise), given
// back exactly once by the destructor.
class held_buffer {
public:
    held_buffer() = default;
    held_buffer(const held_buffer &) = delete;
    held_buffer &operator=(const held_buffer &) = delete;
    ~held_buffer()
    {
        if (held_)
            PyBuffer_Release(&view_);
    }

    // 0, or -1 with an exception set and nothing held.
    int acquire(PyObject *source, int flags = PyBUF_SIMPLE) noexcept
    {
        if (PyObject_GetBuffer(source, &view_, flags) < 0)
            return -1;
        held_ = true;
        return 0;
    }

    const Py_buffer &view() const noexcept { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace tools_native

#endif
