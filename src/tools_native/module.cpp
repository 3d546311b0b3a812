// dead_band_tools._native: the dead-band rule of dead_band_core run over
// typed column views without the interpreter lock.
//
// The Python package prepares the columns (timestamps of any integer or
// float type with their unit, or the int64 counts of a datetime64 column
// with theirs; values of any real number type; qualities of any integer
// type; the NA masks of nullable columns), the limits (exact ints and
// floats, the time limits already in milliseconds) and the carried last
// retained row.  The entry points here reduce all of it to native numbers
// under the lock, release the lock for the loop and return the positions of
// the retained rows in a `RowIndices` buffer, which numpy wraps without a
// copy.
//
// The rule is the module's but for NaN values, which are readings of their
// own here (nan_rule::reading).  Columns of the machine's int64, double and
// int64 are read directly; any other types are widened block by block.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "capi/column_view.h"
#include "capi/cxx_boundary.h"
#include "capi/limit_objects.h"
#include "capi/owned_ref.h"
#include "capi/released_lock.h"
#include "core/row_walk.h"
#include "core/selection_rule.h"
#include "core/tuning.h"
#include "tools_native/arguments.h"
#include "tools_native/csv_scan.h"
#include "tools_native/door_states.h"
#include "tools_native/held_columns.h"
#include "tools_native/reconstruction_errors.h"
#include "tools_native/row_indices.h"
#include "tools_native/series_states.h"
#include "tools_native/swinging_door.h"
#include "tools_native/tag_coder.h"
#include "tools_native/timestamp_units.h"

namespace tools_native {

namespace {

using dead_band::carried_row;
using dead_band::column_view;
using dead_band::native_limits;
using dead_band::native_row;
using dead_band::ref;

// NaN values are readings of their own in dead_band_tools.
constexpr dead_band::nan_rule nan_values = dead_band::nan_rule::reading;

struct module_state {
    PyTypeObject *row_indices_type;
    PyTypeObject *series_states_type;
    PyTypeObject *door_states_type;
    PyTypeObject *tag_coder_type;
    PyTypeObject *reconstruction_errors_type;
};

module_state *state_of(PyObject *module) noexcept
{
    return static_cast<module_state *>(PyModule_GetState(module));
}

/* ---- arguments reduced to native numbers ---- */

int parse_int64_item(PyObject *item, const char *name, std::int64_t &parsed) noexcept
{
    if (!PyLong_Check(item)) {
        PyErr_Format(PyExc_TypeError, "last %s must be an int, not %.200s", name, Py_TYPE(item)->tp_name);
        return -1;
    }
    long long value = PyLong_AsLongLong(item);
    if (value == -1 && PyErr_Occurred())
        return -1;
    parsed = value;
    return 0;
}

// None, or (timestamp_ms: int, value: float, quality: int).
int parse_last(PyObject *last, carried_row &parsed) noexcept
{
    parsed = dead_band::no_carried_row;
    if (last == Py_None)
        return 0;
    if (!PyTuple_Check(last) || PyTuple_GET_SIZE(last) != 3) {
        PyErr_SetString(PyExc_TypeError, "last must be None or a tuple (timestamp_ms, value, quality)");
        return -1;
    }
    PyObject *value = PyTuple_GET_ITEM(last, 1);
    if (!PyFloat_Check(value)) {
        PyErr_Format(PyExc_TypeError, "last value must be a float, not %.200s", Py_TYPE(value)->tp_name);
        return -1;
    }
    if (parse_int64_item(PyTuple_GET_ITEM(last, 0), "timestamp", parsed.row.timestamp) < 0
        || parse_int64_item(PyTuple_GET_ITEM(last, 2), "quality", parsed.row.quality) < 0)
        return -1;
    parsed.row.value = PyFloat_AS_DOUBLE(value);
    parsed.held = true;
    return 0;
}

PyObject *build_last(const carried_row &last) noexcept
{
    if (!last.held)
        Py_RETURN_NONE;
    ref timestamp = ref::steal(PyLong_FromLongLong(last.row.timestamp));
    ref value = ref::steal(PyFloat_FromDouble(last.row.value));
    ref quality = ref::steal(PyLong_FromLongLong(last.row.quality));
    if (!timestamp || !value || !quality)
        return nullptr;
    return PyTuple_Pack(3, timestamp.get(), value.get(), quality.get());
}

// The series codes of a call: signed integers of any width in this
// machine's byte order, read in place (a categorical's int8 or int16 codes
// are not widened into a copy first).
struct held_codes {
    column_view view;
    typed_column column{};
};

int acquire_codes(PyObject *source, held_codes &codes)
{
    if (acquire_typed_column(source, "codes", column_kind::integers, codes.view, codes.column) < 0)
        return -1;
    const element_type type = codes.column.type;
    const bool signed_type = type == element_type::int8 || type == element_type::int16 || type == element_type::int32
        || type == element_type::int64;
    if (!signed_type || codes.column.swapped) {
        dead_band::release_column_view(codes.view);
        PyErr_SetString(PyExc_TypeError, "codes must be signed integers in this machine's byte order");
        return -1;
    }
    return 0;
}

template <class Code>
std::int64_t code_at(const column_view &codes, Py_ssize_t row) noexcept
{
    Code code;
    std::memcpy(&code, codes.data + row * codes.stride, sizeof code);
    return code;
}

std::int64_t code_at(const held_codes &codes, Py_ssize_t row) noexcept
{
    switch (codes.column.type) {
    case element_type::int8:
        return code_at<std::int8_t>(codes.view, row);
    case element_type::int16:
        return code_at<std::int16_t>(codes.view, row);
    case element_type::int32:
        return code_at<std::int32_t>(codes.view, row);
    default:
        return code_at<std::int64_t>(codes.view, row);
    }
}

/* ---- the loop, without the interpreter lock ---- */

// Walks of fewer rows run with the interpreter lock held (see core/tuning.h).
constexpr Py_ssize_t rows_worth_unlocking = dead_band::tuning::rows_worth_unlocking;

// walk(between_blocks), without the interpreter lock unless the walk is
// short; between_blocks() runs the handlers of pending signals and is false
// when one raised.
template <class Walk>
walk_result walk_unlocked_if_long(Py_ssize_t rows, Walk &&walk) noexcept
{
    if (rows < rows_worth_unlocking)
        return walk([] { return PyErr_CheckSignals() == 0; });
    dead_band::released_lock unlocked;
    return walk([&] { return unlocked.check_signals() == 0; });
}

// Codes first_code .. first_code + count - 1 name the series 0 .. count - 1.
// With `ascending`, a code below that of the row before (from row `begin`
// on) also fails: the caller guessed that the series lie in blocks, and on
// blocks the codes of a range never leave first_code .. the last one.
template <class Code>
struct coded_series {
    const column_view &codes;
    std::int64_t first_code;
    std::int64_t count;
    bool ascending;
    Py_ssize_t begin;

