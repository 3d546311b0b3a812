#include "tools_native/swinging_door.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "capi/column_view.h"
#include "capi/limit_objects.h"
#include "capi/owned_ref.h"
#include "core/swinging_door.h"
#include "tools_native/row_indices.h"
#include "tools_native/timestamp_units.h"

namespace tools_native {

const char swinging_door_doc[] =
    "swinging_door(timestamps, values, qualities, settings, state, unit, rows, finish, /)\n--\n\n"
    "Walk the rows; return (RowIndices of the rows whose keeping became final, new state).\n\n"
    "qualities is an int64 column or None (one constant quality); settings is\n"
    "(deviation, min_time_ms, max_time_ms, classic); state is None or (rows, anchor,\n"
    "held, passed, lower, upper), each reading (timestamp_ms, value, quality, position)\n"
    "or None; unit as for select.  rows is None or the int64 positions to walk, in\n"
    "their order, for a whole series only (state None).  With finish true the last\n"
    "reading is kept unless it is the anchor.";

namespace {

using dead_band::column_view;
using dead_band::door_point;
using dead_band::door_settings;
using dead_band::door_sink;
using dead_band::door_state;
using dead_band::ref;

/* ---- arguments ---- */

int check_limit(PyObject *limit, const char *name) noexcept
{
    if (PyLong_CheckExact(limit) || PyFloat_CheckExact(limit))
        return 0;
    PyErr_Format(PyExc_TypeError, "%s must be an exact int or float, not %.200s", name, Py_TYPE(limit)->tp_name);
    return -1;
}

// (deviation, min_time_ms, max_time_ms, classic); the Python package has
// checked the ranges of the times.
int parse_settings(PyObject *settings, door_settings &parsed) noexcept
{
    if (!PyTuple_Check(settings) || PyTuple_GET_SIZE(settings) != 4) {
        PyErr_SetString(PyExc_TypeError, "settings must be a tuple (deviation, min_time_ms, max_time_ms, classic)");
        return -1;
    }
    PyObject *deviation = PyTuple_GET_ITEM(settings, 0);
    PyObject *min_time = PyTuple_GET_ITEM(settings, 1);
    PyObject *max_time = PyTuple_GET_ITEM(settings, 2);
    if (!PyFloat_CheckExact(deviation)) {
        PyErr_Format(PyExc_TypeError, "deviation must be a float, not %.200s", Py_TYPE(deviation)->tp_name);
        return -1;
    }
    if (check_limit(min_time, "min_time") < 0 || check_limit(max_time, "max_time") < 0)
        return -1;
    const int classic = PyObject_IsTrue(PyTuple_GET_ITEM(settings, 3));
    if (classic < 0)
        return -1;
    const double value = PyFloat_AS_DOUBLE(deviation);
    if (!(value > 0.0 && std::isfinite(value))) {
        PyErr_SetString(PyExc_ValueError, "deviation must be a finite number more than 0");
        return -1;
    }
    parsed = door_settings{value, dead_band::make_time_limit(min_time).threshold,
                           dead_band::make_time_limit(max_time).threshold,
                           classic ? dead_band::door_variant::classic : dead_band::door_variant::strict};
    return 0;
}

int parse_int64(PyObject *item, const char *name, std::int64_t &parsed) noexcept
{
    if (!PyLong_Check(item)) {
        PyErr_Format(PyExc_TypeError, "the state's %s must be an int, not %.200s", name, Py_TYPE(item)->tp_name);
        return -1;
    }
    const long long value = PyLong_AsLongLong(item);
    if (value == -1 && PyErr_Occurred())
        return -1;
    parsed = value;
    return 0;
}

// None, or (timestamp_ms, value, quality, position).
int parse_point(PyObject *item, const char *name, bool &present, door_point &point) noexcept
{
    present = item != Py_None;
    if (!present)
        return 0;
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 4 || !PyFloat_Check(PyTuple_GET_ITEM(item, 1))) {
        PyErr_Format(PyExc_TypeError, "the state's %s must be None or (timestamp_ms, value, quality, position)", name);
        return -1;
    }
    point.value = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(item, 1));
    return parse_int64(PyTuple_GET_ITEM(item, 0), "timestamp", point.timestamp) < 0
            || parse_int64(PyTuple_GET_ITEM(item, 2), "quality", point.quality) < 0
            || parse_int64(PyTuple_GET_ITEM(item, 3), "position", point.position) < 0
        ? -1
        : 0;
}

