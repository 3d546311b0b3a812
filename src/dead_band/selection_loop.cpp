#include "dead_band/selection_loop.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "capi/limit_objects.h"
#include "capi/owned_ref.h"
#include "core/row_walk.h"
#include "core/selection_rule.h"

namespace dead_band {

namespace {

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

// A new [timestamp, value, quality] list appended to `compressed_data`.
int append_point(PyObject *compressed_data, std::int64_t timestamp_element, double value_element,
                 std::int64_t quality_element) noexcept
{
    ref timestamp = ref::steal(PyLong_FromLongLong(timestamp_element));
    if (!timestamp)
        return -1;
    ref value = ref::steal(PyFloat_FromDouble(value_element));
    if (!value)
        return -1;
    ref quality = ref::steal(PyLong_FromLongLong(quality_element));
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

// The point of row i, which the value column holds; a short timestamp or
// quality column fails before anything is made.
int append_retained_point(PyObject *compressed_data, const column_view &values, const column_view &qualities,
                          const column_view &timestamps, Py_ssize_t i) noexcept
{
    if (i >= timestamps.length || i >= qualities.length)
        return raise_out_of_bounds();
    return append_point(compressed_data, view_int64_at(timestamps, i), view_double_at(values, i),
                        view_int64_at(qualities, i));
}

using views_as_rows = view_rows<millisecond_timestamps>;

views_as_rows rows_of(const column_view &values, const column_view &qualities, const column_view &timestamps) noexcept
{
    return views_as_rows{timestamps, values, qualities, millisecond_timestamps{}};
}

native_row read_row(const views_as_rows &rows, Py_ssize_t i) noexcept
{
    native_row row;
    rows.read(i, row);
    return row;
}

// The row walk's sink in the native stretch: a point per retained row.
struct point_sink {
    PyObject *compressed_data;

    bool keep(Py_ssize_t, const native_row &row) noexcept
    {
        return append_point(compressed_data, row.timestamp, row.value, row.quality) == 0;
    }
};

// Decide natively every row that all three columns hold; `i` and `last`
// move on to where the general loop takes over.
step_outcome run_native_rows(const views_as_rows &rows, PyObject *compressed_data, const native_limits &rule,
                             native_row &last, Py_ssize_t &i) noexcept
{
    const Py_ssize_t held = std::min({rows.values.length, rows.timestamps.length, rows.qualities.length});
    // Each retained point is a new container, and every few hundred of them
    // would start a collection that walks the growing result again.  No
    // other code runs in this stretch, so the collector waits for its end.
    const int collecting = PyGC_Disable();
    carried_row carried{true, last};
    point_sink sink{compressed_data};
    const walk_outcome outcome = walk_rows(rows, single_series{}, i, held, &rule, &carried, sink);
    if (collecting)
        PyGC_Enable();
    last = carried.row;
    i = outcome.row;
    return outcome.stop == walk_stop::end ? step_succeeded : traceback_site::retained_point;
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

// `magnitude > limit` through the interpreter.
int exceeds_through_interpreter(ref magnitude, PyObject *limit) noexcept
{
    if (!magnitude)
        return -1;
    ref result = ref::steal(PyObject_RichCompare(magnitude.get(), limit, Py_GT));
    magnitude.reset();
    if (!result)
        return -1;
    return truth_of(result.get());
}

int time_limit_exceeded(const time_limit &limit, std::uint64_t distance) noexcept
{
    if (limit.native)
        return limit.threshold.exceeded_by(distance);
    return exceeds_through_interpreter(ref::steal(PyLong_FromUnsignedLongLong(distance)), limit.object);
}

int value_limit_exceeded(const value_limit &limit, float difference) noexcept
{
    double magnitude = value_magnitude(difference);
    if (limit.native)
        return magnitude > limit.above;
    return exceeds_through_interpreter(ref::steal(PyFloat_FromDouble(magnitude)), limit.object);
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

step_outcome run_selection_loop(const column_view &values, const column_view &qualities, const column_view &timestamps,
                                PyObject *compressed_data, const selection_limits &limits) noexcept
{
    const Py_ssize_t n = values.length;
    if (n > max_rows) {
        PyErr_Format(PyExc_OverflowError, "a table of %zd rows is too long: at most %zd rows can be compressed", n,
                     max_rows);
        return traceback_site::first_point;
    }
    if (n <= 0)
        return step_succeeded;

    const views_as_rows rows = rows_of(values, qualities, timestamps);
    if (append_retained_point(compressed_data, values, qualities, timestamps, 0) < 0)
        return traceback_site::first_point;
    native_row last = read_row(rows, 0);

    const time_limit max_time = make_time_limit(limits.max_time);
    const time_limit min_time = make_time_limit(limits.min_time);
    value_limit dead_band;
    if (make_value_limit(limits.dead_band, dead_band) < 0)
        return traceback_site::change_test;

    Py_ssize_t i = 1;
    if (max_time.native && min_time.native && dead_band.native) {
        const native_limits rule = make_native_limits(max_time.threshold, dead_band.above, min_time.threshold);
        const step_outcome failed = run_native_rows(rows, compressed_data, rule, last, i);
        if (failed != step_succeeded)
            return failed;
    }

    // Rows with a limit of another type, and the first row a short column
    // lacks, where the read fails.
    for (; i < n; ++i) {
        const float difference = value_difference(view_double_at(values, i), last.value);
        if (i >= timestamps.length) {
            raise_out_of_bounds();
            return traceback_site::time_difference;
        }
        const std::uint64_t distance = time_distance(view_int64_at(timestamps, i), last.timestamp);
        if (i >= qualities.length) {
            raise_out_of_bounds();
            return traceback_site::quality_difference;
        }
        const bool quality_changed = view_int64_at(qualities, i) != last.quality;

        const int changed = row_changed(max_time, dead_band, distance, difference, quality_changed);
        if (changed < 0)
            return traceback_site::change_test;
        if (!changed)
            continue;
        const int spaced = time_limit_exceeded(min_time, distance);
        if (spaced < 0)
            return traceback_site::spacing_test;
        if (!spaced)
            continue;

        if (append_retained_point(compressed_data, values, qualities, timestamps, i) < 0)
            return traceback_site::retained_point;
        last = read_row(rows, i);
    }
    return step_succeeded;
}

}  // namespace dead_band