    bool series_of(Py_ssize_t row, std::size_t &series) const noexcept
    {
        const std::int64_t code = code_at<Code>(codes, row);
        if (code < first_code || code - first_code >= count)
            return false;
        if (ascending && row > begin && code < code_at<Code>(codes, row - 1))
            return false;
        series = static_cast<std::size_t>(code - first_code);
        return true;
    }

    std::size_t series_hint(Py_ssize_t row) const noexcept
    {
        const std::int64_t code = code_at<Code>(codes, row) - first_code;
        return code >= 0 && code < count ? static_cast<std::size_t>(code) : 0;
    }
};

// walk(series) with the coded_series of the codes' own type: one loop each.
template <class Walk>
walk_result with_coded_series(const held_codes &codes, std::int64_t first_code, std::int64_t count, bool ascending,
                              Py_ssize_t begin, Walk &&walk) noexcept
{
    switch (codes.column.type) {
    case element_type::int8:
        return walk(coded_series<std::int8_t>{codes.view, first_code, count, ascending, begin});
    case element_type::int16:
        return walk(coded_series<std::int16_t>{codes.view, first_code, count, ascending, begin});
    case element_type::int32:
        return walk(coded_series<std::int32_t>{codes.view, first_code, count, ascending, begin});
    default:
        return walk(coded_series<std::int64_t>{codes.view, first_code, count, ascending, begin});
    }
}

// The row walk's sink: the positions of the retained rows.  The next free
// slot is held as a pointer: a walk that retains every row is a tenth
// faster so than with a count to scale into an address.
struct index_sink {
    std::int64_t *data;
    std::int64_t *next;

