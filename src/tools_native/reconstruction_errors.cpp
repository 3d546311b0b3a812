// ReconstructionErrors: for the command line's sweep, the errors of one
// selection's hold and linear reconstructions, series by series, fed each
// chunk's readings and the positions (within their series) of the rows
// that became kept.  The readings after each series' last kept row wait
// in the core's buffers until the next kept row or the end decides them.
//
// A push that fails half-way (memory, a code or position that names no
// reading) has already measured part of the chunk, so the object refuses
// further pushes.  A push measures without the interpreter lock, so that
// the sweep's selections are fed on several threads at once; meanwhile the
// object refuses every other call.
#include "tools_native/reconstruction_errors.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "capi/column_view.h"
#include "capi/cxx_boundary.h"
#include "capi/owned_ref.h"
#include "core/reconstruction_errors.h"
#include "core/tuning.h"
#include "tools_native/arguments.h"

namespace tools_native {

namespace {

using dead_band::column_view;

struct errors_object {
    PyObject_HEAD dead_band::reconstruction_errors *errors;
    bool broken;
    // A push is measuring without the interpreter lock.
    bool busy;
};

errors_object *as_errors(PyObject *object) noexcept
{
    return reinterpret_cast<errors_object *>(object);
}

PyObject *errors_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "ReconstructionErrors() takes no arguments");
        return nullptr;
    }
    auto *errors = new (std::nothrow) dead_band::reconstruction_errors();
    if (errors == nullptr)
        return PyErr_NoMemory();
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        delete errors;
        return nullptr;
    }
    as_errors(self)->errors = errors;
    as_errors(self)->broken = false;
    as_errors(self)->busy = false;
    return self;
}

void errors_dealloc(PyObject *self) noexcept
{
    PyTypeObject *type = Py_TYPE(self);
    delete as_errors(self)->errors;
    type->tp_free(self);
    Py_DECREF(type);
}

int refuse_while_busy(const errors_object *object) noexcept
{
    if (!object->busy)
        return 0;
    PyErr_SetString(PyExc_RuntimeError, "these errors are in use by a push in another thread");
    return -1;
}

int refuse_if_broken(const errors_object *object) noexcept
{
    if (refuse_while_busy(object) < 0)
        return -1;
    if (!object->broken)
        return 0;
    PyErr_SetString(PyExc_RuntimeError, "an earlier push failed half-way: these errors no longer follow their series");
    return -1;
}

struct pushed_columns {
    column_view codes;
    column_view times;
    column_view values;
    column_view kept_codes;
    column_view kept_positions;
};

int acquire_pushed_columns(PyObject *const *args, pushed_columns &columns) noexcept
{
    if (acquire_column(args[0], dead_band::long_long_element, "codes", columns.codes) < 0
        || acquire_column(args[1], dead_band::long_long_element, "times", columns.times) < 0
        || acquire_column(args[2], dead_band::double_element, "values", columns.values) < 0
        || acquire_column(args[3], dead_band::long_long_element, "kept_codes", columns.kept_codes) < 0
        || acquire_column(args[4], dead_band::long_long_element, "kept_positions", columns.kept_positions) < 0)
        return -1;
    const Py_ssize_t rows = columns.codes.length;
    if (columns.times.length != rows || columns.values.length != rows) {
        PyErr_Format(PyExc_ValueError, "codes, times and values must have the same length (got %zd, %zd and %zd)", rows,
                     columns.times.length, columns.values.length);
        return -1;
    }
    if (columns.kept_positions.length != columns.kept_codes.length) {
        PyErr_Format(PyExc_ValueError, "kept_codes and kept_positions must have the same length (got %zd and %zd)",
                     columns.kept_codes.length, columns.kept_positions.length);
        return -1;
    }
    return 0;
}

// 0 when every code of `codes` names one of `series` series, else -1 with
// an IndexError naming the first that does not; nothing is changed.
int check_codes(const column_view &codes, std::int64_t series, const char *name) noexcept
{
    for (Py_ssize_t row = 0; row < codes.length; ++row) {
        const std::int64_t code = dead_band::view_int64_at(codes, row);
        if (code < 0 || code >= series) {
            PyErr_Format(PyExc_IndexError, "%s[%zd] is %lld: no series of the %lld", name, row,
                         static_cast<long long>(code), static_cast<long long>(series));
            return -1;
        }
    }
    return 0;
}