// What is carried between chunks: the rows of the earlier chunks (so that
// positions count in the whole series) and the door's state.
struct carried_door {
    std::int64_t rows;
    door_state state;
};

int parse_state(PyObject *carried, carried_door &parsed) noexcept
{
    parsed = carried_door{0, dead_band::empty_door_state()};
    if (carried == Py_None)
        return 0;
    if (!PyTuple_Check(carried) || PyTuple_GET_SIZE(carried) != 6) {
        PyErr_SetString(PyExc_TypeError, "state must be None or a tuple (rows, anchor, held, passed, lower, upper)");
        return -1;
    }
    PyObject *lower = PyTuple_GET_ITEM(carried, 4);
    PyObject *upper = PyTuple_GET_ITEM(carried, 5);
    if (!PyFloat_Check(lower) || !PyFloat_Check(upper)) {
        PyErr_SetString(PyExc_TypeError, "the state's slopes must be floats");
        return -1;
    }
    door_state &state = parsed.state;
    if (parse_int64(PyTuple_GET_ITEM(carried, 0), "rows", parsed.rows) < 0
        || parse_point(PyTuple_GET_ITEM(carried, 1), "anchor", state.started, state.anchor) < 0
        || parse_point(PyTuple_GET_ITEM(carried, 2), "held", state.holding, state.held) < 0
        || parse_point(PyTuple_GET_ITEM(carried, 3), "passed", state.passing, state.passed) < 0)
        return -1;
    if (parsed.rows < 0 || ((state.holding || state.passing) && !state.started) || (state.holding && state.passing)) {
        PyErr_SetString(PyExc_ValueError, "the state holds a held or passed reading without an anchor, or both");
        return -1;
    }
    state.lower = PyFloat_AS_DOUBLE(lower);
    state.upper = PyFloat_AS_DOUBLE(upper);
    return 0;
}

PyObject *build_point(bool present, const door_point &point) noexcept
{
    if (!present)
        Py_RETURN_NONE;
    return Py_BuildValue("(LdLL)", static_cast<long long>(point.timestamp), point.value,
                         static_cast<long long>(point.quality), static_cast<long long>(point.position));
}

PyObject *build_state(const carried_door &carried) noexcept
{
    const door_state &state = carried.state;
    ref anchor = ref::steal(build_point(state.started, state.anchor));
    if (!anchor)
        return nullptr;
    ref held = ref::steal(build_point(state.holding, state.held));
    if (!held)
        return nullptr;
    ref passed = ref::steal(build_point(state.passing, state.passed));
    if (!passed)
        return nullptr;
    return Py_BuildValue("(LOOOdd)", static_cast<long long>(carried.rows), anchor.get(), held.get(), passed.get(),
                         state.lower, state.upper);
}

int check_argument_count(Py_ssize_t nargs) noexcept
{
    if (nargs == 8)
        return 0;
    PyErr_Format(PyExc_TypeError, "swinging_door() takes exactly 8 arguments (%zd given)", nargs);
    return -1;
}

/* ---- the columns ---- */

// The views of one call, held for its whole duration; qualities and the
// listed rows stay empty when None.
struct door_columns {
    column_view timestamps;
    column_view values;
    column_view qualities;
    column_view rows;
};

int acquire_column(PyObject *source, const dead_band::element_descriptor &kind, const char *name,
                   column_view &view) noexcept
{
    if (source == Py_None) {
        PyErr_Format(PyExc_TypeError, "%s must export a one-dimensional buffer, not None", name);
        return -1;
    }
    return dead_band::acquire_column_view(source, kind, view);
}

