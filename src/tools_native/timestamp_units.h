// How the timestamp column's int64 elements become epoch milliseconds: as
// they are, or as the counts of a datetime64 unit.
#ifndef DEAD_BAND_TOOLS_NATIVE_TIMESTAMP_UNITS_H
#define DEAD_BAND_TOOLS_NATIVE_TIMESTAMP_UNITS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>

#include "core/row_walk.h"

namespace tools_native {

// numpy's NaT: the smallest int64 of a datetime64 column.
inline constexpr std::int64_t not_a_time = std::numeric_limits<std::int64_t>::min();

// As they are (`datetime` false), or as datetime64 counts, each worth
// numerator / denominator milliseconds (a reduced fraction).
struct time_unit {
    bool datetime;
    std::int64_t numerator;
    std::int64_t denominator;
};

// None, or (numerator, denominator); 0, or -1 with an exception set.
int parse_unit(PyObject *unit, time_unit &parsed) noexcept;

// Raise the error for a timestamp element no reader could turn into
// milliseconds: NaT, or a time beyond the int64 millisecond range.
void raise_unreadable_timestamp(std::int64_t element, Py_ssize_t row) noexcept;

// Timestamp readers of datetime64 counts: each turns a column element into
// epoch milliseconds, or returns false for NaT or a time beyond the int64
// millisecond range.  Integer division truncates toward zero, as documented
// for datetime64.
struct multiplied_timestamps {
    std::int64_t factor;

    bool to_milliseconds(std::int64_t element, std::int64_t &ms) const noexcept
    {
        return element != not_a_time && !__builtin_mul_overflow(element, factor, &ms);
    }
};

// The common fine units, with the divisor known to the compiler.
template <std::int64_t Divisor>
struct divided_timestamps {
    bool to_milliseconds(std::int64_t element, std::int64_t &ms) const noexcept
    {
        if (element == not_a_time)
            return false;
        ms = element / Divisor;
        return true;
    }
};

struct ratio_timestamps {
    std::int64_t numerator;
    std::int64_t denominator;

    bool to_milliseconds(std::int64_t element, std::int64_t &ms) const noexcept
    {
        if (element == not_a_time)
            return false;
        std::int64_t whole = element / denominator;
        // |rest * numerator| < denominator * numerator, which fits.
        std::int64_t part = element % denominator * numerator / denominator;
        std::int64_t scaled;
        return !__builtin_mul_overflow(whole, numerator, &scaled) && !__builtin_add_overflow(scaled, part, &ms);
    }
};

// Call `visit` with the reader of `unit`.
template <class Visit>
auto with_timestamp_reader(const time_unit &unit, Visit &&visit) noexcept
{
    if (!unit.datetime)
        return visit(dead_band::millisecond_timestamps{});
    if (unit.denominator == 1)
        return visit(multiplied_timestamps{unit.numerator});
    if (unit.numerator == 1 && unit.denominator == 1000)
        return visit(divided_timestamps<1000>{});
    if (unit.numerator == 1 && unit.denominator == 1000000)
        return visit(divided_timestamps<1000000>{});
    return visit(ratio_timestamps{unit.numerator, unit.denominator});
}

}  // namespace tools_native

#endif
