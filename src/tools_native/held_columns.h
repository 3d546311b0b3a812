// The columns of one native call, held for its whole duration, and the
// walk over their rows that every entry point runs: read directly when all
// columns are of the machine's int64, double and int64 without NA masks,
// else widened block by block.
#ifndef DEAD_BAND_TOOLS_NATIVE_HELD_COLUMNS_H
#define DEAD_BAND_TOOLS_NATIVE_HELD_COLUMNS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/column_view.h"
#include "core/row_walk.h"
#include "tools_native/timestamp_units.h"
#include "tools_native/typed_columns.h"
#include "tools_native/widened_rows.h"

namespace tools_native {

// Timestamps, values and qualities, and the NA masks of nullable value and
// quality columns where given.
struct held_columns {
    dead_band::column_view timestamp_view;
    dead_band::column_view value_view;
    dead_band::column_view quality_view;
    dead_band::column_view value_mask_view;
    dead_band::column_view quality_mask_view;
    widened_columns typed{};

    Py_ssize_t rows() const noexcept { return value_view.length; }

    // Whether every column is of the machine's own type, without masks.
    bool direct() const noexcept
    {
        return is_native_int64(typed.timestamps) && is_native_double(typed.values) && is_native_int64(typed.qualities)
            && !typed.value_mask.held && !typed.quality_mask.held;
    }
};

// args[0:5]: timestamps, values, qualities, value mask, quality mask (each
// mask None or bools).  0, or -1 with an exception naming the column.
int acquire_held_columns(PyObject *const *args, const time_unit &unit, held_columns &columns) noexcept;

// Where a walk stopped, and why a row it stopped at could not be read.
struct walk_result {
    dead_band::walk_outcome outcome;
    row_fault fault;
};

// Walk with the rows that read these columns.
//   Walk: dead_band::walk_outcome walk(const Rows &rows)
template <class Walk>
walk_result walk_columns(const held_columns &columns, const time_unit &unit, Walk &&walk) noexcept
{
    return with_timestamp_reader(unit, [&](auto reader) {
        using reader_t = decltype(reader);
        if (columns.direct()) {
            if (dead_band::packed_columns(columns.timestamp_view, columns.value_view, columns.quality_view)) {
                const dead_band::packed_rows<reader_t> rows{columns.timestamp_view, columns.value_view,
                                                            columns.quality_view, reader};
                return walk_result{walk(rows), row_fault::timestamp};
            }
            const dead_band::view_rows<reader_t> rows{columns.timestamp_view, columns.value_view, columns.quality_view,
                                                      reader};
            return walk_result{walk(rows), row_fault::timestamp};
        }
        widened_block block;
        const widened_rows<reader_t> rows{columns.typed, direct_of(columns.typed), reader, &block};
        const dead_band::walk_outcome outcome = walk(rows);
        return walk_result{outcome, block.fault};
    });
}

// Raise the error of row `row`, which the walk could not read for `fault`.
void raise_unreadable_row(row_fault fault, const held_columns &columns, Py_ssize_t row) noexcept;

}  // namespace tools_native

#endif
