// SeriesStates: the carried last retained row of many interleaved series,
// kept natively from chunk to chunk, so that a file with thousands of tags
// is compressed in one walk per chunk instead of one call per tag.
//
// Series are added with their limits and named by their codes 0, 1, ...;
// `push` walks a chunk whose rows carry those codes with the shared row
// walk of the core and writes the positions of the retained rows to an
// int64 array of the caller's.  A walk that stops on a bad row has already
// moved the series before it, so the states refuse further pushes.
#include "tools_native/series_states.h"

#include <cstdint>
#include <new>

#include "capi/column_view.h"
#include "capi/cxx_boundary.h"
#include "core/row_walk.h"
#include "core/selection_rule.h"
#include "tools_native/arguments.h"
#include "tools_native/held_columns.h"
#include "tools_native/timestamp_units.h"

namespace tools_native {

namespace {

using dead_band::carried_row;
using dead_band::column_view;
using dead_band::native_limits;

struct series_states {
    PyObject_HEAD native_limits *limits;
    carried_row *last;
    Py_ssize_t count;
    Py_ssize_t capacity;
    // Every series has the limits of the first: the walk reads them once.
    bool uniform;
    bool broken;
    // A push is walking without the interpreter lock: the arrays must stay.
    bool walking;
};

series_states *as_states(PyObject *object) noexcept
{
    return reinterpret_cast<series_states *>(object);
}

PyObject *states_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "SeriesStates() takes no arguments");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr)
        return nullptr;
    series_states *states = as_states(self);
    states->limits = nullptr;
    states->last = nullptr;
    states->count = 0;
    states->capacity = 0;
    states->uniform = true;
    states->broken = false;
    states->walking = false;
    return self;
}

void states_dealloc(PyObject *self) noexcept
{
    PyTypeObject *type = Py_TYPE(self);
    PyMem_Free(as_states(self)->limits);
    PyMem_Free(as_states(self)->last);
    type->tp_free(self);
    Py_DECREF(type);
}

int refuse_while_walking(const series_states *states) noexcept
{
    if (!states->walking)
        return 0;
    PyErr_SetString(PyExc_RuntimeError, "these states are in use by a push in another thread");
    return -1;
}

