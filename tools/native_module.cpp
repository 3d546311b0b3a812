// dead_band_tools._native: the dead-band rule of dead_band_core run over
// typed column views without the interpreter lock.
//
// The Python package prepares the columns (int64 epoch milliseconds, or the
// int64 counts of a datetime64 column with their unit), the limits (exact
// ints and floats, the time limits already in milliseconds) and the carried
// last retained row.  The entry points here reduce all of it to native
// numbers under the lock, release the lock for the loop and return the
// positions of the retained rows in a `RowIndices` buffer, which numpy wraps
// without a copy.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "compression/column_view.h"
#include "compression/limit_objects.h"
#include "compression/selection_rule.h"
#include "module/owned_ref.h"

namespace {

using dead_band::column_view;
using dead_band::native_limits;
using dead_band::native_row;
using dead_band::ref;

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// numpy's NaT: the smallest int64 of a datetime64 column.
constexpr std::int64_t not_a_time = std::numeric_limits<std::int64_t>::min();

struct module_state {
    PyTypeObject *row_indices_type;
};

module_state *state_of(PyObject *module) noexcept
{
    return static_cast<module_state *>(PyModule_GetState(module));
}

/* ---- RowIndices: an owned int64 buffer ---- */

struct row_indices {
    PyObject_HEAD
    std::int64_t *data;
    Py_ssize_t length;
    Py_ssize_t capacity;
    // What the exported buffer's `shape` and `strides` point at.
    Py_ssize_t shape;
    Py_ssize_t stride;
};

row_indices *as_row_indices(PyObject *object) noexcept
{
    return reinterpret_cast<row_indices *>(object);
}

// A new, empty RowIndices with room for `capacity` positions.  Raw memory:
// the loop fills it while the interpreter lock is released.
PyObject *new_row_indices(PyTypeObject *type, Py_ssize_t capacity) noexcept
{
    if (capacity > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(std::int64_t)))
        return PyErr_NoMemory();
    ref object = ref::steal(type->tp_alloc(type, 0));
    if (!object)
        return nullptr;
    row_indices *indices = as_row_indices(object.get());
    // At least one element, so that an empty result still has an address.
    Py_ssize_t slots = capacity > 0 ? capacity : 1;
    indices->data = static_cast<std::int64_t *>(PyMem_RawMalloc(static_cast<std::size_t>(slots) * sizeof(std::int64_t)));
    if (indices->data == nullptr)
        return PyErr_NoMemory();
    indices->length = 0;
    indices->capacity = slots;
    indices->shape = 0;
    indices->stride = sizeof(std::int64_t);
    return object.release();
}

// Fix the length once the loop is done and give back the unused room.  Only
// called before the object is handed out, so no buffer is exported yet.
void finish_row_indices(row_indices *indices, Py_ssize_t length) noexcept
{
    indices->length = length;
    indices->shape = length;
    Py_ssize_t slots = length > 0 ? length : 1;
    if (slots == indices->capacity)
        return;
    // A shrinking realloc keeps the block in place; should it fail, the
    // larger block simply stays.
    void *shrunk = PyMem_RawRealloc(indices->data, static_cast<std::size_t>(slots) * sizeof(std::int64_t));
    if (shrunk != nullptr) {
        indices->data = static_cast<std::int64_t *>(shrunk);
        indices->capacity = slots;
    }
}

void row_indices_dealloc(PyObject *self) noexcept
{
    PyTypeObject *type = Py_TYPE(self);
    PyMem_RawFree(as_row_indices(self)->data);
    type->tp_free(self);
    Py_DECREF(type);
}

// A writable, C-contiguous, one-dimensional buffer of native int64 ("q").
// The length never changes after creation, so exports need no counting.
int row_indices_getbuffer(PyObject *self, Py_buffer *view, int flags) noexcept
{
    row_indices *indices = as_row_indices(self);
    view->obj = Py_NewRef(self);
    view->buf = indices->data;
    view->len = indices->length * static_cast<Py_ssize_t>(sizeof(std::int64_t));
    view->readonly = 0;
    view->itemsize = sizeof(std::int64_t);
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char *>("q") : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) ? &indices->shape : nullptr;
    view->strides = ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) ? &indices->stride : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

Py_ssize_t row_indices_length(PyObject *self) noexcept
{
    return as_row_indices(self)->length;
}