    explicit index_sink(std::int64_t *positions) noexcept : data(positions), next(positions) {}

    bool keep(Py_ssize_t row, const native_row &) noexcept
    {
        *next++ = row;
        return true;
    }

    Py_ssize_t count() const noexcept { return next - data; }
};

// Raise the error of a walk that stopped before its end.
void raise_walk_stop(const walk_result &result, const held_columns &columns, const held_codes *codes) noexcept
{
    const Py_ssize_t row = result.outcome.row;
    if (result.outcome.stop == dead_band::walk_stop::unknown_series) {
        PyErr_Format(PyExc_IndexError, "code %lld at row %zd names no series of this call",
                     static_cast<long long>(code_at(*codes, row)), row);
        return;
    }
    raise_unreadable_row(result.fault, columns, row);
}

PyObject *pack_result(PyObject *indices, const carried_row &last) noexcept
{
    ref last_object = ref::steal(build_last(last));
    if (!last_object)
        return nullptr;
    return PyTuple_Pack(2, indices, last_object.get());
}

/* ---- select ---- */

PyDoc_STRVAR(select_doc,
             "select(timestamps, values, qualities, value_mask, quality_mask, limits, last, unit, /)\n--\n\n"
             "Walk every row; return (RowIndices of the retained rows, new last row).\n\n"
             "Timestamps and values are of any integer or float type, qualities of any integer\n"
             "type; the masks are None or bools, true where a nullable column holds NA.\n"
             "limits is (dead_band, min_time_ms, max_time_ms) of exact ints or floats; last\n"
             "is None or (timestamp_ms, value, quality); unit is None for milliseconds or\n"
             "(numerator, denominator, nat[, offset]): the milliseconds of one count, whether the\n"
             "smallest int64 is NaT, and the milliseconds from the counts' epoch to 1970 (0 by\n"
             "default).");

PyObject *select_rows(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count("select", nargs, 8) < 0)
        return nullptr;
    native_limits limits;
    carried_row last;
    time_unit unit;
    if (parse_limits(args[5], limits) < 0 || parse_last(args[6], last) < 0 || parse_unit(args[7], unit) < 0)
        return nullptr;
    held_columns columns;
    if (acquire_held_columns(args, unit, columns) < 0)
        return nullptr;
    const Py_ssize_t rows = columns.rows();
    ref indices = ref::steal(new_row_indices(state_of(module)->row_indices_type, rows));
    if (!indices)
        return nullptr;

