/*
 * Turns an exact Python float or int into a native threshold and leaves any other object marked as
 * not native. Ints are tried as signed 64-bit first; on overflow, time limits go on to unsigned
 * 64-bit and value limits to the nearest double.
 */
#include "capi/limit_objects.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "capi/owned_ref.h"

namespace dead_band {

time_limit make_time_limit(PyObject *limit) noexcept
{
    if (PyFloat_CheckExact(limit))
        return time_limit{limit, true, time_threshold_from_double(PyFloat_AS_DOUBLE(limit))};
    if (!PyLong_CheckExact(limit))
        return time_limit{limit, false, never_exceeded};
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(limit, &overflow);
    if (overflow == 0)
        return time_limit{limit, true, time_threshold_from_int64(small)};
    if (overflow < 0)
        return time_limit{limit, true, always_exceeded};
    unsigned long long large = PyLong_AsUnsignedLongLong(limit);
    // The error return equals a valid 2^64 - 1, so only a pending exception tells them apart.
    if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // Beyond 2^64 - 1: no distance can exceed it.
        PyErr_Clear();
        return time_limit{limit, true, never_exceeded};
    }
    return time_limit{limit, true, time_threshold_from_uint64(large)};
}

namespace {

// An int beyond 64 bits as a dead band: the largest double not above it.
int value_threshold_from_large_int(PyObject *limit, int sign, double &above) noexcept
{
    double nearest = PyLong_AsDouble(limit);
    if (nearest == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            return -1;
        PyErr_Clear();
        // Past the range of double: only an infinite difference exceeds a huge positive limit,
        // while any but NaN exceeds a huge negative one.
        above = sign > 0 ? DBL_MAX : -std::numeric_limits<double>::infinity();
        return 0;
    }
    ref nearest_int = ref::steal(PyLong_FromDouble(nearest));
    if (!nearest_int)
        return -1;
    int rounded_up = PyObject_RichCompareBool(nearest_int.get(), limit, Py_GT);
    if (rounded_up < 0)
        return -1;
    // A limit of 2^64 - 1 converts to 2^64, which is above it; stepping down gives 2^64 - 2048, so
    // a difference of 2^64 still exceeds the limit.
    above = rounded_up ? std::nextafter(nearest, -std::numeric_limits<double>::infinity()) : nearest;
    return 0;
}

}  // namespace

int make_value_limit(PyObject *limit, value_limit &made) noexcept
{
    made = value_limit{limit, false, 0.0};
    if (PyFloat_CheckExact(limit)) {
        made.native = true;
        made.above = PyFloat_AS_DOUBLE(limit);
        return 0;
    }
    if (!PyLong_CheckExact(limit))
        return 0;
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(limit, &overflow);
    if (overflow == 0) {
        made.native = true;
        made.above = value_threshold_from_int64(small);
        return 0;
    }
    if (value_threshold_from_large_int(limit, overflow, made.above) < 0)
        return -1;
    made.native = true;
    return 0;
}

}  // namespace dead_band
