// TagCoder: codes 0, 1, ... for the tags of a file's interleaved series in
// order of first appearance, the same from chunk to chunk, for the command
// line's compression by tag.
//
// `code` takes a chunk of tags as the buffers of an Arrow string or binary
// column (the offsets, int32 or int64, one more than the rows, and the
// bytes) and writes each row's code and the rows of the tags met for the
// first time to int64 arrays of the caller's: no object per row, one hash
// look-up per row whose tag differs from the row before's.  `code_entries`
// takes a dictionary-encoded column (the indices and the dictionary's
// buffers): one look-up per entry that its rows name.
//
// `find` and `code_missing` split `code` in two, so that the look-ups of
// several chunks run on several threads at once: `find` only reads the
// table, and any number of calls may run together; `code_missing`, called
// for each chunk in order, codes the rows whose tags `find` did not know.
// Calls run without the interpreter lock, holding the table's own lock,
// shared by `find` and exclusive for the others.
#include "tools_native/tag_coder.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>

#include "capi/cxx_boundary.h"
#include "core/format_check.h"
#include "core/tag_codes.h"
#include "tools_native/arguments.h"

namespace tools_native {

namespace {

constexpr dead_band::element_descriptor int32_element{"int32", 4, dead_band::element_class::signed_integer};

struct coder_table {
    dead_band::tag_table table;
    std::shared_mutex lock;
};

struct tag_coder {
    PyObject_HEAD coder_table *shared;
    // The number of tags, as the last call that coded left them, set under
    // the interpreter lock: len() reads it without waiting for the table.
    Py_ssize_t tags;
};

tag_coder *as_coder(PyObject *object) noexcept
{
    return reinterpret_cast<tag_coder *>(object);
}

PyObject *coder_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "TagCoder() takes no arguments");
        return nullptr;
    }
    coder_table *shared = new (std::nothrow) coder_table();
    if (shared == nullptr)
        return PyErr_NoMemory();
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        delete shared;
        return nullptr;
    }
    as_coder(self)->shared = shared;
    as_coder(self)->tags = 0;
    return self;
}

void coder_dealloc(PyObject *self) noexcept
{
    PyTypeObject *type = Py_TYPE(self);
    delete as_coder(self)->shared;
    type->tp_free(self);
    Py_DECREF(type);
}

// What a call on the table gives back besides a count and the table's own
// stops (tag_codes.h): a raised error (the checks before it), or a lock
// that could not be taken.
constexpr std::ptrdiff_t raised = -3;
constexpr std::ptrdiff_t not_locked = -4;

enum class table_use { reads, codes };

// `work(table)` without the interpreter lock, the table's lock held: shared
// by calls that only read it, exclusive for those that code.
template <table_use Use, class Work>
std::ptrdiff_t on_table(tag_coder *coder, Work &&work) noexcept
{
    coder_table &shared = *coder->shared;
    std::ptrdiff_t result = not_locked;
    std::size_t tags = 0;
    Py_BEGIN_ALLOW_THREADS
    try {
        if constexpr (Use == table_use::codes) {
            const std::unique_lock hold(shared.lock);
            result = work(shared.table);
            tags = shared.table.size();
        }
        else {
            const std::shared_lock hold(shared.lock);
            result = work(shared.table);
        }
    }
    catch (const std::system_error &) {
        // Only taking the lock throws; the table is untouched.
    }
    Py_END_ALLOW_THREADS
        // Calls that code may come back in any order: the count only grows.
        if (static_cast<Py_ssize_t>(tags) > coder->tags) coder->tags = static_cast<Py_ssize_t>(tags);
    return result;
}

PyObject *count_or_error(std::ptrdiff_t result) noexcept
{
    if (result == raised)
        return nullptr;
    if (result == not_locked) {
        PyErr_SetString(PyExc_RuntimeError, "the tag table's lock could not be taken");
        return nullptr;
    }
    if (result == dead_band::tags_out_of_bounds) {
        PyErr_SetString(PyExc_ValueError, "offsets or indices changed while the tags were coded");
        return nullptr;
    }
    if (result < 0)
        return PyErr_NoMemory();
    return PyLong_FromSsize_t(result);
}

