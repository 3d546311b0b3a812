/*
 * Turns the five Python column arguments of a door call into typed columns that a row walk can
 * read, and words the error when such a walk stops on a row. Acquiring goes through the three data
 * columns, their common length, the timestamp unit and then the two optional masks, and the first
 * failure ends it with -1 and a Python exception set. The error side reads the same filled
 * structure again, so it needs an acquisition that succeeded.
 */
#include "tools_native/held_columns.h"

namespace tools_native {

namespace {

int acquire_mask(PyObject *source, const char *name, Py_ssize_t rows, dead_band::column_view &view,
                 na_mask &mask) noexcept
{
    // Cleared before anything can return, so None counts as success with no mask, and a mask of
    // the wrong length is never marked as held.
    mask.held = false;
    if (source == Py_None)
        return 0;
    if (acquire_typed_column(source, name, column_kind::flags, view, mask.flags) < 0)
        return -1;
    if (view.length != rows) {
        PyErr_Format(PyExc_ValueError, "%s must have one element per row (got %zd for %zd rows)", name, view.length,
                     rows);
        return -1;
    }
    mask.held = true;
    return 0;
}

}  // namespace

int acquire_held_columns(PyObject *const *args, const time_unit &unit, held_columns &columns) noexcept
{
    widened_columns &typed = columns.typed;
    if (acquire_typed_column(args[0], "timestamps", column_kind::numbers, columns.timestamp_view, typed.timestamps) < 0
        || acquire_typed_column(args[1], "values", column_kind::numbers, columns.value_view, typed.values) < 0
        || acquire_typed_column(args[2], "qualities", column_kind::integers, columns.quality_view, typed.qualities) < 0)
        return -1;
    // The row count stands for the length of values, so only the other two columns are compared
    // with it: lengths 5, 4 and 5 fail with rows = 4.
    const Py_ssize_t rows = columns.rows();
    if (columns.timestamp_view.length != rows || columns.quality_view.length != rows) {
        PyErr_Format(PyExc_ValueError,
                     "timestamps, values and qualities must have the same length (got %zd, %zd and %zd)",
                     columns.timestamp_view.length, rows, columns.quality_view.length);
        return -1;
    }
    // Only floating timestamps put a demand on the unit; integer ones skip this check.
    if (is_floating(typed.timestamps.type) && check_float_unit(unit) < 0)
        return -1;
    if (acquire_mask(args[3], "value mask", rows, columns.value_mask_view, typed.value_mask) < 0
        || acquire_mask(args[4], "quality mask", rows, columns.quality_mask_view, typed.quality_mask) < 0)
        return -1;
    typed.unit = unit;
    typed.rows = rows;
    return 0;
}

void raise_unreadable_row(row_fault fault, const held_columns &columns, Py_ssize_t row) noexcept
{
    switch (fault) {
    case row_fault::value:
        PyErr_Format(PyExc_ValueError,
                     "values hold an integer beyond 2**53 in magnitude at row %zd, which a float64 cannot hold "
                     "exactly",
                     row);
        return;
    case row_fault::quality_missing:
        PyErr_Format(PyExc_ValueError, "qualities hold NA at row %zd", row);
        return;
    case row_fault::quality_beyond:
        PyErr_Format(PyExc_ValueError, "qualities hold an integer beyond the int64 range at row %zd", row);
        return;
    // Every fault without a case of its own is reported as a timestamp fault, worded with the unit
    // stored at acquisition.
    default:
        raise_unreadable_timestamp(columns.typed.timestamps, columns.typed.unit, row);
        return;
    }
}

}  // namespace tools_native
