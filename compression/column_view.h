// Typed, read-only, copy-free views of one-dimensional column arrays, taken
// through the buffer protocol.
#ifndef DEAD_BAND_COLUMN_VIEW_H
#define DEAD_BAND_COLUMN_VIEW_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "compression/format_check.h"
#include "module/owned_ref.h"

namespace dead_band {

// The buffer a held view owns, with its own reference to the source object.
struct view_holder {
    Py_buffer buffer;
    ref source;
};

// A view is empty (`holder_held` false, `data` null), made from None (the
// same, with `length` 0) or held (`holder_held` true: one granted buffer
// request, given back by exactly one release).
struct column_view {
    view_holder holder{};
    bool holder_held = false;
    const char *data = nullptr;
    Py_ssize_t length = 0;
    Py_ssize_t stride = 0;

    column_view() = default;
    column_view(const column_view &) = delete;
    column_view &operator=(const column_view &) = delete;
    ~column_view();
};

// Fill an empty `view` over `source` for elements of `kind`.  Returns 0, or
// -1 with an exception set, the view left empty and no buffer held.
int acquire_column_view(PyObject *source, const element_descriptor &kind, column_view &view);

// Give a held view's buffer back; a pending exception survives the release.
// Releasing an empty view does nothing.
void release_column_view(column_view &view) noexcept;

// Element k, 0 <= k < length, wherever and however aligned it lies.
inline double view_double_at(const column_view &view, Py_ssize_t k) noexcept
{
    double element;
    std::memcpy(&element, view.data + k * view.stride, sizeof element);
    return element;
}

inline std::int64_t view_int64_at(const column_view &view, Py_ssize_t k) noexcept
{
    std::int64_t element;
    std::memcpy(&element, view.data + k * view.stride, sizeof element);
    return element;
}

}  // namespace dead_band

#endif
