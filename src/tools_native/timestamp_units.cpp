/*
 * Turns a Python unit tuple into a checked time_unit, and words the errors for timestamps that
 * cannot be converted. parse_unit fills the unit that with_timestamp_reader later picks a reader
 * from; check_float_unit narrows it further for float columns. Readers only report failure, so
 * raise_unreadable_timestamp reads the failing element again to find out why. Failures are
 * reported with a Python exception set.
 */
#include "tools_native/timestamp_units.h"

#include <cmath>

#include "capi/owned_ref.h"

namespace tools_native {

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

int parse_unit_part(PyObject *part, std::int64_t &parsed) noexcept
{
    int overflow = 0;
    // A non-int becomes 0, so the range check below refuses it with the same ValueError. An int
    // too large for 64 bits sets `overflow` and no exception.
    long long value = PyLong_Check(part) ? PyLong_AsLongLongAndOverflow(part, &overflow) : 0;
    if (value == -1 && PyErr_Occurred())
        return -1;
    if (overflow != 0 || value < 1) {
        PyErr_SetString(PyExc_ValueError, "unit parts must be ints from 1 to 2**63 - 1");
        return -1;
    }
    parsed = value;
    return 0;
}

int parse_offset(PyObject *unit, std::int64_t &offset) noexcept
{
    offset = 0;
    if (PyTuple_GET_SIZE(unit) == 3)
        return 0;
    PyObject *given = PyTuple_GET_ITEM(unit, 3);
    int overflow = 0;
    const long long value = PyLong_Check(given) ? PyLong_AsLongLongAndOverflow(given, &overflow) : -1;
    if (value == -1 && PyErr_Occurred())
        return -1;
    if (!PyLong_Check(given) || overflow != 0 || value < 0) {
        PyErr_SetString(PyExc_ValueError, "a unit's epoch offset must be an int from 0 to 2**63 - 1");
        return -1;
    }
    offset = value;
    return 0;
}

}  // namespace

// Their product must fit in 64 bits: the remainder of the division is
// scaled by the numerator.
int parse_unit(PyObject *unit, time_unit &parsed) noexcept
{
    // Starts as plain milliseconds. `scaled` turns true only after every part has passed, though a
    // failure can leave the other fields partly filled.
    parsed = time_unit{false, 1, 1, false, 0};
    if (unit == Py_None)
        return 0;
    if (!PyTuple_Check(unit) || PyTuple_GET_SIZE(unit) < 3 || PyTuple_GET_SIZE(unit) > 4) {
        PyErr_SetString(PyExc_TypeError, "unit must be None or a tuple (numerator, denominator, nat[, offset])");
        return -1;
    }
    if (parse_unit_part(PyTuple_GET_ITEM(unit, 0), parsed.numerator) < 0
        || parse_unit_part(PyTuple_GET_ITEM(unit, 1), parsed.denominator) < 0 || parse_offset(unit, parsed.offset) < 0)
        return -1;
    // Dividing avoids overflowing the product under test, and the denominator is at least 1 here.
    // With denominator 1000, the largest numerator accepted is 9223372036854775.
    if (parsed.numerator > int64_max / parsed.denominator) {
        PyErr_SetString(PyExc_ValueError, "time unit too far from milliseconds to convert exactly");
        return -1;
    }
    const int nat = PyObject_IsTrue(PyTuple_GET_ITEM(unit, 2));
    if (nat < 0)
        return -1;
    parsed.scaled = true;
    parsed.nat = nat != 0;
    return 0;
}

int check_float_unit(const time_unit &unit) noexcept
{
    // The bounds scaled_toward_zero relies on: a 53-bit mantissa times a numerator below 2^28
    // stays under 2^81, leaving room to shift within 128 bits. Days pass, as 86400000 < 2^28 =
    // 268435456.
    if (unit.numerator < (std::int64_t{1} << 28) && unit.denominator < (std::int64_t{1} << 32))
        return 0;
    PyErr_SetString(PyExc_ValueError, "float timestamps take a unit of s, ms, us, ns or days");
    return -1;
}

namespace {

void raise_beyond_range(PyObject *shown, Py_ssize_t row) noexcept
{
    PyErr_Format(PyExc_ValueError, "timestamp at row %zd (%R in its unit) is beyond the int64 millisecond range", row,
                 shown);
}

}  // namespace

void raise_unreadable_timestamp(const typed_column &timestamps, const time_unit &unit, Py_ssize_t row) noexcept
{
    dead_band::ref shown;
    if (is_floating(timestamps.type)) {
        const double element = floating_at(timestamps, row);
        if (std::isnan(element)) {
            PyErr_Format(PyExc_ValueError, "timestamps hold NaN at row %zd", row);
            return;
        }
        shown = dead_band::ref::steal(PyFloat_FromDouble(element));
    }
    else {
        const integer_element element = integer_at(timestamps, row);
        // A uint64 of 2^63 has the same bits as not_a_time, so `beyond` must be ruled out first.
        if (unit.nat && !element.beyond && element.value == not_a_time) {
            PyErr_Format(PyExc_ValueError, "timestamps hold NaT at row %zd", row);
            return;
        }
        // Casting back to unsigned recovers the column's number, so 2^63 is shown as
        // 9223372036854775808, not as a negative.
        shown = dead_band::ref::steal(element.beyond
                                          ? PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(element.value))
                                          : PyLong_FromLongLong(element.value));
    }
    // If the int or float could not be created, the exception from that failure stays set instead.
    if (shown)
        raise_beyond_range(shown.get(), row);
}

}  // namespace tools_native