int acquire_columns(PyObject *timestamps, PyObject *values, PyObject *qualities, PyObject *rows,
                    door_columns &columns) noexcept
{
    if (acquire_column(timestamps, dead_band::long_long_element, "timestamps", columns.timestamps) < 0
        || acquire_column(values, dead_band::double_element, "values", columns.values) < 0)
        return -1;
    if (qualities != Py_None
        && dead_band::acquire_column_view(qualities, dead_band::long_long_element, columns.qualities) < 0)
        return -1;
    const Py_ssize_t length = columns.values.length;
    const Py_ssize_t quality_length = qualities == Py_None ? length : columns.qualities.length;
    if (columns.timestamps.length != length || quality_length != length) {
        PyErr_Format(PyExc_ValueError,
                     "timestamps, values and qualities must have the same length (got %zd, %zd and %zd)",
                     columns.timestamps.length, length, quality_length);
        return -1;
    }
    if (rows != Py_None && dead_band::acquire_column_view(rows, dead_band::long_long_element, columns.rows) < 0)
        return -1;
    return 0;
}

/* ---- the walk, without the interpreter lock ---- */

// Column memory as the walk reads it: copies of the addresses, which no
// store into the result can alias.
struct strided {
    const char *data;
    Py_ssize_t stride;

    std::int64_t int64_at(Py_ssize_t k) const noexcept
    {
        std::int64_t element;
        std::memcpy(&element, data + k * stride, sizeof element);
        return element;
    }

    double double_at(Py_ssize_t k) const noexcept
    {
        double element;
        std::memcpy(&element, data + k * stride, sizeof element);
        return element;
    }
};

strided strided_of(const column_view &view) noexcept
{
    return strided{view.data, view.stride};
}

// Qualities from a column, or one constant quality for a series without.
struct column_qualities {
    strided column;

    std::int64_t at(Py_ssize_t row) const noexcept { return column.int64_at(row); }
};

struct constant_quality {
    std::int64_t at(Py_ssize_t) const noexcept { return 0; }
};

// Which row the k-th reading is: row k, or the k-th of a list of positions.
struct all_rows {
    bool row_of(Py_ssize_t k, Py_ssize_t &row) const noexcept
    {
        row = k;
        return true;
    }
};

struct listed_rows {
    strided positions;
    Py_ssize_t rows;

    bool row_of(Py_ssize_t k, Py_ssize_t &row) const noexcept
    {
        const std::int64_t position = positions.int64_at(k);
        if (position < 0 || position >= rows)
            return false;
        row = static_cast<Py_ssize_t>(position);
        return true;
    }
};

template <class Timestamps, class Qualities>
struct door_source {
    strided timestamps;
    strided values;
    Qualities qualities;
    Timestamps reader;
};

enum class door_stop { end, unlisted_row, unreadable_timestamp };

struct door_outcome {
    door_stop stop;
    Py_ssize_t at;  // the reading (unlisted_row) or the row (unreadable_timestamp)
};

// Readings 0 .. count - 1, each at the row `order` names; `state` and `sink`
// move on in local copies, which the compiler keeps in registers.
template <class Timestamps, class Qualities, class Order>
door_outcome walk_door(const door_source<Timestamps, Qualities> &source, const Order &order, Py_ssize_t count,
                       std::int64_t offset, const door_settings &settings, door_state &state, door_sink &sink) noexcept
{
    door_state walking = state;
    door_sink out = sink;
    door_outcome outcome{door_stop::end, count};
    for (Py_ssize_t k = 0; k < count; ++k) {
        Py_ssize_t row;
        if (!order.row_of(k, row)) {
            outcome = door_outcome{door_stop::unlisted_row, k};
            break;
        }
        door_point reading;
        if (!source.reader.to_milliseconds(source.timestamps.int64_at(row), reading.timestamp)) {
            outcome = door_outcome{door_stop::unreadable_timestamp, row};
            break;
        }
        reading.value = source.values.double_at(row);
        reading.quality = source.qualities.at(row);
        reading.position = offset + row;
        dead_band::door_take(settings, walking, reading, out);
    }
    state = walking;
    sink = out;
    return outcome;
}