    index_sink sink{as_row_indices(indices.get())->data};
    const walk_result result = walk_unlocked_if_long(rows, [&](auto &&between_blocks) {
        return walk_columns(columns, unit, [&](const auto &walked) {
            return dead_band::walk_in_blocks(
                0, rows,
                [&](Py_ssize_t first, Py_ssize_t end) {
                    return dead_band::walk_series_rows<nan_values>(walked, first, end, limits, last, sink);
                },
                between_blocks);
        });
    });
    if (result.outcome.stop == dead_band::walk_stop::interrupted)
        return nullptr;
    if (result.outcome.stop != dead_band::walk_stop::end) {
        raise_walk_stop(result, columns, nullptr);
        return nullptr;
    }
    finish_row_indices(as_row_indices(indices.get()), sink.count());
    return pack_result(indices.get(), last);
}

/* ---- select_coded ---- */

int parse_series_limits(PyObject *limits, std::vector<native_limits> &parsed)
{
    ref sequence = ref::steal(PySequence_Fast(limits, "limits must be a sequence of limit tuples"));
    if (!sequence)
        return -1;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
    PyObject **items = PySequence_Fast_ITEMS(sequence.get());
    parsed.resize(static_cast<std::size_t>(count));
    for (Py_ssize_t s = 0; s < count; ++s) {
        // The series that share one tuple share its parse: each parse
        // bisects for the band's threshold, some 600 ns.
        if (s > 0 && items[s] == items[s - 1])
            parsed[static_cast<std::size_t>(s)] = parsed[static_cast<std::size_t>(s - 1)];
        else if (parse_limits(items[s], parsed[static_cast<std::size_t>(s)]) < 0)
            return -1;
    }
    return 0;
}

// Whether every series has the first one's limits (then the walk reads them
// once instead of a row's own from an array beside its last row).
bool all_same_limits(const std::vector<native_limits> &limits) noexcept
{
    for (const native_limits &series_limits : limits) {
        if (!dead_band::same_limits(series_limits, limits.front()))
            return false;
    }
    return !limits.empty();
}

int parse_row_range(PyObject *begin_object, PyObject *end_object, Py_ssize_t rows, Py_ssize_t &begin,
                    Py_ssize_t &end) noexcept
{
    begin = PyLong_AsSsize_t(begin_object);
    if (begin == -1 && PyErr_Occurred())
        return -1;
    end = PyLong_AsSsize_t(end_object);
    if (end == -1 && PyErr_Occurred())
        return -1;
    if (begin < 0 || end < begin || end > rows) {
        PyErr_Format(PyExc_ValueError, "rows %zd to %zd are not a range of columns of %zd rows", begin, end, rows);
        return -1;
    }
    return 0;
}

PyDoc_STRVAR(select_coded_doc,
             "select_coded(timestamps, values, qualities, value_mask, quality_mask, codes, first_code,\n"
             "             limits, unit, begin, end, ascending, /)\n--\n\n"
             "Walk rows begin to end - 1 of several interleaved series; return the RowIndices\n"
             "of the retained rows, ascending.  Columns, masks and unit as for select.\n\n"
             "codes (integers of any width) names each row's series: code first_code + s is\n"
             "series s, compared with limits[s]; every series starts afresh, its first row\n"
             "retained.  With ascending true, None is returned as soon as a code falls or\n"
             "leaves the range.");

PyObject *select_coded(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count("select_coded", nargs, 12) < 0)
        return nullptr;
    long long first_code = PyLong_AsLongLong(args[6]);
    if (first_code == -1 && PyErr_Occurred())
        return nullptr;
    if (first_code < 0) {
        PyErr_SetString(PyExc_ValueError, "first_code must not be negative");
        return nullptr;
    }
    std::vector<native_limits> limits;
    time_unit unit;
    if (parse_series_limits(args[7], limits) < 0 || parse_unit(args[8], unit) < 0)
        return nullptr;
    held_columns columns;
    if (acquire_held_columns(args, unit, columns) < 0)
        return nullptr;
    held_codes codes;
    if (acquire_codes(args[5], codes) < 0)
        return nullptr;
    const Py_ssize_t rows = columns.rows();
    if (codes.view.length != rows) {
        PyErr_Format(PyExc_ValueError, "codes must have one element per row (got %zd for %zd rows)", codes.view.length,
                     rows);
        return nullptr;
    }
    Py_ssize_t begin, end;
    if (parse_row_range(args[9], args[10], rows, begin, end) < 0)
        return nullptr;
    const int ascending = PyObject_IsTrue(args[11]);
    if (ascending < 0)
        return nullptr;
    std::vector<carried_row> last(limits.size(), dead_band::no_carried_row);
    ref indices = ref::steal(new_row_indices(state_of(module)->row_indices_type, end - begin));
    if (!indices)
        return nullptr;

    index_sink sink{as_row_indices(indices.get())->data};
    const auto walk = [&](const auto series_limits) {
        return with_coded_series(codes, first_code, static_cast<std::int64_t>(limits.size()), ascending != 0, begin,
                                 [&](const auto &series) {
                                     return walk_columns(columns, unit, [&](const auto &walked) {
                                         return dead_band::walk_rows<nan_values>(walked, series, begin, end,
                                                                                 series_limits, last.data(), sink);
                                     });
                                 });
    };
    const bool shared = all_same_limits(limits);
    walk_result result;
    Py_BEGIN_ALLOW_THREADS result = shared ? walk(dead_band::shared_limits{limits.front()})
                                           : walk(static_cast<const native_limits *>(limits.data()));
    Py_END_ALLOW_THREADS if (result.outcome.stop != dead_band::walk_stop::end)
    {
        // A guess of blocks that failed is no error: the caller walks again.
        if (result.outcome.stop == dead_band::walk_stop::unknown_series && ascending != 0)
            Py_RETURN_NONE;
        raise_walk_stop(result, columns, &codes);
        return nullptr;
    }
    finish_row_indices(as_row_indices(indices.get()), sink.count());
    return indices.release();
}

/* ---- swinging_door ---- */

