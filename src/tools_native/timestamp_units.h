// How the timestamp column's elements become epoch milliseconds: as they
// are, or as the counts of a unit (of numeric timestamps, or of datetime64).
#ifndef DEAD_BAND_TOOLS_NATIVE_TIMESTAMP_UNITS_H
#define DEAD_BAND_TOOLS_NATIVE_TIMESTAMP_UNITS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>

#include "core/row_walk.h"
#include "core/truncated_division.h"
#include "tools_native/typed_columns.h"

namespace tools_native {

// numpy's NaT: the smallest int64 of a datetime64 column.
inline constexpr std::int64_t not_a_time = std::numeric_limits<std::int64_t>::min();

// As they are (`scaled` false), or as counts each worth numerator /
// denominator milliseconds (a reduced fraction) from an epoch `offset`
// milliseconds before 1970 (0 but for day counts of another epoch, such as
// spreadsheet serial dates); `nat` when the smallest int64 is numpy's NaT
// (datetime64) rather than a time.
struct time_unit {
    bool scaled;
    std::int64_t numerator;
    std::int64_t denominator;
    bool nat;
    std::int64_t offset;
};

// None, or (numerator, denominator, nat[, offset]); 0, or -1 with an
// exception set.
int parse_unit(PyObject *unit, time_unit &parsed) noexcept;

// Float timestamps are converted exactly for units of modest terms only (the
// units of numeric timestamps, days among them); 0, or -1 with an exception
// set.
int check_float_unit(const time_unit &unit) noexcept;

// Raise the error for element `row` of a timestamp column that no reader
// could turn into milliseconds: NaT, NaN, or a time beyond the int64
// millisecond range.
void raise_unreadable_timestamp(const typed_column &timestamps, const time_unit &unit, Py_ssize_t row) noexcept;

// Timestamp readers of counts: each turns an int64 element into epoch
// milliseconds, or returns false for NaT (where `nat` says the column has
// it) or a time beyond the int64 millisecond range.  Integer division
// truncates toward zero, as documented for datetime64.
struct multiplied_timestamps {
    std::int64_t factor;
    bool nat;

    bool to_milliseconds(std::int64_t element, std::int64_t &ms) const noexcept
    {
        return !(nat && element == not_a_time) && !__builtin_mul_overflow(element, factor, &ms);
    }
};

// The common fine units (10^3 and 10^6 counts a millisecond), divided by a
// multiply (see truncated_division.h).
template <std::int64_t Divisor>
struct divided_timestamps {
    bool nat;

    bool to_milliseconds(std::int64_t element, std::int64_t &ms) const noexcept
    {
        if (nat && element == not_a_time)
            return false;
        ms = dead_band::divided_toward_zero<Divisor>(element);
        return true;
    }
};

struct ratio_timestamps {
    std::int64_t numerator;
    std::int64_t denominator;
    bool nat;

    bool to_milliseconds(std::int64_t element, std::int64_t &ms) const noexcept
    {
        if (nat && element == not_a_time)
            return false;
        std::int64_t whole = element / denominator;
        // |rest * numerator| < denominator * numerator, which fits.
        std::int64_t part = element % denominator * numerator / denominator;
        std::int64_t scaled;
        return !__builtin_mul_overflow(whole, numerator, &scaled) && !__builtin_add_overflow(scaled, part, &ms);
    }
};

// Counts of an epoch `offset` milliseconds before 1970: the count's
// milliseconds from that epoch, less the offset.
struct shifted_timestamps {
    ratio_timestamps counts;
    std::int64_t offset;

    bool to_milliseconds(std::int64_t element, std::int64_t &ms) const noexcept
    {
        std::int64_t from_epoch;
        return counts.to_milliseconds(element, from_epoch) && !__builtin_sub_overflow(from_epoch, offset, &ms);
    }
};

// Call `visit` with the reader of `unit`.
template <class Visit>
auto with_timestamp_reader(const time_unit &unit, Visit &&visit) noexcept
{
    if (unit.scaled && unit.offset != 0)
        return visit(shifted_timestamps{{unit.numerator, unit.denominator, unit.nat}, unit.offset});
    if (!unit.scaled)
        return visit(dead_band::millisecond_timestamps{});
    if (unit.denominator == 1)
        return visit(multiplied_timestamps{unit.numerator, unit.nat});
    if (unit.numerator == 1 && unit.denominator == 1000)
        return visit(divided_timestamps<1000>{unit.nat});
    if (unit.numerator == 1 && unit.denominator == 1000000)
        return visit(divided_timestamps<1000000>{unit.nat});
    return visit(ratio_timestamps{unit.numerator, unit.denominator, unit.nat});
}

}  // namespace tools_native

#endif