PyType_Slot row_indices_slots[] = {
    {Py_tp_doc, const_cast<char *>("Positions of retained rows, exported as a one-dimensional int64 buffer.")},
    {Py_tp_dealloc, reinterpret_cast<void *>(row_indices_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void *>(row_indices_getbuffer)},
    {Py_sq_length, reinterpret_cast<void *>(row_indices_length)},
    {0, nullptr},
};

PyType_Spec row_indices_spec = {
    "dead_band_tools._native.RowIndices",
    sizeof(row_indices),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    row_indices_slots,
};

/* ---- arguments reduced to native numbers ---- */

int check_exact_number(PyObject *limit, const char *name) noexcept
{
    if (PyLong_CheckExact(limit) || PyFloat_CheckExact(limit))
        return 0;
    PyErr_Format(PyExc_TypeError, "%s must be an exact int or float, not %.200s", name, Py_TYPE(limit)->tp_name);
    return -1;
}

// (dead_band, min_time, max_time), the time limits in milliseconds, to the
// thresholds that give the interpreter's answer for `magnitude > limit`.
int parse_limits(PyObject *limits, native_limits &parsed) noexcept
{
    if (!PyTuple_Check(limits) || PyTuple_GET_SIZE(limits) != 3) {
        PyErr_SetString(PyExc_TypeError, "limits must be a tuple (dead_band, min_time_ms, max_time_ms)");
        return -1;
    }
    PyObject *dead_band = PyTuple_GET_ITEM(limits, 0);
    PyObject *min_time = PyTuple_GET_ITEM(limits, 1);
    PyObject *max_time = PyTuple_GET_ITEM(limits, 2);
    if (check_exact_number(dead_band, "dead_band") < 0 || check_exact_number(min_time, "min_time") < 0 ||
        check_exact_number(max_time, "max_time") < 0)
        return -1;
    dead_band::value_limit value;
    if (dead_band::make_value_limit(dead_band, value) < 0)
        return -1;
    parsed.max_time = dead_band::make_time_limit(max_time).threshold;
    parsed.dead_band_above = value.above;
    parsed.min_time = dead_band::make_time_limit(min_time).threshold;
    return 0;
}

// The last retained row carried in from an earlier chunk, or none.
struct carried_row {
    bool held;
    native_row row;
};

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
    parsed = carried_row{false, native_row{0.0, 0, 0}};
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
    if (parse_int64_item(PyTuple_GET_ITEM(last, 0), "timestamp", parsed.row.timestamp) < 0 ||
        parse_int64_item(PyTuple_GET_ITEM(last, 2), "quality", parsed.row.quality) < 0)
        return -1;
    parsed.row.value = PyFloat_AS_DOUBLE(value);
    parsed.held = true;
    return 0;
}

PyObject *build_last(const carried_row &last) noexcept
{
    if (!last.held)
        Py_RETURN_NONE;
    return Py_BuildValue("(LdL)", static_cast<long long>(last.row.timestamp), last.row.value,
                         static_cast<long long>(last.row.quality));
}

// How the timestamp column's int64 elements become milliseconds: as they
// are (`datetime` false), or as datetime64 counts, each worth
// numerator / denominator milliseconds (a reduced fraction).
struct time_unit {
    bool datetime;
    std::int64_t numerator;
    std::int64_t denominator;
};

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

// None, or (numerator, denominator).  Their product must fit in 64 bits:
// the remainder of the division is scaled by the numerator.
int parse_unit(PyObject *unit, time_unit &parsed) noexcept
{
    parsed = time_unit{false, 1, 1};
    if (unit == Py_None)
        return 0;
    if (!PyTuple_Check(unit) || PyTuple_GET_SIZE(unit) != 2) {
        PyErr_SetString(PyExc_TypeError, "unit must be None or a tuple (numerator, denominator)");
        return -1;
    }
    if (parse_unit_part(PyTuple_GET_ITEM(unit, 0), parsed.numerator) < 0 ||
        parse_unit_part(PyTuple_GET_ITEM(unit, 1), parsed.denominator) < 0)
        return -1;
    if (parsed.numerator > int64_max / parsed.denominator) {
        PyErr_SetString(PyExc_ValueError, "datetime64 unit too far from milliseconds to convert exactly");
        return -1;
    }
    parsed.datetime = true;
    return 0;
}

