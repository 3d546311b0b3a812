// Rows of columns of other types than the machine's int64, double and
// int64, widened a block of rows at a time into native numbers.
#ifndef DEAD_BAND_TOOLS_NATIVE_WIDENED_ROWS_H
#define DEAD_BAND_TOOLS_NATIVE_WIDENED_ROWS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/selection_rule.h"
#include "tools_native/timestamp_units.h"
#include "tools_native/typed_columns.h"

namespace tools_native {

// Why a row could not be read.
enum class row_fault {
    none,
    timestamp,        // NaT, NaN, or beyond the int64 millisecond range
    value,            // an integer that no double holds exactly
    quality_missing,  // NA in a nullable quality column
    quality_beyond,   // an unsigned quality beyond the int64 range
};

// The NA mask of a nullable column, or none.
struct na_mask {
    bool held;
    typed_column flags;
};

// The columns of a walk over widened rows.
struct widened_columns {
    typed_column timestamps;
    typed_column values;
    typed_column qualities;
    na_mask value_mask;
    na_mask quality_mask;
    time_unit unit;
    Py_ssize_t rows;
};

// One block of widened rows, and the first fault in it.  All the room the
// widening takes: the columns themselves are only read.
struct widened_block {
    static constexpr Py_ssize_t capacity = 256;

    Py_ssize_t first = 0;
    Py_ssize_t filled = 0;
    Py_ssize_t fault_at = 0;  // `filled` while the block has no fault
    row_fault fault = row_fault::none;
    double values[capacity];
    std::int64_t timestamps[capacity];
    std::int64_t qualities[capacity];
    bool value_missing[capacity];
    bool quality_missing[capacity];

    // Only the first fault counts: the walk stops there.  The columns are
    // widened in the order a row is read, so at one row a value's fault
    // comes before its quality's and its timestamp's.
    void note(Py_ssize_t k, row_fault kind) noexcept
    {
        if (k < fault_at) {
            fault_at = k;
            fault = kind;
        }
    }
};

// Which columns a walk over widened rows reads in place: those of the
// machine's own type, without a mask (the others are widened).
struct direct_columns {
    bool timestamps;
    bool values;
    bool qualities;
};

inline direct_columns direct_of(const widened_columns &columns) noexcept
{
    return direct_columns{is_native_int64(columns.timestamps),
                          is_native_double(columns.values) && !columns.value_mask.held,
                          is_native_int64(columns.qualities) && !columns.quality_mask.held};
}

// The rows of the row walk (core/row_walk.h) over widened columns: each
// column's type is decided once per block, not per element, and a column
// of the machine's own type is read in place.  An NA value reads as NaN; an
// NA quality, like any element without a native number, makes its row
// unreadable, and `block->fault` says why.  Integer timestamps go through
// `Timestamps`, float ones through the exact scaling by the unit.
template <class Timestamps>
struct widened_rows {
    const widened_columns &columns;
    direct_columns direct;
    Timestamps reader;
    widened_block *block;

    bool read(Py_ssize_t i, dead_band::native_row &row) const noexcept
    {
        if (i < block->first || i >= block->first + block->filled)
            fill(i);
        const Py_ssize_t k = i - block->first;
        if (k == block->fault_at)
            return false;
        row.value = direct.values ? element_at<double>(columns.values, i) : block->values[k];
        row.quality = direct.qualities ? element_at<std::int64_t>(columns.qualities, i) : block->qualities[k];
        if (!direct.timestamps) {
            row.timestamp = block->timestamps[k];
            return true;
        }
        // Last, so that a fault of the row's value or quality comes first.
        if (reader.to_milliseconds(element_at<std::int64_t>(columns.timestamps, i), row.timestamp))
            return true;
        block->fault = row_fault::timestamp;
        return false;
    }

private:
    // Element i of a column of the machine's own type.
    template <class Element>
    static Element element_at(const typed_column &column, Py_ssize_t i) noexcept
    {
        Element element;
        std::memcpy(&element, column.data + i * column.stride, sizeof element);
        return element;
    }