enum class push_status { done, no_memory, unknown_code, unknown_position };

// The chunk's readings added and its kept rows measured, without touching
// an interpreter object; `mark` is left at the row whose code named no
// series, or at the kept row that named no waiting reading.  The codes were
// checked under the interpreter lock, and are checked again as they are
// read: another thread may have rewritten them since.
push_status push_rows(dead_band::reconstruction_errors &errors, const pushed_columns &columns,
                      Py_ssize_t &mark) noexcept
{
    try {
        const std::size_t added = errors.add_rows(
            static_cast<std::size_t>(columns.codes.length),
            [&](std::size_t row) {
                return static_cast<std::size_t>(dead_band::view_int64_at(columns.codes, static_cast<Py_ssize_t>(row)));
            },
            [&](std::size_t row) {
                const auto at = static_cast<Py_ssize_t>(row);
                return dead_band::timed_reading{dead_band::view_int64_at(columns.times, at),
                                                dead_band::view_double_at(columns.values, at)};
            });
        if (added != static_cast<std::size_t>(columns.codes.length)) {
            mark = static_cast<Py_ssize_t>(added);
            return push_status::unknown_code;
        }
    }
    catch (const std::bad_alloc &) {
        return push_status::no_memory;
    }
    constexpr Py_ssize_t mark_ahead = dead_band::tuning::kept_marks_ahead;
    for (mark = 0; mark < columns.kept_codes.length; ++mark) {
        if (mark + mark_ahead < columns.kept_codes.length)
            errors.prefetch(static_cast<std::size_t>(dead_band::view_int64_at(columns.kept_codes, mark + mark_ahead)));
        const std::int64_t code = dead_band::view_int64_at(columns.kept_codes, mark);
        if (!errors.keep(static_cast<std::size_t>(code), dead_band::view_int64_at(columns.kept_positions, mark)))
            return push_status::unknown_position;
    }
    return push_status::done;
}

void raise_push_failure(push_status status, const pushed_columns &columns, Py_ssize_t mark) noexcept
{
    if (status == push_status::no_memory) {
        PyErr_NoMemory();
        return;
    }
    if (status == push_status::unknown_code) {
        PyErr_Format(PyExc_IndexError, "codes[%zd] changed during the push to a code of no series", mark);
        return;
    }
    PyErr_Format(PyExc_ValueError, "kept row %zd, position %lld of series %lld, is no reading waiting to be measured",
                 mark, static_cast<long long>(dead_band::view_int64_at(columns.kept_positions, mark)),
                 static_cast<long long>(dead_band::view_int64_at(columns.kept_codes, mark)));
}

// push(codes, times, values, kept_codes, kept_positions, series)
PyObject *errors_push(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count("push", nargs, 6) < 0)
        return nullptr;
    errors_object *object = as_errors(self);
    if (refuse_if_broken(object) < 0)
        return nullptr;
    const Py_ssize_t series = PyNumber_AsSsize_t(args[5], PyExc_OverflowError);
    if (series == -1 && PyErr_Occurred())
        return nullptr;
    if (series < 0) {
        PyErr_SetString(PyExc_ValueError, "series must be 0 or more");
        return nullptr;
    }
    if (series < static_cast<Py_ssize_t>(object->errors->series())) {
        PyErr_Format(PyExc_ValueError, "series is %zd, fewer than the %zu already met", series,
                     object->errors->series());
        return nullptr;
    }
    pushed_columns columns;
    if (acquire_pushed_columns(args, columns) < 0 || check_codes(columns.codes, series, "codes") < 0
        || check_codes(columns.kept_codes, series, "kept_codes") < 0)
        return nullptr;
    // May throw: the guard of the entry raises MemoryError or OverflowError.
    object->errors->grow(static_cast<std::size_t>(series));
    push_status status;
    Py_ssize_t mark = 0;
    object->busy = true;
    Py_BEGIN_ALLOW_THREADS status = push_rows(*object->errors, columns, mark);
    Py_END_ALLOW_THREADS object->busy = false;
    if (status != push_status::done) {
        object->broken = true;
        raise_push_failure(status, columns, mark);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *errors_rescale(PyObject *self, PyObject *factor_object)
{
    const long long factor = PyLong_AsLongLong(factor_object);
    if (factor == -1 && PyErr_Occurred())
        return nullptr;
    if (factor < 1) {
        PyErr_SetString(PyExc_ValueError, "factor must be 1 or more");
        return nullptr;
    }
    if (refuse_while_busy(as_errors(self)) < 0)
        return nullptr;
    as_errors(self)->errors->rescale(factor);
    Py_RETURN_NONE;
}

PyObject *errors_finish(PyObject *self, PyObject *)
{
    errors_object *object = as_errors(self);
    if (refuse_if_broken(object) < 0)
        return nullptr;
    object->errors->finish();
    Py_RETURN_NONE;
}

// One figure of every series, `figure(code)`, as the bytes of a native
// array stored at `at` of `figures`.  0, or -1 with an exception set.
template <class Figure>
int store_figure(PyObject *figures, Py_ssize_t at, std::size_t series, Figure figure) noexcept
{
    using element = decltype(figure(std::size_t{0}));
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(series * sizeof(element)));
    if (bytes == nullptr)
        return -1;
    char *out = PyBytes_AS_STRING(bytes);
    for (std::size_t code = 0; code < series; ++code) {
        const element value = figure(code);
        std::memcpy(out + code * sizeof value, &value, sizeof value);
    }
    PyTuple_SET_ITEM(figures, at, bytes);
    return 0;
}