int acquire_column(PyObject *source, const dead_band::element_descriptor &kind, const char *name,
                   column_view &view) noexcept
{
    if (source == Py_None) {
        PyErr_Format(PyExc_TypeError, "%s must export a one-dimensional buffer, not None", name);
        return -1;
    }
    return dead_band::acquire_column_view(source, kind, view);
}

/* ---- the loop, without the interpreter lock ---- */

// Column memory as the loop reads it: raw addresses, nothing else.
struct raw_column {
    const char *data;
    Py_ssize_t stride;
};

raw_column raw_of(const column_view &view) noexcept
{
    return raw_column{view.data, view.stride};
}

std::int64_t int64_at(raw_column column, Py_ssize_t k) noexcept
{
    std::int64_t element;
    std::memcpy(&element, column.data + k * column.stride, sizeof element);
    return element;
}

double double_at(raw_column column, Py_ssize_t k) noexcept
{
    double element;
    std::memcpy(&element, column.data + k * column.stride, sizeof element);
    return element;
}

// Timestamp readers: each turns a column element into epoch milliseconds,
// or returns false for NaT or a time beyond the int64 millisecond range.
// Integer division truncates toward zero, as documented for datetime64.
struct millisecond_timestamps {
    bool to_milliseconds(std::int64_t element, std::int64_t &ms) const noexcept
    {
        ms = element;
        return true;
    }
};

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

template <class Visit>
bool with_timestamp_reader(const time_unit &unit, Visit &&visit) noexcept
{
    if (!unit.datetime)
        return visit(millisecond_timestamps{});
    if (unit.denominator == 1)
        return visit(multiplied_timestamps{unit.numerator});
    if (unit.numerator == 1 && unit.denominator == 1000)
        return visit(divided_timestamps<1000>{});
    if (unit.numerator == 1 && unit.denominator == 1000000)
        return visit(divided_timestamps<1000000>{});
    return visit(ratio_timestamps{unit.numerator, unit.denominator});
}

template <class Timestamps>
struct row_source {
    raw_column timestamps;
    raw_column values;
    raw_column qualities;
    Timestamps reader;

    bool read(Py_ssize_t position, native_row &row) const noexcept
    {
        row.value = double_at(values, position);
        row.quality = int64_at(qualities, position);
        return reader.to_milliseconds(int64_at(timestamps, position), row.timestamp);
    }
};

// Which series a row belongs to: the only one, or the one its code names.
struct single_series {
    bool series_of(Py_ssize_t, std::size_t &series) const noexcept
    {
        series = 0;
        return true;
    }
};

// Codes first_code .. first_code + count - 1 name the series 0 .. count - 1.
// With `ascending`, a code below that of the row before (from row `begin`
// on) also fails: the caller guessed that the series lie in blocks, and on
// blocks the codes of a range never leave first_code .. the last one.
struct coded_series {
    raw_column codes;
    std::int64_t first_code;
    std::int64_t count;
    bool ascending;
    Py_ssize_t begin;

    bool series_of(Py_ssize_t row, std::size_t &series) const noexcept
    {
        std::int64_t code = int64_at(codes, row);
        if (code < first_code || code - first_code >= count)
            return false;
        if (ascending && row > begin && code < int64_at(codes, row - 1))
            return false;
        series = static_cast<std::size_t>(code - first_code);
        return true;
    }
};

enum class fault_kind { none, timestamp, code };

// The row at which a walk stopped, and why.
struct walk_fault {
    fault_kind kind = fault_kind::none;
    Py_ssize_t row = 0;
};

struct index_output {
    std::int64_t *data;
    Py_ssize_t count;
};

// Rows [begin, end) in order.  A row is retained when it is the first of
// its series or `retains_row` says so after that series' last retained row;
// `limits` and `last` are indexed by series.
template <class Source, class Series>
bool walk_rows(const Source &source, const Series &series, Py_ssize_t begin, Py_ssize_t end,
               const native_limits *limits, carried_row *last, index_output &out, walk_fault &fault) noexcept
{
    for (Py_ssize_t i = begin; i < end; ++i) {
        std::size_t s;
        if (!series.series_of(i, s)) {
            fault = walk_fault{fault_kind::code, i};
            return false;
        }
        native_row row;
        if (!source.read(i, row)) {
            fault = walk_fault{fault_kind::timestamp, i};
            return false;
        }
        if (last[s].held && !dead_band::retains_row(limits[s], last[s].row, row))
            continue;
        last[s] = carried_row{true, row};
        out.data[out.count++] = i;
    }
    return true;
}