// Room for `more` series; both arrays grow together.
int reserve(series_states *states, Py_ssize_t more) noexcept
{
    if (more <= states->capacity - states->count)
        return 0;
    const Py_ssize_t largest = PY_SSIZE_T_MAX / 2 / static_cast<Py_ssize_t>(sizeof(native_limits));
    if (more > largest - states->count) {
        PyErr_NoMemory();
        return -1;
    }
    Py_ssize_t wanted = states->capacity < 16 ? 16 : states->capacity;
    while (wanted < states->count + more)
        wanted = wanted > largest / 2 ? largest : wanted * 2;
    // Each array is replaced only once its larger copy exists: a failure
    // leaves the states as they were (one array merely larger).
    void *limits = PyMem_Realloc(states->limits, static_cast<std::size_t>(wanted) * sizeof(native_limits));
    if (limits == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    states->limits = static_cast<native_limits *>(limits);
    void *last = PyMem_Realloc(states->last, static_cast<std::size_t>(wanted) * sizeof(carried_row));
    if (last == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    states->last = static_cast<carried_row *>(last);
    states->capacity = wanted;
    return 0;
}

// add(limits, count=1): `count` series with the same limits, parsed once.
PyObject *states_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "add() takes 1 or 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    Py_ssize_t count = 1;
    if (nargs == 2) {
        count = PyNumber_AsSsize_t(args[1], PyExc_OverflowError);
        if (count == -1 && PyErr_Occurred())
            return nullptr;
        if (count < 0) {
            PyErr_SetString(PyExc_ValueError, "count must be 0 or more");
            return nullptr;
        }
    }
    series_states *states = as_states(self);
    if (refuse_while_walking(states) < 0)
        return nullptr;
    native_limits parsed;
    if (parse_limits(args[0], parsed) < 0 || reserve(states, count) < 0)
        return nullptr;
    const Py_ssize_t first = states->count;
    if (count > 0 && first > 0)
        states->uniform = states->uniform && dead_band::same_limits(parsed, states->limits[0]);
    for (Py_ssize_t added = 0; added < count; ++added) {
        states->limits[first + added] = parsed;
        states->last[first + added] = dead_band::no_carried_row;
    }
    states->count = first + count;
    return PyLong_FromSsize_t(first);
}

// Codes 0 .. count - 1 name the series; any other code stops the walk.
struct coded_rows {
    const column_view &codes;
    std::int64_t count;

    bool series_of(Py_ssize_t row, std::size_t &series) const noexcept
    {
        const std::int64_t code = dead_band::view_int64_at(codes, row);
        if (code < 0 || code >= count)
            return false;
        series = static_cast<std::size_t>(code);
        return true;
    }

    std::size_t series_hint(Py_ssize_t row) const noexcept
    {
        const std::int64_t code = dead_band::view_int64_at(codes, row);
        return code >= 0 && code < count ? static_cast<std::size_t>(code) : 0;
    }
};

struct index_sink {
    std::int64_t *data;
    Py_ssize_t count;

    bool keep(Py_ssize_t row, const dead_band::native_row &) noexcept
    {
        data[count++] = row;
        return true;
    }
};

// The chunk's columns as the walk reads them (timestamps and values of any
// number type, qualities of any integer type, as `select` takes them) and
// each row's code.
struct push_columns {
    held_columns rows;
    column_view codes;
};

// args[0:3] the columns, args[3] the codes.
int acquire_push_columns(PyObject *const *args, const time_unit &unit, push_columns &columns) noexcept
{
    // The chunks of a file carry no NA masks.
    PyObject *const unmasked[] = {args[0], args[1], args[2], Py_None, Py_None};
    if (acquire_held_columns(unmasked, unit, columns.rows) < 0
        || acquire_column(args[3], dead_band::long_long_element, "codes", columns.codes) < 0)
        return -1;
    const Py_ssize_t rows = columns.rows.rows();
    if (columns.codes.length != rows) {
        PyErr_Format(PyExc_ValueError,
                     "timestamps, values, qualities and codes must have the same length (got %zd "
                     "codes for %zd rows)",
                     columns.codes.length, rows);
        return -1;
    }
    return 0;
}

void raise_stop(const walk_result &result, const push_columns &columns) noexcept
{
    const Py_ssize_t row = result.outcome.row;
    if (result.outcome.stop == dead_band::walk_stop::unknown_series) {
        PyErr_Format(PyExc_IndexError, "code %lld at row %zd names no series of these states",
                     static_cast<long long>(dead_band::view_int64_at(columns.codes, row)), row);
        return;
    }
    raise_unreadable_row(result.fault, columns.rows, row);
}

PyObject *states_push(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count("push", nargs, 6) < 0)
        return nullptr;
    series_states *states = as_states(self);
    if (refuse_while_walking(states) < 0)
        return nullptr;
    if (states->broken) {
        PyErr_SetString(PyExc_RuntimeError,
                        "an earlier push stopped on a bad row: these states no longer follow "
                        "their series");
        return nullptr;
    }
    time_unit unit;
    if (parse_unit(args[4], unit) < 0)
        return nullptr;
    push_columns columns;
    if (acquire_push_columns(args, unit, columns) < 0)
        return nullptr;
    held_int64_array out;
    if (out.acquire(args[5], "out", true) < 0)
        return nullptr;
    const Py_ssize_t rows = columns.rows.rows();
    if (out.length() < rows) {
        PyErr_Format(PyExc_ValueError, "out has room for %zd positions, not the %zd rows", out.length(), rows);
        return nullptr;
    }

    index_sink sink{out.data(), 0};
    const coded_rows series{columns.codes, static_cast<std::int64_t>(states->count)};
    walk_result result;
    states->walking = true;
    const auto walk = [&](const auto limits) {
        return walk_columns(columns.rows, unit, [&](const auto &source) {
            return dead_band::walk_rows<dead_band::nan_rule::reading>(source, series, 0, rows, limits, states->last,
                                                                      sink);
        });
    };
    const bool shared = states->uniform && states->count > 0;
    Py_BEGIN_ALLOW_THREADS result = shared ? walk(dead_band::shared_limits{states->limits[0]})
                                           : walk(static_cast<const native_limits *>(states->limits));
    Py_END_ALLOW_THREADS states->walking = false;
    if (result.outcome.stop != dead_band::walk_stop::end) {
        states->broken = true;
        raise_stop(result, columns);
        return nullptr;
    }
    return PyLong_FromSsize_t(sink.count);
}

Py_ssize_t states_length(PyObject *self) noexcept
{
    return as_states(self)->count;
}

PyMethodDef states_methods[] = {
    {"add", dead_band::guarded_method<states_add>(), METH_FASTCALL,
     PyDoc_STR("add(limits, count=1, /)\n--\n\nAdd count series with limits (dead_band, min_time_ms, "
               "max_time_ms); return the code of the first.")},
    {"push", dead_band::guarded_method<states_push>(), METH_FASTCALL,
     PyDoc_STR("push(timestamps, values, qualities, codes, unit, out, /)\n--\n\n"
               "Walk a chunk whose rows name their series by code; write the positions of the\n"
               "retained rows to out (int64, at least one per row) and return how many.\n"
               "Timestamps and values are of any integer or float type, qualities of any\n"
               "integer type; unit as for select.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot states_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("SeriesStates()\n--\n\nThe last retained row of each of many series, carried "
                        "from chunk to chunk.")},
    {Py_tp_new, dead_band::guarded_slot<states_new>()},
    {Py_tp_dealloc, reinterpret_cast<void *>(states_dealloc)},
    {Py_tp_methods, states_methods},
    {Py_sq_length, reinterpret_cast<void *>(states_length)},
    {0, nullptr},
};

}  // namespace

PyType_Spec series_states_spec = {
    "dead_band_tools._native.SeriesStates",        sizeof(series_states), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, states_slots,
};

}  // namespace tools_native