    static constexpr std::int64_t largest_exact_integer = std::int64_t{1} << 53;
    static constexpr auto int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

    void fill(Py_ssize_t first) const noexcept
    {
        const Py_ssize_t left = columns.rows - first;
        block->first = first;
        block->filled = left < widened_block::capacity ? left : widened_block::capacity;
        block->fault_at = block->filled;
        block->fault = row_fault::none;
        if (!direct.values) {
            fill_missing(columns.value_mask, block->value_missing);
            fill_values();
        }
        if (!direct.qualities) {
            fill_missing(columns.quality_mask, block->quality_missing);
            fill_qualities();
        }
        if (!direct.timestamps)
            fill_timestamps();
    }

    void fill_missing(const na_mask &mask, bool *missing) const noexcept
    {
        if (!mask.held) {
            std::fill_n(missing, block->filled, false);
            return;
        }
        for_each_integer(mask.flags, block->first, block->filled,
                         [&](Py_ssize_t k, auto flag) { missing[k] = flag != 0; });
    }

    // The fills write through local pointers: what they store cannot move
    // the block or the columns, so nothing is read again for each element.
    void fill_values() const noexcept
    {
        widened_block &b = *block;
        double *values = b.values;
        const bool *missing = b.value_missing;
        for_each_number(columns.values, b.first, b.filled, [&b, values, missing](Py_ssize_t k, auto element) {
            using element_t = decltype(element);
            if constexpr (std::is_integral_v<element_t> && sizeof(element_t) == 8) {
                // Beyond 2^53 an integer has no exact double.
                bool beyond;
                if constexpr (std::is_signed_v<element_t>)
                    beyond = element > largest_exact_integer || element < -largest_exact_integer;
                else
                    beyond = element > static_cast<element_t>(largest_exact_integer);
                if (beyond && !missing[k])
                    b.note(k, row_fault::value);
            }
            values[k] = missing[k] ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(element);
        });
    }

    void fill_qualities() const noexcept
    {
        widened_block &b = *block;
        std::int64_t *qualities = b.qualities;
        const bool *missing = b.quality_missing;
        for_each_integer(columns.qualities, b.first, b.filled, [&b, qualities, missing](Py_ssize_t k, auto element) {
            if (missing[k])
                b.note(k, row_fault::quality_missing);
            if constexpr (std::is_same_v<decltype(element), std::uint64_t>) {
                if (element > int64_max)
                    b.note(k, row_fault::quality_beyond);
            }
            qualities[k] = static_cast<std::int64_t>(element);
        });
    }

    void fill_timestamps() const noexcept
    {
        widened_block &b = *block;
        std::int64_t *timestamps = b.timestamps;
        const time_unit unit = columns.unit;
        const Timestamps to_ms = reader;
        for_each_number(
            columns.timestamps, b.first, b.filled, [&b, timestamps, unit, to_ms](Py_ssize_t k, auto element) {
                using element_t = decltype(element);
                bool read;
                if constexpr (std::is_floating_point_v<element_t>)
                    read = std::isfinite(element)
                        && (unit.offset == 0
                                ? scaled_toward_zero(element, unit.numerator, unit.denominator, timestamps[k])
                                : shifted_toward_zero(element, unit.numerator, unit.denominator, unit.offset,
                                                      timestamps[k]));
                else if constexpr (std::is_same_v<element_t, std::uint64_t>)
                    read = element <= int64_max
                        && to_ms.to_milliseconds(static_cast<std::int64_t>(element), timestamps[k]);
                else
                    read = to_ms.to_milliseconds(element, timestamps[k]);
                if (!read)
                    b.note(k, row_fault::timestamp);
            });
    }
};

}  // namespace tools_native

#endif
