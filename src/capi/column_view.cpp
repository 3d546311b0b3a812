// Acquiring and releasing typed column views.
//
// One buffer request per acquisition, a fixed series of tests on what the
// exporter granted, and one buffer release: whatever refuses the buffer
// gives it back first, so the exporter sees every granted request matched by
// exactly one release.
#include "capi/column_view.h"

#include "capi/pending_exception.h"

namespace dead_band {
namespace {

// Shape, strides and the format text, without write access: the view never
// writes, and pandas hands out read-only arrays.
constexpr int view_request = PyBUF_RECORDS_RO;

int refuse(const char *message)
{
    PyErr_SetString(PyExc_ValueError, message);
    return -1;
}

int check_dimensions(const Py_buffer &buffer)
{
    if (buffer.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1, buffer.ndim);
        return -1;
    }
    return 0;
}

// The request asked for both; an exporter that leaves one out describes
// memory that cannot be read safely.
int check_described(const Py_buffer &buffer)
{
    if (buffer.format == nullptr)
        return refuse("Buffer has no format");
    if (buffer.shape == nullptr)
        return refuse("Buffer has no shape");
    return 0;
}

int check_element_format(const Py_buffer &buffer, const element_descriptor &kind)
{
    format_verdict verdict = check_format(buffer.format, kind);
    if (!verdict.ok)
        return refuse(verdict.message);
    return 0;
}

int check_item_size(const Py_buffer &buffer, const element_descriptor &kind)
{
    if (buffer.itemsize != static_cast<Py_ssize_t>(kind.size)) {
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zd byte%s) does not match size of '%s' (%zu byte%s)",
                     buffer.itemsize, buffer.itemsize > 1 ? "s" : "", kind.name, kind.size, kind.size > 1 ? "s" : "");
        return -1;
    }
    return 0;
}

// Elements must lie in the buffer itself, not behind pointers.  An empty
// buffer has no element to reach, so it is not asked.
int check_direct_access(const Py_buffer &buffer)
{
    if (buffer.len <= 0 || buffer.suboffsets == nullptr)
        return 0;
    if (buffer.shape[0] > 1 && buffer.strides == nullptr)
        return refuse("Buffer exposes suboffsets but no strides");
    if (buffer.suboffsets[0] >= 0) {
        PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", 0);
        return -1;
    }
    return 0;
}

int check_buffer(const Py_buffer &buffer, const element_descriptor &kind)
{
    if (check_dimensions(buffer) < 0 || check_described(buffer) < 0 || check_element_format(buffer, kind) < 0
        || check_item_size(buffer, kind) < 0 || check_direct_access(buffer) < 0)
        return -1;
    return 0;
}

// The exporter's release hook may run code that sets or clears an
// exception; one already pending (a failure being reported) must survive it.
void give_back(Py_buffer &buffer) noexcept
{
    pending_exception_aside pending;
    PyBuffer_Release(&buffer);
}

void clear_fields(column_view &view) noexcept
{
    view.holder_held = false;
    view.data = nullptr;
    view.length = 0;
    view.stride = 0;
}

}  // namespace

column_view::~column_view()
{
    release_column_view(*this);
}

int acquire_column_view(PyObject *source, const element_descriptor &kind, column_view &view)
{
    release_column_view(view);
    if (source == Py_None)
        return 0;

    // Requested in place: some exporters point `shape` or `strides` into
    // the Py_buffer itself, so it must never be copied.
    Py_buffer &buffer = view.holder.buffer;
    if (PyObject_GetBuffer(source, &buffer, view_request) < 0)
        return -1;
    if (check_buffer(buffer, kind) < 0) {
        give_back(buffer);
        return -1;
    }

    view.holder.source = ref::borrow(source);
    view.holder_held = true;
    view.data = static_cast<const char *>(buffer.buf);
    view.length = buffer.shape[0];
    view.stride = buffer.strides != nullptr ? buffer.strides[0] : buffer.itemsize;
    return 0;
}

void release_column_view(column_view &view) noexcept
{
    bool held = view.holder_held;
    clear_fields(view);
    if (!held)
        return;

    // Dropping the source may run a finalizer too: keep the pending
    // exception aside across both.
    pending_exception_aside pending;
    PyBuffer_Release(&view.holder.buffer);
    view.holder.source.reset();
}

}  // namespace dead_band