PyObject *swinging_door(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    return swinging_door_rows(state_of(module)->row_indices_type, args, nargs);
}
/* ---- CSV records ---- */

PyDoc_STRVAR(scan_csv_records_doc,
             "scan_csv_records(text, ends, field_counts, separator, quote, at_end, /)\n--\n\n"
             "Find the complete records of text (any contiguous buffer); return (records,\n"
             "consumed, line_breaks).\n\n"
             "Record i ends, past its line ending, at ends[i] and has field_counts[i] fields;\n"
             "both are writable int64 arrays of one length, the most records one scan finds.\n"
             "separator and quote are one byte each.  Without at_end, a last record without\n"
             "a line ending is left for the next scan, which starts at consumed.  line_breaks\n"
             "counts LF, CRLF and lone CR in the bytes consumed.");

PyDoc_STRVAR(copy_records_doc,
             "copy_records(text, ends, kept, /)\n--\n\n"
             "The bytes of records kept (ascending int64 positions) of text, whose record i\n"
             "ends at ends[i], one after the other.");

/* ---- the module ---- */

PyMethodDef native_methods[] = {
    {"select", dead_band::guarded_method<select_rows>(), METH_FASTCALL, select_doc},
    {"select_coded", dead_band::guarded_method<select_coded>(), METH_FASTCALL, select_coded_doc},
    {"swinging_door", dead_band::guarded_method<swinging_door>(), METH_FASTCALL, swinging_door_doc},
    {"scan_csv_records", dead_band::guarded_method<scan_csv_records>(), METH_FASTCALL, scan_csv_records_doc},
    {"copy_records", dead_band::guarded_method<copy_records>(), METH_FASTCALL, copy_records_doc},
    {nullptr, nullptr, 0, nullptr},
};

int native_exec(PyObject *module) noexcept
{
    module_state *state = state_of(module);
    state->row_indices_type =
        reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &row_indices_spec, nullptr));
    if (state->row_indices_type == nullptr || PyModule_AddType(module, state->row_indices_type) < 0)
        return -1;
    state->series_states_type =
        reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &series_states_spec, nullptr));
    if (state->series_states_type == nullptr || PyModule_AddType(module, state->series_states_type) < 0)
        return -1;
    state->door_states_type =
        reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &door_states_spec, nullptr));
    if (state->door_states_type == nullptr || PyModule_AddType(module, state->door_states_type) < 0)
        return -1;
    state->tag_coder_type =
        reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &tag_coder_spec, nullptr));
    if (state->tag_coder_type == nullptr || PyModule_AddType(module, state->tag_coder_type) < 0)
        return -1;
    state->reconstruction_errors_type =
        reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &reconstruction_errors_spec, nullptr));
    if (state->reconstruction_errors_type == nullptr)
        return -1;
    return PyModule_AddType(module, state->reconstruction_errors_type);
}

int native_traverse(PyObject *module, visitproc visit, void *arg) noexcept
{
    Py_VISIT(state_of(module)->row_indices_type);
    Py_VISIT(state_of(module)->series_states_type);
    Py_VISIT(state_of(module)->door_states_type);
    Py_VISIT(state_of(module)->tag_coder_type);
    Py_VISIT(state_of(module)->reconstruction_errors_type);
    return 0;
}

int native_clear(PyObject *module) noexcept
{
    Py_CLEAR(state_of(module)->row_indices_type);
    Py_CLEAR(state_of(module)->series_states_type);
    Py_CLEAR(state_of(module)->door_states_type);
    Py_CLEAR(state_of(module)->tag_coder_type);
    Py_CLEAR(state_of(module)->reconstruction_errors_type);
    return 0;
}

void native_free(void *module) noexcept
{
    native_clear(static_cast<PyObject *>(module));
}

PyModuleDef_Slot native_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(native_exec)},
    {0, nullptr},
};

PyDoc_STRVAR(native_doc, "Native part of dead_band_tools: the dead-band rule run without the interpreter lock.");

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "dead_band_tools._native", native_doc,   sizeof(module_state), native_methods,
    native_slots,          native_traverse,           native_clear, native_free,
};

}  // namespace

}  // namespace tools_native

PyMODINIT_FUNC PyInit__native(void)
{
    return PyModuleDef_Init(&tools_native::native_module);
}
