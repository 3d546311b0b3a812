#include "tools_native/timestamp_units.h"

namespace tools_native {

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

int parse_unit_part(PyObject *part, std::int64_t &parsed) noexcept
{
    int overflow = 0;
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

}  // namespace

// Their product must fit in 64 bits: the remainder of the division is
// scaled by the numerator.
int parse_unit(PyObject *unit, time_unit &parsed) noexcept
{
    parsed = time_unit{false, 1, 1};
    if (unit == Py_None)
        return 0;
    if (!PyTuple_Check(unit) || PyTuple_GET_SIZE(unit) != 2) {
        PyErr_SetString(PyExc_TypeError, "unit must be None or a tuple (numerator, denominator)");
        return -1;
    }
    if (parse_unit_part(PyTuple_GET_ITEM(unit, 0), parsed.numerator) < 0
        || parse_unit_part(PyTuple_GET_ITEM(unit, 1), parsed.denominator) < 0)
        return -1;
    if (parsed.numerator > int64_max / parsed.denominator) {
        PyErr_SetString(PyExc_ValueError, "datetime64 unit too far from milliseconds to convert exactly");
        return -1;
    }
    parsed.datetime = true;
    return 0;
}

void raise_unreadable_timestamp(std::int64_t element, Py_ssize_t row) noexcept
{
    if (element == not_a_time) {
        PyErr_Format(PyExc_ValueError, "timestamps hold NaT at row %zd", row);
        return;
    }
    PyErr_Format(PyExc_ValueError, "timestamp at row %zd (%lld in its unit) is beyond the int64 millisecond range", row,
                 static_cast<long long>(element));
}

}  // namespace tools_native
