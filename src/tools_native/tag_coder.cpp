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
#include "tools_native/tag_coder.h"

#include <cstdint>
#include <new>

#include "core/format_check.h"
#include "core/tag_codes.h"
#include "tools_native/arguments.h"

namespace tools_native {

namespace {

constexpr dead_band::element_descriptor int32_element{"int32", 4, dead_band::element_class::signed_integer};

struct tag_coder {
    PyObject_HEAD dead_band::tag_table *table;
    // A call codes without the interpreter lock: the table is its alone,
    // and the number of tags is read from `tags`, set under the lock.
    bool coding;
    Py_ssize_t tags;
};

tag_coder *as_coder(PyObject *object) noexcept
{
    return reinterpret_cast<tag_coder *>(object);
}

PyObject *coder_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept
{
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "TagCoder() takes no arguments");
        return nullptr;
    }
    dead_band::tag_table *table = new (std::nothrow) dead_band::tag_table();
    if (table == nullptr)
        return PyErr_NoMemory();
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        delete table;
        return nullptr;
    }
    as_coder(self)->table = table;
    as_coder(self)->coding = false;
    as_coder(self)->tags = 0;
    return self;
}

void coder_dealloc(PyObject *self) noexcept
{
    PyTypeObject *type = Py_TYPE(self);
    delete as_coder(self)->table;
    type->tp_free(self);
    Py_DECREF(type);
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

// The offsets are checked under the interpreter lock (a failure raises);
// the rows are coded without it, so that a thread reading or walking the
// chunk before runs meanwhile.
template <class Offset>
std::ptrdiff_t code_with(dead_band::tag_table &table, const Py_buffer &offsets, const Py_buffer &data,
                         held_int64_array &codes, held_int64_array &first_rows) noexcept
{
    const auto *begin = static_cast<const Offset *>(offsets.buf);
    const Py_ssize_t count = offsets.len / offsets.itemsize;
    if (check_offsets(begin, count, data.len) < 0)
        return -2;
    std::ptrdiff_t added;
    Py_BEGIN_ALLOW_THREADS added =
        table.code_rows(begin, static_cast<const char *>(data.buf), static_cast<std::size_t>(count - 1), codes.data(),
                        first_rows.data());
    Py_END_ALLOW_THREADS return added;
}

PyObject *coder_code(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    if (check_argument_count("code", nargs, 4) < 0)
        return nullptr;
    held_buffer offsets, data;
    held_int64_array codes, first_rows;
    if (acquire_offsets(args[0], offsets) < 0 || data.acquire(args[1], PyBUF_SIMPLE) < 0
        || codes.acquire(args[2], "codes", true) < 0 || first_rows.acquire(args[3], "first_rows", true) < 0)
        return nullptr;
    const Py_ssize_t rows = offsets.view().len / offsets.view().itemsize - 1;
    if (codes.length() < rows || first_rows.length() < rows) {
        PyErr_Format(PyExc_ValueError, "codes and first_rows need room for the %zd rows (got %zd and %zd)", rows,
                     codes.length(), first_rows.length());
        return nullptr;
    }
    tag_coder *coder = as_coder(self);
    if (coder->coding) {
        PyErr_SetString(PyExc_RuntimeError, "this coder is in use by a call in another thread");
        return nullptr;
    }
    coder->coding = true;
    const std::ptrdiff_t added = offsets.view().itemsize == 4
        ? code_with<std::int32_t>(*coder->table, offsets.view(), data.view(), codes, first_rows)
        : code_with<std::int64_t>(*coder->table, offsets.view(), data.view(), codes, first_rows);
    coder->coding = false;
    coder->tags = static_cast<Py_ssize_t>(coder->table->size());
    if (added == -2)
        return nullptr;
    if (added < 0)
        return PyErr_NoMemory();
    return PyLong_FromSsize_t(added);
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

// As code_with, for the rows of a dictionary-encoded column.
template <class Index, class Offset>
std::ptrdiff_t code_entries_with(dead_band::tag_table &table, const Py_buffer &indices, const Py_buffer &offsets,
                                 const Py_buffer &data, held_int64_array &codes, held_int64_array &first_rows) noexcept
{
    const auto *entry_of = static_cast<const Index *>(indices.buf);
    const Py_ssize_t rows = indices.len / indices.itemsize;
    const auto *begin = static_cast<const Offset *>(offsets.buf);
    const Py_ssize_t count = offsets.len / offsets.itemsize;
    if (check_offsets(begin, count, data.len) < 0 || check_indices(entry_of, rows, count - 1) < 0)
        return -2;
    std::ptrdiff_t added;
    Py_BEGIN_ALLOW_THREADS added =
        table.code_entries(entry_of, static_cast<std::size_t>(rows), begin, static_cast<const char *>(data.buf),
                           static_cast<std::size_t>(count - 1), codes.data(), first_rows.data());
    Py_END_ALLOW_THREADS return added;
}

template <class Offset>
std::ptrdiff_t code_entries_of(dead_band::tag_table &table, const Py_buffer &indices, const Py_buffer &offsets,
                               const Py_buffer &data, held_int64_array &codes, held_int64_array &first_rows) noexcept
{
    if (indices.itemsize == 4)
        return code_entries_with<std::int32_t, Offset>(table, indices, offsets, data, codes, first_rows);
    return code_entries_with<std::int64_t, Offset>(table, indices, offsets, data, codes, first_rows);
}

PyObject *coder_code_entries(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    if (check_argument_count("code_entries", nargs, 5) < 0)
        return nullptr;
    held_buffer indices, offsets, data;
    held_int64_array codes, first_rows;
    if (acquire_indices(args[0], indices) < 0 || acquire_offsets(args[1], offsets) < 0
        || data.acquire(args[2], PyBUF_SIMPLE) < 0 || codes.acquire(args[3], "codes", true) < 0
        || first_rows.acquire(args[4], "first_rows", true) < 0)
        return nullptr;
    const Py_ssize_t rows = indices.view().len / indices.view().itemsize;
    if (codes.length() < rows || first_rows.length() < rows) {
        PyErr_Format(PyExc_ValueError, "codes and first_rows need room for the %zd rows (got %zd and %zd)", rows,
                     codes.length(), first_rows.length());
        return nullptr;
    }
    tag_coder *coder = as_coder(self);
    if (coder->coding) {
        PyErr_SetString(PyExc_RuntimeError, "this coder is in use by a call in another thread");
        return nullptr;
    }
    coder->coding = true;
    const std::ptrdiff_t added = offsets.view().itemsize == 4
        ? code_entries_of<std::int32_t>(*coder->table, indices.view(), offsets.view(), data.view(), codes, first_rows)
        : code_entries_of<std::int64_t>(*coder->table, indices.view(), offsets.view(), data.view(), codes, first_rows);
    coder->coding = false;
    coder->tags = static_cast<Py_ssize_t>(coder->table->size());
    if (added == -2)
        return nullptr;
    if (added < 0)
        return PyErr_NoMemory();
    return PyLong_FromSsize_t(added);
}

Py_ssize_t coder_length(PyObject *self) noexcept
{
    return as_coder(self)->tags;
}

PyMethodDef coder_methods[] = {
    {"code", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coder_code)), METH_FASTCALL,
     PyDoc_STR("code(offsets, data, codes, first_rows, /)\n--\n\n"
               "Code the rows of a column of byte strings (row i is data[offsets[i]:offsets[i + 1]]):\n"
               "write each row's code to codes and the row of each tag met for the first time to\n"
               "first_rows (int64 arrays, room for every row); return how many tags were new.")},
    {"code_entries", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coder_code_entries)), METH_FASTCALL,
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
    {Py_tp_new, reinterpret_cast<void *>(coder_new)},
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
