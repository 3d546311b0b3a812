// Limit objects reduced to native thresholds where the interpreter's answer
// for `magnitude > limit` can be computed without it: exact ints (of any
// size) and exact floats.  Any other object stays for the interpreter.
#ifndef DEAD_BAND_LIMIT_OBJECTS_H
#define DEAD_BAND_LIMIT_OBJECTS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/selection_rule.h"

namespace dead_band {

// A limit on an exact time distance (`min_time`, `max_time`, milliseconds).
struct time_limit {
    PyObject *object;  // borrowed
    bool native;
    time_threshold threshold;
};

// A limit on the single-precision value difference, widened to double.
struct value_limit {
    PyObject *object;  // borrowed
    bool native;
    double above;
};

// Never fails: an exact int or float becomes native, anything else not.
time_limit make_time_limit(PyObject *limit) noexcept;

// 0, or -1 with an exception set (memory exhaustion with a huge int).
int make_value_limit(PyObject *limit, value_limit &made) noexcept;

}  // namespace dead_band

#endif