PyObject *errors_figures(PyObject *self, PyObject *)
{
    if (refuse_while_busy(as_errors(self)) < 0)
        return nullptr;
    const dead_band::reconstruction_errors &errors = *as_errors(self)->errors;
    const std::size_t series = errors.series();
    dead_band::ref figures = dead_band::ref::steal(PyTuple_New(7));
    if (!figures)
        return nullptr;
    PyObject *tuple = figures.get();
    if (store_figure(tuple, 0, series, [&](std::size_t code) { return errors.kept(code); }) < 0
        || store_figure(tuple, 1, series, [&](std::size_t code) { return errors.hold(code).largest; }) < 0
        || store_figure(tuple, 2, series, [&](std::size_t code) { return errors.hold(code).total; }) < 0
        || store_figure(tuple, 3, series, [&](std::size_t code) { return errors.hold(code).counted; }) < 0
        || store_figure(tuple, 4, series, [&](std::size_t code) { return errors.linear(code).largest; }) < 0
        || store_figure(tuple, 5, series, [&](std::size_t code) { return errors.linear(code).total; }) < 0
        || store_figure(tuple, 6, series, [&](std::size_t code) { return errors.linear(code).counted; }) < 0)
        return nullptr;
    return figures.release();
}

Py_ssize_t errors_length(PyObject *self) noexcept
{
    return static_cast<Py_ssize_t>(as_errors(self)->errors->series());
}

PyMethodDef errors_methods[] = {
    {"push", dead_band::guarded_method<errors_push>(), METH_FASTCALL,
     PyDoc_STR("push(codes, times, values, kept_codes, kept_positions, series, /)\n--\n\n"
               "Add a chunk's readings (int64 codes and times, float64 values) of series 0 .. series - 1,\n"
               "then measure the readings before each kept row (its code and position within its\n"
               "series, in order within each series).")},
    {"rescale", dead_band::guarded_method<errors_rescale>(), METH_O,
     PyDoc_STR("rescale(factor, /)\n--\n\nMultiply every time held by factor (the times move to a finer unit).")},
    {"finish", dead_band::guarded_method<errors_finish>(), METH_NOARGS,
     PyDoc_STR("finish()\n--\n\nMeasure the readings after each series' last kept row against its value.")},
    {"figures", dead_band::guarded_method<errors_figures>(), METH_NOARGS,
     PyDoc_STR("figures()\n--\n\nThe bytes of native arrays, one element a series: rows kept, hold largest,\n"
               "sum and count of errors, linear largest, sum and count (int64, float64 x2, int64, ...).")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot errors_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("ReconstructionErrors()\n--\n\nThe hold and linear reconstruction errors of a selection "
                        "of interleaved series, streamed.")},
    {Py_tp_new, dead_band::guarded_slot<errors_new>()},
    {Py_tp_dealloc, reinterpret_cast<void *>(errors_dealloc)},
    {Py_tp_methods, errors_methods},
    {Py_sq_length, reinterpret_cast<void *>(errors_length)},
    {0, nullptr},
};

}  // namespace

PyType_Spec reconstruction_errors_spec = {
    "dead_band_tools._native.ReconstructionErrors", sizeof(errors_object), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,  errors_slots,
};

}  // namespace tools_native