// Call `visit` with the source of the columns: its timestamp reader and
// whether the qualities come from a column.
template <class Visit>
door_outcome with_door_source(const door_columns &columns, bool with_qualities, const time_unit &unit,
                              Visit &&visit) noexcept
{
    return with_timestamp_reader(unit, [&](auto reader) {
        using reader_type = decltype(reader);
        const strided timestamps = strided_of(columns.timestamps);
        const strided values = strided_of(columns.values);
        if (with_qualities)
            return visit(door_source<reader_type, column_qualities>{
                timestamps, values, column_qualities{strided_of(columns.qualities)}, reader});
        return visit(door_source<reader_type, constant_quality>{timestamps, values, constant_quality{}, reader});
    });
}

void raise_door_stop(const door_outcome &outcome, const door_columns &columns) noexcept
{
    if (outcome.stop == door_stop::unreadable_timestamp) {
        raise_unreadable_timestamp(dead_band::view_int64_at(columns.timestamps, outcome.at), outcome.at);
        return;
    }
    PyErr_Format(PyExc_IndexError, "rows[%zd] = %lld is no row of columns of %zd rows", outcome.at,
                 static_cast<long long>(dead_band::view_int64_at(columns.rows, outcome.at)), columns.values.length);
}

}  // namespace

PyObject *swinging_door_rows(PyTypeObject *row_indices_type, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    if (check_argument_count(nargs) < 0)
        return nullptr;
    PyObject *qualities = args[2];
    PyObject *rows_listed = args[6];
    door_settings settings;
    carried_door carried;
    time_unit unit;
    if (parse_settings(args[3], settings) < 0 || parse_state(args[4], carried) < 0 || parse_unit(args[5], unit) < 0)
        return nullptr;
    if (rows_listed != Py_None && args[4] != Py_None) {
        PyErr_SetString(PyExc_ValueError, "rows can only be walked for a whole series (state None)");
        return nullptr;
    }
    const int finish = PyObject_IsTrue(args[7]);
    if (finish < 0)
        return nullptr;
    door_columns columns;
    if (acquire_columns(args[0], args[1], qualities, rows_listed, columns) < 0)
        return nullptr;
    const Py_ssize_t rows = columns.values.length;
    const bool listed = rows_listed != Py_None;
    const Py_ssize_t count = listed ? columns.rows.length : rows;
    if (carried.rows > std::numeric_limits<std::int64_t>::max() - rows) {
        PyErr_SetString(PyExc_OverflowError, "more rows than int64 positions");
        return nullptr;
    }
    // Each reading is kept at most once, and at most one reading of an
    // earlier chunk (the held or the passed one) is kept now.
    ref indices = ref::steal(new_row_indices(row_indices_type, count + 1));
    if (!indices)
        return nullptr;

    door_sink sink{as_row_indices(indices.get())->data, 0};
    door_state state = carried.state;
    door_outcome outcome;
    Py_BEGIN_ALLOW_THREADS outcome = with_door_source(columns, qualities != Py_None, unit, [&](const auto &source) {
        const door_outcome walked = listed
            ? walk_door(source, listed_rows{strided_of(columns.rows), rows}, count, 0, settings, state, sink)
            : walk_door(source, all_rows{}, count, carried.rows, settings, state, sink);
        if (walked.stop == door_stop::end && finish)
            dead_band::door_finish(state, sink);
        return walked;
    });
    Py_END_ALLOW_THREADS if (outcome.stop != door_stop::end)
    {
        raise_door_stop(outcome, columns);
        return nullptr;
    }
    finish_row_indices(as_row_indices(indices.get()), static_cast<Py_ssize_t>(sink.count));
    carried.state = state;
    carried.rows += rows;
    ref new_state = ref::steal(build_state(carried));
    if (!new_state)
        return nullptr;
    return PyTuple_Pack(2, indices.get(), new_state.get());
}

}  // namespace tools_native
