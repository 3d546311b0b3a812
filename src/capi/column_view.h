// Typed, read-only, copy-free views of one-dimensional column arrays, taken
// through the buffer protocol.
#ifndef DEAD_BAND_CAPI_COLUMN_VIEW_H
#define DEAD_BAND_CAPI_COLUMN_VIEW_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "capi/owned_ref.h"
#include "core/format_check.h"
#include "core/row_walk.h"
#include "core/selection_rule.h"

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

// The rows of three views as the row walk reads them: every view must hold
// the rows read.  `Timestamps` turns a timestamp element into milliseconds,
// or refuses it.
template <class Timestamps>
struct view_rows {
    const column_view &timestamps;
    const column_view &values;
    const column_view &qualities;
    Timestamps reader;

    bool read(Py_ssize_t i, native_row &row) const noexcept
    {
        row.value = view_double_at(values, i);
        row.quality = view_int64_at(qualities, i);
        return reader.to_milliseconds(view_int64_at(timestamps, i), row.timestamp);
    }

    // Packed columns of milliseconds as they are can be scanned (row_scan.h).
    bool packed_native(packed_native_columns &columns) const noexcept
    {
        constexpr auto element = static_cast<Py_ssize_t>(sizeof(std::int64_t));
        if constexpr (!std::is_same_v<Timestamps, millisecond_timestamps>) {
            return false;
        }
        else {
            if (timestamps.stride != element || values.stride != element || qualities.stride != element)
                return false;
            columns = packed_native_columns{timestamps.data, values.data, qualities.data};
            return true;
        }
    }
};

// Whether a view's elements of `size` bytes lie next to each other.
inline bool packed(const column_view &view, std::size_t size) noexcept
{
    return view.stride == static_cast<Py_ssize_t>(size);
}

// The rows of three packed views (see `packed`), as view_rows reads them.
// A constant stride frees the registers and multiplies that a stride of
// each column takes: the walk over packed columns is the common case, and
// a fifth faster so.
template <class Timestamps>
struct packed_rows {
    const char *timestamps;
    const char *values;
    const char *qualities;
    Timestamps reader;

    packed_rows(const column_view &timestamp_view, const column_view &value_view, const column_view &quality_view,
                Timestamps timestamp_reader) noexcept
        : timestamps(timestamp_view.data), values(value_view.data), qualities(quality_view.data),
          reader(timestamp_reader)
    {
    }

    bool read(Py_ssize_t i, native_row &row) const noexcept
    {
        std::int64_t timestamp;
        std::memcpy(&row.value, values + i * static_cast<Py_ssize_t>(sizeof(double)), sizeof(double));
        std::memcpy(&row.quality, qualities + i * static_cast<Py_ssize_t>(sizeof(std::int64_t)), sizeof(std::int64_t));
        std::memcpy(&timestamp, timestamps + i * static_cast<Py_ssize_t>(sizeof(std::int64_t)), sizeof timestamp);
        return reader.to_milliseconds(timestamp, row.timestamp);
    }
};

// Whether three views can be read as packed_rows.
inline bool packed_columns(const column_view &timestamps, const column_view &values,
                           const column_view &qualities) noexcept
{
    return packed(timestamps, sizeof(std::int64_t)) && packed(values, sizeof(double))
        && packed(qualities, sizeof(std::int64_t));
}

}  // namespace dead_band

#endif