// The offsets: a C-contiguous one-dimensional buffer of int32 or int64.
int acquire_offsets(PyObject *source, held_buffer &offsets) noexcept
{
    if (offsets.acquire(source, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
        return -1;
    const Py_buffer &view = offsets.view();
    const dead_band::element_descriptor &kind = view.itemsize == 4 ? int32_element : dead_band::long_long_element;
    const dead_band::format_verdict verdict = dead_band::check_format(view.format == nullptr ? "B" : view.format, kind);
    if (view.ndim != 1 || (view.itemsize != 4 && view.itemsize != 8) || !verdict.ok) {
        PyErr_SetString(PyExc_TypeError, "offsets must be a one-dimensional array of int32 or int64");
        return -1;
    }
    if (view.len / view.itemsize < 1) {
        PyErr_SetString(PyExc_ValueError, "offsets must hold one more item than there are rows");
        return -1;
    }
    return 0;
}

// Offsets that ascend from 0 or more and end within `size` bytes.
template <class Offset>
int check_offsets(const Offset *offsets, Py_ssize_t count, Py_ssize_t size) noexcept
{
    if (offsets[0] < 0) {
        PyErr_Format(PyExc_ValueError, "offset %lld at 0 is negative", static_cast<long long>(offsets[0]));
        return -1;
    }
    for (Py_ssize_t i = 1; i < count; ++i) {
        if (offsets[i] < offsets[i - 1] || offsets[i] > size) {
            PyErr_Format(PyExc_ValueError, "offset %lld at %zd does not follow %lld within %zd bytes",
                         static_cast<long long>(offsets[i]), i, static_cast<long long>(offsets[i - 1]), size);
            return -1;
        }
    }
    if (count == 1 && offsets[0] > size) {
        PyErr_Format(PyExc_ValueError, "offset %lld at 0 lies past %zd bytes", static_cast<long long>(offsets[0]),
                     size);
        return -1;
    }
    return 0;
}

// A column of byte strings: its offsets and bytes, checked (under the
// interpreter lock, so that a failure raises).  The table checks them again
// as it reads them: another thread may rewrite them meanwhile.
struct text_column {
    held_buffer offsets;
    held_buffer data;

    Py_ssize_t rows() const noexcept { return offsets.view().len / offsets.view().itemsize - 1; }
    bool wide() const noexcept { return offsets.view().itemsize == 8; }
    template <class Offset>
    const Offset *begin() const noexcept
    {
        return static_cast<const Offset *>(offsets.view().buf);
    }
    const char *bytes() const noexcept { return static_cast<const char *>(data.view().buf); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(data.view().len); }
};

int acquire_text_column(PyObject *offsets, PyObject *data, text_column &column) noexcept
{
    if (acquire_offsets(offsets, column.offsets) < 0 || column.data.acquire(data, PyBUF_SIMPLE) < 0)
        return -1;
    const Py_ssize_t count = column.rows() + 1;
    const Py_ssize_t size = column.data.view().len;
    return column.wide() ? check_offsets(column.begin<std::int64_t>(), count, size)
                         : check_offsets(column.begin<std::int32_t>(), count, size);
}

// The int64 arrays a call writes to, each with room for every row.
int acquire_outputs(PyObject *const *arrays, const char *const *names, int count, Py_ssize_t rows,
                    held_int64_array *outputs) noexcept
{
    for (int i = 0; i < count; ++i) {
        if (outputs[i].acquire(arrays[i], names[i], true) < 0)
            return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (outputs[i].length() < rows) {
            if (count == 1)
                PyErr_Format(PyExc_ValueError, "%s needs room for the %zd rows (got %zd)", names[0], rows,
                             outputs[0].length());
            else
                PyErr_Format(PyExc_ValueError, "codes and first_rows need room for the %zd rows (got %zd and %zd)",
                             rows, outputs[0].length(), outputs[1].length());
            return -1;
        }
    }
    return 0;
}

constexpr const char *coded_names[] = {"codes", "first_rows"};

// code(codes, first_rows) and code_missing(codes, first_rows) of a text
// column: code_rows(table, offsets, data, size, rows, codes, first_rows)
// does it.
template <class CodeRows>
PyObject *code_text_column(const char *name, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           CodeRows code_rows) noexcept
{
    if (check_argument_count(name, nargs, 4) < 0)
        return nullptr;
    text_column column;
    held_int64_array outputs[2];
    if (acquire_text_column(args[0], args[1], column) < 0
        || acquire_outputs(args + 2, coded_names, 2, column.rows(), outputs) < 0)
        return nullptr;
    const auto rows = static_cast<std::size_t>(column.rows());
    return count_or_error(on_table<table_use::codes>(as_coder(self), [&](dead_band::tag_table &table) {
        return column.wide() ? code_rows(table, column.begin<std::int64_t>(), column.bytes(), column.size(), rows,
                                         outputs[0].data(), outputs[1].data())
                             : code_rows(table, column.begin<std::int32_t>(), column.bytes(), column.size(), rows,
                                         outputs[0].data(), outputs[1].data());
    }));
}

PyObject *coder_code(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    return code_text_column("code", self, args, nargs,
                            [](dead_band::tag_table &table, const auto *offsets, const char *data, std::size_t size,
                               std::size_t rows, std::int64_t *codes, std::int64_t *first_rows) {
                                return table.code_rows(offsets, data, size, rows, codes, first_rows);
                            });
}

PyObject *coder_find(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count("find", nargs, 3) < 0)
        return nullptr;
    text_column column;
    held_int64_array codes[1];
    if (acquire_text_column(args[0], args[1], column) < 0
        || acquire_outputs(args + 2, coded_names, 1, column.rows(), codes) < 0)
        return nullptr;
    const auto rows = static_cast<std::size_t>(column.rows());
    return count_or_error(on_table<table_use::reads>(as_coder(self), [&](dead_band::tag_table &table) {
        return column.wide()
            ? table.find_rows(column.begin<std::int64_t>(), column.bytes(), column.size(), rows, codes[0].data())
            : table.find_rows(column.begin<std::int32_t>(), column.bytes(), column.size(), rows, codes[0].data());
    }));
}

PyObject *coder_code_missing(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    return code_text_column("code_missing", self, args, nargs,
                            [](dead_band::tag_table &table, const auto *offsets, const char *data, std::size_t size,
                               std::size_t rows, std::int64_t *codes, std::int64_t *first_rows) {
                                return table.code_missing(offsets, data, size, rows, codes, first_rows);
                            });
}

// The indices of a dictionary-encoded column: a C-contiguous one-dimensional
// buffer of int32 or int64 (narrower Arrow index types are widened first).
int acquire_indices(PyObject *source, held_buffer &indices) noexcept
{
    if (indices.acquire(source, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
        return -1;
    const Py_buffer &view = indices.view();
    const dead_band::element_descriptor &kind = view.itemsize == 4 ? int32_element : dead_band::long_long_element;
    const bool sized = view.itemsize == 4 || view.itemsize == 8;
    if (view.ndim != 1 || !sized || !dead_band::check_format(view.format == nullptr ? "B" : view.format, kind).ok) {
        PyErr_SetString(PyExc_TypeError, "indices must be a one-dimensional array of int32 or int64");
        return -1;
    }
    return 0;
}

// Every index names an entry of the dictionary.
template <class Index>
int check_indices(const Index *indices, Py_ssize_t rows, Py_ssize_t entries) noexcept
{
    for (Py_ssize_t row = 0; row < rows; ++row) {
        if (indices[row] < 0 || indices[row] >= entries) {
            PyErr_Format(PyExc_ValueError, "index %lld at row %zd names no entry of the dictionary's %zd",
                         static_cast<long long>(indices[row]), row, entries);
            return -1;
        }
    }
    return 0;
}

template <class Index, class Offset>
std::ptrdiff_t code_entries_with(tag_coder *coder, const held_buffer &indices, const text_column &dictionary,
                                 held_int64_array *outputs) noexcept
{
    const auto *entry_of = static_cast<const Index *>(indices.view().buf);
    const Py_ssize_t rows = indices.view().len / indices.view().itemsize;
    if (check_indices(entry_of, rows, dictionary.rows()) < 0)
        return raised;
    return on_table<table_use::codes>(coder, [&](dead_band::tag_table &table) {
        return table.code_entries(entry_of, static_cast<std::size_t>(rows), dictionary.begin<Offset>(),
                                  dictionary.bytes(), dictionary.size(), static_cast<std::size_t>(dictionary.rows()),
                                  outputs[0].data(), outputs[1].data());
    });
}

template <class Offset>
std::ptrdiff_t code_entries_of(tag_coder *coder, const held_buffer &indices, const text_column &dictionary,
                               held_int64_array *outputs) noexcept
{
    if (indices.view().itemsize == 4)
        return code_entries_with<std::int32_t, Offset>(coder, indices, dictionary, outputs);
    return code_entries_with<std::int64_t, Offset>(coder, indices, dictionary, outputs);
}

PyObject *coder_code_entries(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count("code_entries", nargs, 5) < 0)
        return nullptr;
    held_buffer indices;
    text_column dictionary;
    held_int64_array outputs[2];
    if (acquire_indices(args[0], indices) < 0 || acquire_text_column(args[1], args[2], dictionary) < 0)
        return nullptr;
    const Py_ssize_t rows = indices.view().len / indices.view().itemsize;
    if (acquire_outputs(args + 3, coded_names, 2, rows, outputs) < 0)
        return nullptr;
    tag_coder *coder = as_coder(self);
    return count_or_error(dictionary.wide() ? code_entries_of<std::int64_t>(coder, indices, dictionary, outputs)
                                            : code_entries_of<std::int32_t>(coder, indices, dictionary, outputs));
}

Py_ssize_t coder_length(PyObject *self) noexcept
{
    return as_coder(self)->tags;
}

PyMethodDef coder_methods[] = {
    {"code", dead_band::guarded_method<coder_code>(), METH_FASTCALL,
     PyDoc_STR("code(offsets, data, codes, first_rows, /)\n--\n\n"
               "Code the rows of a column of byte strings (row i is data[offsets[i]:offsets[i + 1]]):\n"
               "write each row's code to codes and the row of each tag met for the first time to\n"
               "first_rows (int64 arrays, room for every row); return how many tags were new.")},
    {"find", dead_band::guarded_method<coder_find>(), METH_FASTCALL,
     PyDoc_STR("find(offsets, data, codes, /)\n--\n\n"
               "Write each row's code to codes where its tag is known, -1 where not; return how\n"
               "many rows are -1.  Calls may run at once in several threads.")},
    {"code_missing", dead_band::guarded_method<coder_code_missing>(), METH_FASTCALL,
     PyDoc_STR("code_missing(offsets, data, codes, first_rows, /)\n--\n\n"
               "After find() on the same rows, code those it left -1, in order, as code() would:\n"
               "call it for the chunks in their order; return how many tags were new.")},
    {"code_entries", dead_band::guarded_method<coder_code_entries>(), METH_FASTCALL,
     PyDoc_STR("code_entries(indices, offsets, data, codes, first_rows, /)\n--\n\n"
               "Code the rows of a dictionary-encoded column of byte strings (row i is entry\n"
               "indices[i] of the dictionary whose entry k is data[offsets[k]:offsets[k + 1]]),\n"
               "as code() does.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coder_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("TagCoder()\n--\n\nCodes 0, 1, ... for byte-string tags in order of first appearance, "
                        "kept from chunk to chunk.")},
    {Py_tp_new, dead_band::guarded_slot<coder_new>()},
    {Py_tp_dealloc, reinterpret_cast<void *>(coder_dealloc)},
    {Py_tp_methods, coder_methods},
    {Py_sq_length, reinterpret_cast<void *>(coder_length)},
    {0, nullptr},
};

}  // namespace

PyType_Spec tag_coder_spec = {
    "dead_band_tools._native.TagCoder",
    sizeof(tag_coder),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    coder_slots,
};

}  // namespace tools_native