// The three columns of one call, held for its whole duration.
struct held_columns {
    column_view timestamps;
    column_view values;
    column_view qualities;
};

int acquire_columns(PyObject *const *args, held_columns &columns) noexcept
{
    if (acquire_column(args[0], dead_band::long_long_element, "timestamps", columns.timestamps) < 0 ||
        acquire_column(args[1], dead_band::double_element, "values", columns.values) < 0 ||
        acquire_column(args[2], dead_band::long_long_element, "qualities", columns.qualities) < 0)
        return -1;
    Py_ssize_t rows = columns.values.length;
    if (columns.timestamps.length != rows || columns.qualities.length != rows) {
        PyErr_Format(PyExc_ValueError,
                     "timestamps, values and qualities must have the same length (got %zd, %zd and %zd)",
                     columns.timestamps.length, rows, columns.qualities.length);
        return -1;
    }
    return 0;
}

template <class Timestamps>
row_source<Timestamps> source_of(const held_columns &columns, Timestamps reader) noexcept
{
    return row_source<Timestamps>{raw_of(columns.timestamps), raw_of(columns.values), raw_of(columns.qualities),
                                  reader};
}

void raise_walk_fault(const walk_fault &fault, const held_columns &columns, const column_view *codes) noexcept
{
    if (fault.kind == fault_kind::code) {
        PyErr_Format(PyExc_IndexError, "code %lld at row %zd names no series of this call",
                     static_cast<long long>(int64_at(raw_of(*codes), fault.row)), fault.row);
        return;
    }
    std::int64_t element = int64_at(raw_of(columns.timestamps), fault.row);
    if (element == not_a_time) {
        PyErr_Format(PyExc_ValueError, "timestamps hold NaT at row %zd", fault.row);
        return;
    }
    PyErr_Format(PyExc_ValueError, "timestamp at row %zd (%lld in its unit) is beyond the int64 millisecond range",
                 fault.row, static_cast<long long>(element));
}

PyObject *pack_result(PyObject *indices, const carried_row &last) noexcept
{
    ref last_object = ref::steal(build_last(last));
    if (!last_object)
        return nullptr;
    return PyTuple_Pack(2, indices, last_object.get());
}

int check_argument_count(const char *name, Py_ssize_t nargs, Py_ssize_t expected) noexcept
{
    if (nargs == expected)
        return 0;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", name, expected, nargs);
    return -1;
}

/* ---- select ---- */

PyDoc_STRVAR(select_doc,
             "select(timestamps, values, qualities, limits, last, unit, /)\n--\n\n"
             "Walk every row; return (RowIndices of the retained rows, new last row).\n\n"
             "limits is (dead_band, min_time_ms, max_time_ms) of exact ints or floats; last\n"
             "is None or (timestamp_ms, value, quality); unit is None for int64 milliseconds\n"
             "or (numerator, denominator), the milliseconds of one datetime64 count.");

PyObject *select_rows(PyObject *module, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    if (check_argument_count("select", nargs, 6) < 0)
        return nullptr;
    native_limits limits;
    carried_row last;
    time_unit unit;
    if (parse_limits(args[3], limits) < 0 || parse_last(args[4], last) < 0 || parse_unit(args[5], unit) < 0)
        return nullptr;
    held_columns columns;
    if (acquire_columns(args, columns) < 0)
        return nullptr;
    const Py_ssize_t rows = columns.values.length;
    ref indices = ref::steal(new_row_indices(state_of(module)->row_indices_type, rows));
    if (!indices)
        return nullptr;

    index_output out{as_row_indices(indices.get())->data, 0};
    walk_fault fault;
    bool done;
    Py_BEGIN_ALLOW_THREADS
    done = with_timestamp_reader(unit, [&](auto reader) {
        return walk_rows(source_of(columns, reader), single_series{}, 0, rows, &limits, &last, out, fault);
    });
    Py_END_ALLOW_THREADS
    if (!done) {
        raise_walk_fault(fault, columns, nullptr);
        return nullptr;
    }
    finish_row_indices(as_row_indices(indices.get()), out.count);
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
        if (parse_limits(items[s], parsed[static_cast<std::size_t>(s)]) < 0)
            return -1;
    }
    return 0;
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
             "select_coded(timestamps, values, qualities, codes, first_code, limits, unit, begin, end,\n"
             "             ascending, /)\n--\n\n"
             "Walk rows begin to end - 1 of several interleaved series; return the RowIndices\n"
             "of the retained rows, ascending.\n\n"
             "codes (int64) names each row's series: code first_code + s is series s, compared\n"
             "with limits[s]; every series starts afresh, its first row retained.  With\n"
             "ascending true, None is returned as soon as a code falls or leaves the range.");

