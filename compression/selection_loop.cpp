#include "compression/selection_loop.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "compression/limit_objects.h"
#include "compression/selection_rule.h"
#include "module/owned_ref.h"

namespace dead_band {

namespace {

// Lines of the loop's statements, as traceback entries report them.
constexpr int line_first_point = 22;
constexpr int line_time_difference = 28;
constexpr int line_quality_difference = 29;
constexpr int line_change_test = 31;
constexpr int line_spacing_test = 32;
constexpr int line_retained_point = 33;

// The row index is a 32-bit integer.
constexpr Py_ssize_t max_rows = std::numeric_limits<std::int32_t>::max();

int raise_out_of_bounds() noexcept
{
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
    return -1;
}

// Store without the call when the list has spare room and is more than half
// full (the list would not be resized), as the list itself would.
int append_to_list(PyObject *list, PyObject *item) noexcept
{
    auto *self = reinterpret_cast<PyListObject *>(list);
    Py_ssize_t length = Py_SIZE(self);
    if (self->allocated > length && length > (self->allocated >> 1)) {
        Py_INCREF(item);
        PyList_SET_ITEM(list, length, item);
        Py_SET_SIZE(self, length + 1);
        return 0;
    }
    return PyList_Append(list, item);
}

// Build [timestamp, value, quality] of row i and append it; the timestamp
// is read first, so a short timestamp column fails before anything is made.
int append_retained_point(PyObject *compressed_data, const column_view &values, const column_view &qualities,
                          const column_view &timestamps, Py_ssize_t i) noexcept
{
    if (i >= timestamps.length)
        return raise_out_of_bounds();
    ref timestamp = ref::steal(PyLong_FromLongLong(view_int64_at(timestamps, i)));
    if (!timestamp)
        return -1;
    ref value = ref::steal(PyFloat_FromDouble(view_double_at(values, i)));
    if (!value)
        return -1;
    if (i >= qualities.length)
        return raise_out_of_bounds();
    ref quality = ref::steal(PyLong_FromLongLong(view_int64_at(qualities, i)));
    if (!quality)
        return -1;
    ref point = ref::steal(PyList_New(3));
    if (!point)
        return -1;
    PyList_SET_ITEM(point.get(), 0, timestamp.release());
    PyList_SET_ITEM(point.get(), 1, value.release());
    PyList_SET_ITEM(point.get(), 2, quality.release());
    return append_to_list(compressed_data, point.get());
}

native_row read_row(const column_view &values, const column_view &qualities, const column_view &timestamps,
                    Py_ssize_t i) noexcept
{
    return native_row{view_double_at(values, i), view_int64_at(timestamps, i), view_int64_at(qualities, i)};
}

// Of the rows [first, end), which every column holds, the first that is
// retained after `last`, or `end`; every limit is native, so nothing here
// can fail or run other code.
Py_ssize_t next_retained_row(const column_view &values, const column_view &qualities, const column_view &timestamps,
                             const native_limits &rule, const native_row &last, Py_ssize_t first,
                             Py_ssize_t end) noexcept
{
    for (Py_ssize_t i = first; i < end; ++i) {
        if (retains_row(rule, last, read_row(values, qualities, timestamps, i)))
            return i;
    }
    return end;
}

// Decide natively every row that all three columns hold; `i` and `last`
// move on to where the general loop takes over.  0, or the failing line.
int run_native_rows(const column_view &values, const column_view &qualities, const column_view &timestamps,
                    PyObject *compressed_data, const native_limits &rule, native_row &last, Py_ssize_t &i) noexcept
{
    const Py_ssize_t held = std::min({values.length, timestamps.length, qualities.length});
    // Each retained point is a new container, and every few hundred of them
    // would start a collection that walks the growing result again.  No
    // other code runs in this stretch, so the collector waits for its end.
    const int collecting = PyGC_Disable();
    int failed_line = 0;
    while ((i = next_retained_row(values, qualities, timestamps, rule, last, i, held)) < held) {
        if (append_retained_point(compressed_data, values, qualities, timestamps, i) < 0) {
            failed_line = line_retained_point;
            break;
        }
        last = read_row(values, qualities, timestamps, i);
        ++i;
    }
    if (collecting)
        PyGC_Enable();
    return failed_line;
}

// True is true, False and None are false, anything else is asked.
int truth_of(PyObject *result) noexcept
{
    if (result == Py_True)
        return 1;
    if (result == Py_False || result == Py_None)
        return 0;
    return PyObject_IsTrue(result);
}

// `magnitude > limit` through the interpreter; `magnitude` is stolen.
int exceeds_through_interpreter(PyObject *magnitude, PyObject *limit) noexcept
{
    if (magnitude == nullptr)
        return -1;
    PyObject *result = PyObject_RichCompare(magnitude, limit, Py_GT);
    Py_DECREF(magnitude);
    if (result == nullptr)
        return -1;
    int truth = truth_of(result);
    Py_DECREF(result);
    return truth;
}

int time_limit_exceeded(const time_limit &limit, std::uint64_t distance) noexcept
{
    if (limit.native)
        return limit.threshold.exceeded_by(distance);
    return exceeds_through_interpreter(PyLong_FromUnsignedLongLong(distance), limit.object);
}

int value_limit_exceeded(const value_limit &limit, float difference) noexcept
{
    double magnitude = value_magnitude(difference);
    if (limit.native)
        return magnitude > limit.above;
    return exceeds_through_interpreter(PyFloat_FromDouble(magnitude), limit.object);
}

// The change test: time, then value, then quality; the first true ends it.
int row_changed(const time_limit &max_time, const value_limit &dead_band, std::uint64_t distance, float difference,
                bool quality_changed) noexcept
{
    int changed = time_limit_exceeded(max_time, distance);
    if (changed != 0)
        return changed;
    changed = value_limit_exceeded(dead_band, difference);
    if (changed != 0)
        return changed;
    return quality_changed;
}

}  // namespace

int run_selection_loop(const column_view &values, const column_view &qualities, const column_view &timestamps,
                       PyObject *compressed_data, const selection_limits &limits) noexcept
{
    const Py_ssize_t n = values.length;
    if (n > max_rows) {
        PyErr_Format(PyExc_OverflowError, "a table of %zd rows is too long: at most %zd rows can be compressed", n,
                     max_rows);
        return line_first_point;
    }
    if (n <= 0)
        return 0;

    if (append_retained_point(compressed_data, values, qualities, timestamps, 0) < 0)
        return line_first_point;
    native_row last = read_row(values, qualities, timestamps, 0);

    const time_limit max_time = make_time_limit(limits.max_time);
    const time_limit min_time = make_time_limit(limits.min_time);
    value_limit dead_band;
    if (make_value_limit(limits.dead_band, dead_band) < 0)
        return line_change_test;

    Py_ssize_t i = 1;
    if (max_time.native && min_time.native && dead_band.native) {
        const native_limits rule{max_time.threshold, dead_band.above, min_time.threshold};
        if (int failed_line = run_native_rows(values, qualities, timestamps, compressed_data, rule, last, i))
            return failed_line;
    }

    // Rows with a limit of another type, and the first row a short column
    // lacks, where the read fails.
    for (; i < n; ++i) {
        const float difference = value_difference(view_double_at(values, i), last.value);
        if (i >= timestamps.length) {
            raise_out_of_bounds();
            return line_time_difference;
        }
        const std::uint64_t distance = time_distance(view_int64_at(timestamps, i), last.timestamp);
        if (i >= qualities.length) {
            raise_out_of_bounds();
            return line_quality_difference;
        }
        const bool quality_changed = view_int64_at(qualities, i) != last.quality;

        const int changed = row_changed(max_time, dead_band, distance, difference, quality_changed);
        if (changed < 0)
            return line_change_test;
        if (!changed)
            continue;
        const int spaced = time_limit_exceeded(min_time, distance);
        if (spaced < 0)
            return line_spacing_test;
        if (!spaced)
            continue;

        if (append_retained_point(compressed_data, values, qualities, timestamps, i) < 0)
            return line_retained_point;
        last = read_row(values, qualities, timestamps, i);
    }
    return 0;
}

}  // namespace dead_band