PyObject *select_coded_unguarded(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count("select_coded", nargs, 10) < 0)
        return nullptr;
    long long first_code = PyLong_AsLongLong(args[4]);
    if (first_code == -1 && PyErr_Occurred())
        return nullptr;
    if (first_code < 0) {
        PyErr_SetString(PyExc_ValueError, "first_code must not be negative");
        return nullptr;
    }
    std::vector<native_limits> limits;
    time_unit unit;
    if (parse_series_limits(args[5], limits) < 0 || parse_unit(args[6], unit) < 0)
        return nullptr;
    held_columns columns;
    if (acquire_columns(args, columns) < 0)
        return nullptr;
    column_view codes;
    if (acquire_column(args[3], dead_band::long_long_element, "codes", codes) < 0)
        return nullptr;
    const Py_ssize_t rows = columns.values.length;
    if (codes.length != rows) {
        PyErr_Format(PyExc_ValueError, "codes must have one element per row (got %zd for %zd rows)", codes.length,
                     rows);
        return nullptr;
    }
    Py_ssize_t begin, end;
    if (parse_row_range(args[7], args[8], rows, begin, end) < 0)
        return nullptr;
    const int ascending = PyObject_IsTrue(args[9]);
    if (ascending < 0)
        return nullptr;
    std::vector<carried_row> last(limits.size(), carried_row{false, native_row{0.0, 0, 0}});
    ref indices = ref::steal(new_row_indices(state_of(module)->row_indices_type, end - begin));
    if (!indices)
        return nullptr;

    index_output out{as_row_indices(indices.get())->data, 0};
    walk_fault fault;
    const coded_series series{raw_of(codes), first_code, static_cast<std::int64_t>(limits.size()), ascending != 0,
                              begin};
    bool done;
    Py_BEGIN_ALLOW_THREADS
    done = with_timestamp_reader(unit, [&](auto reader) {
        return walk_rows(source_of(columns, reader), series, begin, end, limits.data(), last.data(), out, fault);
    });
    Py_END_ALLOW_THREADS
    if (!done) {
        // A guess of blocks that failed is no error: the caller walks again.
        if (fault.kind == fault_kind::code && series.ascending)
            Py_RETURN_NONE;
        raise_walk_fault(fault, columns, &codes);
        return nullptr;
    }
    finish_row_indices(as_row_indices(indices.get()), out.count);
    return indices.release();
}

// The boundary: no C++ exception reaches the interpreter.
PyObject *select_coded(PyObject *module, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    try {
        return select_coded_unguarded(module, args, nargs);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in select_coded");
        return nullptr;
    }
}

/* ---- the module ---- */

PyMethodDef native_methods[] = {
    {"select", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(select_rows)), METH_FASTCALL,
     select_doc},
    {"select_coded", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(select_coded)), METH_FASTCALL,
     select_coded_doc},
    {nullptr, nullptr, 0, nullptr},
};

int native_exec(PyObject *module) noexcept
{
    module_state *state = state_of(module);
    state->row_indices_type =
        reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &row_indices_spec, nullptr));
    if (state->row_indices_type == nullptr)
        return -1;
    return PyModule_AddType(module, state->row_indices_type);
}

int native_traverse(PyObject *module, visitproc visit, void *arg) noexcept
{
    Py_VISIT(state_of(module)->row_indices_type);
    return 0;
}

int native_clear(PyObject *module) noexcept
{
    Py_CLEAR(state_of(module)->row_indices_type);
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
    PyModuleDef_HEAD_INIT,
    "dead_band_tools._native",
    native_doc,
    sizeof(module_state),
    native_methods,
    native_slots,
    native_traverse,
    native_clear,
    native_free,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void)
{
    return PyModuleDef_Init(&native_module);
}
