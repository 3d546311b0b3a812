// _dead_band_testing: a test-only module, built by the test set-up and never
// installed with the package.
//
// It offers a buffer exporter that exports exactly what its constructor is
// told (including buffers that numpy cannot make: no format, no shape, no
// strides, suboffsets of any kind, any format text with any item size) and
// counts the requests it granted and the releases it saw; and thin entry
// points onto the column views and the format check of the core library.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "capi/column_view.h"
#include "core/format_check.h"
#include "core/version_check.h"

namespace {

using dead_band::column_view;
using dead_band::element_descriptor;

struct exporter_object {
    PyObject_HEAD char *memory;
    Py_ssize_t memory_size;
    char *format;  // null: exported without a format
    Py_ssize_t itemsize;
    int ndim;
    Py_ssize_t *shape;  // each null: exported without it
    Py_ssize_t *strides;
    Py_ssize_t *suboffsets;
    Py_ssize_t offset;  // of `buf` within `memory`
    Py_ssize_t length;  // the buffer's `len`
    int readonly;
    int refuse;
    int clobber_errors;
    Py_ssize_t granted;
    Py_ssize_t released;
};

exporter_object *as_exporter(PyObject *op)
{
    return reinterpret_cast<exporter_object *>(op);
}

// --- Exporter construction -------------------------------------------------

char *copy_bytes(const char *bytes, Py_ssize_t size)
{
    auto *copy = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(size) + 1));
    if (copy == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy, bytes, static_cast<size_t>(size));
    copy[size] = '\0';
    return copy;
}

Py_ssize_t *new_dimension_array(int ndim)
{
    auto *array = static_cast<Py_ssize_t *>(PyMem_Malloc(sizeof(Py_ssize_t) * static_cast<size_t>(ndim + 1)));
    if (array == nullptr)
        PyErr_NoMemory();
    return array;
}

// "format": omitted means "d", None means no format, else str or bytes.
int read_format_argument(PyObject *argument, char **format)
{
    if (argument == nullptr) {
        *format = copy_bytes("d", 1);
        return *format == nullptr ? -1 : 0;
    }
    if (argument == Py_None)
        return 0;
    if (PyBytes_Check(argument)) {
        *format = copy_bytes(PyBytes_AS_STRING(argument), PyBytes_GET_SIZE(argument));
        return *format == nullptr ? -1 : 0;
    }
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(argument, &size);
    if (text == nullptr)
        return -1;
    *format = copy_bytes(text, size);
    return *format == nullptr ? -1 : 0;
}

// A tuple of ndim ints (None: the buffer goes without this field).
int read_dimension_tuple(PyObject *argument, int ndim, const char *name, Py_ssize_t **array)
{
    if (argument == Py_None)
        return 0;
    if (!PyTuple_Check(argument) || PyTuple_GET_SIZE(argument) != ndim) {
        PyErr_Format(PyExc_ValueError, "%s must be None or a tuple of ndim (%d) ints", name, ndim);
        return -1;
    }
    *array = new_dimension_array(ndim);
    if (*array == nullptr)
        return -1;
    for (int i = 0; i < ndim; ++i) {
        (*array)[i] = PyLong_AsSsize_t(PyTuple_GET_ITEM(argument, i));
        if ((*array)[i] == -1 && PyErr_Occurred())
            return -1;
    }
    return 0;
}

// Omitted shape: the data as one row of items (or a scalar for ndim 0).
int default_shape(exporter_object *self)
{
    if (self->ndim > 1) {
        PyErr_SetString(PyExc_TypeError, "shape is required when ndim is above 1");
        return -1;
    }
    self->shape = new_dimension_array(self->ndim);
    if (self->shape == nullptr)
        return -1;
    if (self->ndim == 1) {
        Py_ssize_t available = self->memory_size - self->offset;
        self->shape[0] = self->itemsize > 0 ? available / self->itemsize : 0;
    }
    return 0;
}

// Omitted strides: C-contiguous strides of the shape, if there is one.
int refuse_too_large()
{
    PyErr_SetString(PyExc_ValueError, "item size times shape does not fit a Py_ssize_t");
    return -1;
}

int default_strides(exporter_object *self)
{
    if (self->shape == nullptr)
        return 0;
    self->strides = new_dimension_array(self->ndim);
    if (self->strides == nullptr)
        return -1;
    Py_ssize_t step = self->itemsize;
    for (int i = self->ndim - 1; i >= 0; --i) {
        self->strides[i] = step;
        if (__builtin_mul_overflow(step, self->shape[i], &step))
            return refuse_too_large();
    }
    return 0;
}

int read_length_argument(exporter_object *self, PyObject *argument)
{
    if (argument != nullptr && argument != Py_None) {
        self->length = PyLong_AsSsize_t(argument);
        return self->length == -1 && PyErr_Occurred() ? -1 : 0;
    }
    if (self->shape == nullptr) {
        self->length = self->memory_size - self->offset;
        return 0;
    }
    self->length = self->itemsize;
    for (int i = 0; i < self->ndim; ++i) {
        if (__builtin_mul_overflow(self->length, self->shape[i], &self->length))
            return refuse_too_large();
    }
    return 0;
}

// Readers trust what is exported, so a one-dimensional exporter must not
// describe items outside its own memory.
int check_items_in_memory(const exporter_object *self)
{
    if (self->ndim != 1 || self->shape == nullptr || self->shape[0] <= 0 || self->itemsize <= 0)
        return 0;
    Py_ssize_t step = self->strides != nullptr ? self->strides[0] : self->itemsize;
    Py_ssize_t last;
    Py_ssize_t lowest, span, end;
    bool inside = !__builtin_mul_overflow(self->shape[0] - 1, step, &last)
        && !__builtin_add_overflow(self->offset, last < 0 ? last : 0, &lowest) && lowest >= 0
        && !__builtin_add_overflow(last > 0 ? last : 0, self->itemsize, &span)
        && !__builtin_add_overflow(self->offset, span, &end) && end <= self->memory_size;
    if (!inside) {
        PyErr_SetString(PyExc_ValueError, "the exported items would lie outside the data");
        return -1;
    }
    return 0;
}

int exporter_init_fields(exporter_object *self, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"data",   "format",  "itemsize",   "ndim",
                                     "shape",  "strides", "suboffsets", "readonly",
                                     "length", "offset",  "refuse",     "clobber_errors_on_release",
                                     nullptr};
    Py_buffer data;
    PyObject *format = nullptr, *shape = nullptr, *strides = nullptr, *suboffsets = Py_None, *length = nullptr;
    self->itemsize = 8;
    self->ndim = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$OniOOOpOnpp:Exporter", const_cast<char **>(keywords), &data,
                                     &format, &self->itemsize, &self->ndim, &shape, &strides, &suboffsets,
                                     &self->readonly, &length, &self->offset, &self->refuse, &self->clobber_errors))
        return -1;
    self->memory_size = data.len;
    self->memory = copy_bytes(static_cast<const char *>(data.buf), data.len);
    PyBuffer_Release(&data);
    if (self->memory == nullptr)
        return -1;

    if (self->ndim < 0 || self->ndim > PyBUF_MAX_NDIM) {
        PyErr_SetString(PyExc_ValueError, "ndim out of range");
        return -1;
    }
    if (self->offset < 0 || self->offset > self->memory_size) {
        PyErr_SetString(PyExc_ValueError, "offset must lie within the data");
        return -1;
    }
    if (read_format_argument(format, &self->format) < 0)
        return -1;
    if (shape == nullptr ? default_shape(self) : read_dimension_tuple(shape, self->ndim, "shape", &self->shape))
        return -1;
    if (strides == nullptr ? default_strides(self)
                           : read_dimension_tuple(strides, self->ndim, "strides", &self->strides))
        return -1;
    if (read_dimension_tuple(suboffsets, self->ndim, "suboffsets", &self->suboffsets) < 0)
        return -1;
    if (read_length_argument(self, length) < 0)
        return -1;
    return check_items_in_memory(self);
}

void exporter_free_fields(exporter_object *self)
{
    PyMem_Free(self->memory);
    PyMem_Free(self->format);
    PyMem_Free(self->shape);
    PyMem_Free(self->strides);
    PyMem_Free(self->suboffsets);
}

PyObject *exporter_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    PyObject *op = type->tp_alloc(type, 0);
    if (op == nullptr)
        return nullptr;
    if (exporter_init_fields(as_exporter(op), args, kwargs) < 0) {
        Py_DECREF(op);
        return nullptr;
    }
    return op;
}

void exporter_dealloc(PyObject *op)
{
    PyTypeObject *type = Py_TYPE(op);
    exporter_free_fields(as_exporter(op));
    type->tp_free(op);
    Py_DECREF(type);
}

// --- Exporter buffer hooks -------------------------------------------------

// Exports exactly what it was told, whatever the request asked for, except
// that read-only memory is not handed to a writer.
int exporter_getbuffer(PyObject *op, Py_buffer *view, int flags)
{
    exporter_object *self = as_exporter(op);
    if (self->refuse) {
        PyErr_SetString(PyExc_BufferError, "Exporter refuses every buffer request");
        return -1;
    }
    if (self->readonly && (flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "Exporter is read-only");
        return -1;
    }
    view->obj = Py_NewRef(op);
    view->buf = self->memory + self->offset;
    view->len = self->length;
    view->readonly = self->readonly;
    view->itemsize = self->itemsize;
    view->format = self->format;
    view->ndim = self->ndim;
    view->shape = self->shape;
    view->strides = self->strides;
    view->suboffsets = self->suboffsets;
    view->internal = nullptr;
    ++self->granted;
    return 0;
}

// A release hook that runs code of its own may raise and handle an
// exception; with clobber_errors_on_release it does, wiping whatever was
// pending unless the caller saved it.
void exporter_releasebuffer(PyObject *op, Py_buffer *)
{
    exporter_object *self = as_exporter(op);
    ++self->released;
    if (self->clobber_errors) {
        PyErr_SetString(PyExc_KeyError, "raised and handled inside the release hook");
        PyErr_Clear();
    }
}

PyMemberDef exporter_members[] = {
    {"granted", T_PYSSIZET, offsetof(exporter_object, granted), READONLY, "buffer requests granted"},
    {"released", T_PYSSIZET, offsetof(exporter_object, released), READONLY, "buffers given back"},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot exporter_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(exporter_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(exporter_dealloc)},
    {Py_tp_members, exporter_members},
    {Py_bf_getbuffer, reinterpret_cast<void *>(exporter_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void *>(exporter_releasebuffer)},
    {0, nullptr},
};

PyType_Spec exporter_spec = {
    "_dead_band_testing.Exporter", sizeof(exporter_object), 0, Py_TPFLAGS_DEFAULT, exporter_slots,
};

// --- Entry points onto the core library ------------------------------------

const element_descriptor *kind_from_name(const char *name)
{
    std::string_view kind(name);
    if (kind == dead_band::double_element.name)
        return &dead_band::double_element;
    if (kind == dead_band::long_long_element.name)
        return &dead_band::long_long_element;
    PyErr_Format(PyExc_ValueError, "unknown element kind '%s'", name);
    return nullptr;
}

PyObject *read_elements(const column_view &view, const element_descriptor &kind)
{
    PyObject *elements = PyList_New(view.length);
    if (elements == nullptr)
        return nullptr;
    for (Py_ssize_t k = 0; k < view.length; ++k) {
        PyObject *element = &kind == &dead_band::double_element
            ? PyFloat_FromDouble(dead_band::view_double_at(view, k))
            : PyLong_FromLongLong(dead_band::view_int64_at(view, k));
        if (element == nullptr) {
            Py_DECREF(elements);
            return nullptr;
        }
        PyList_SET_ITEM(elements, k, element);
    }
    return elements;
}

// Parses (obj, kind) with `format` and views obj as elements of that kind;
// 0, or -1 with the exception set and nothing held.
int view_from_arguments(PyObject *args, const char *format, column_view &view, const element_descriptor *&kind)
{
    PyObject *source;
    const char *kind_name;
    if (!PyArg_ParseTuple(args, format, &source, &kind_name))
        return -1;
    kind = kind_from_name(kind_name);
    if (kind == nullptr)
        return -1;
    return dead_band::acquire_column_view(source, *kind, view);
}

// view(obj, kind) -> (length, stride, [elements read through the view])
PyObject *testing_view(PyObject *, PyObject *args)
{
    column_view view;
    const element_descriptor *kind;
    if (view_from_arguments(args, "Os:view", view, kind) < 0)
        return nullptr;
    Py_ssize_t length = view.length;
    Py_ssize_t stride = view.stride;
    PyObject *elements = read_elements(view, *kind);
    dead_band::release_column_view(view);
    if (elements == nullptr)
        return nullptr;
    return Py_BuildValue("nnN", length, stride, elements);
}

// view_data_address(obj, kind) -> the address of element 0 (0 for None)
PyObject *testing_view_data_address(PyObject *, PyObject *args)
{
    column_view view;
    const element_descriptor *kind;
    if (view_from_arguments(args, "Os:view_data_address", view, kind) < 0)
        return nullptr;
    PyObject *address = PyLong_FromVoidPtr(const_cast<char *>(view.data));
    dead_band::release_column_view(view);
    return address;
}

// check_format(fmt, kind) -> None if accepted, else the refusal message
PyObject *testing_check_format(PyObject *, PyObject *args)
{
    const char *format;
    Py_ssize_t format_size;
    const char *kind_name;
    if (!PyArg_ParseTuple(args, "s#s:check_format", &format, &format_size, &kind_name))
        return nullptr;
    const element_descriptor *kind = kind_from_name(kind_name);
    if (kind == nullptr)
        return nullptr;
    dead_band::format_verdict verdict =
        dead_band::check_format(std::string_view(format, static_cast<size_t>(format_size)), *kind);
    if (verdict.ok)
        Py_RETURN_NONE;
    return PyUnicode_FromString(verdict.message);
}

// Whether the pending exception is `expected` itself, raised as a
// RuntimeError; the pending exception is cleared.
bool take_pending_runtime_error(PyObject *expected)
{
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *raised = PyErr_GetRaisedException();
    bool same = raised == expected && Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject *>(PyExc_RuntimeError));
    Py_XDECREF(raised);
    return same;
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    bool same = type == PyExc_RuntimeError && value == expected;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return same;
#endif
}

// release_keeps_exception(obj, kind) -> whether an exception set before the
// release is, identically, still pending after it
PyObject *testing_release_keeps_exception(PyObject *, PyObject *args)
{
    column_view view;
    const element_descriptor *kind;
    if (view_from_arguments(args, "Os:release_keeps_exception", view, kind) < 0)
        return nullptr;
    PyObject *pending = PyObject_CallFunction(PyExc_RuntimeError, "s", "pending");
    if (pending == nullptr)
        return nullptr;
    PyErr_SetObject(PyExc_RuntimeError, pending);
    dead_band::release_column_view(view);

    bool kept = take_pending_runtime_error(pending);
    Py_DECREF(pending);
    return PyBool_FromLong(kept);
}

// acquire_and_release(obj, kind, releases) -> (references before, after):
// acquire a view, release it `releases` times and count the references to
// the source while the view is still in scope; the view's destructor runs
// after that
PyObject *testing_acquire_and_release(PyObject *, PyObject *args)
{
    PyObject *source;
    const char *kind_name;
    int releases;
    if (!PyArg_ParseTuple(args, "Osi:acquire_and_release", &source, &kind_name, &releases))
        return nullptr;
    const element_descriptor *kind = kind_from_name(kind_name);
    if (kind == nullptr)
        return nullptr;
    Py_ssize_t before = Py_REFCNT(source);
    column_view view;
    if (dead_band::acquire_column_view(source, *kind, view) < 0)
        return nullptr;
    for (int i = 0; i < releases; ++i)
        dead_band::release_column_view(view);
    return Py_BuildValue("nn", before, Py_REFCNT(source));
}

// version_warning(major, minor, runtime_text) -> None when the runtime text
// matches the compile-time version, else the warning's message
PyObject *testing_version_warning(PyObject *, PyObject *args)
{
    int major, minor;
    const char *runtime;
    if (!PyArg_ParseTuple(args, "iis:version_warning", &major, &minor, &runtime))
        return nullptr;
    char message[dead_band::version_message_size];
    if (dead_band::check_runtime_version(major, minor, runtime, message))
        Py_RETURN_NONE;
    return PyUnicode_FromString(message);
}

// Callees that fail without setting an exception, which Python code cannot
// be: a builtin taking no argument, one taking one, and (NullCall) an object
// whose call slot does the same.
PyObject *testing_null_without_error(PyObject *, PyObject *)
{
    return nullptr;
}

PyObject *null_call(PyObject *, PyObject *, PyObject *)
{
    return nullptr;
}

PyType_Slot null_call_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(null_call)},
    {0, nullptr},
};

PyType_Spec null_call_spec = {
    "_dead_band_testing.NullCall", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, null_call_slots,
};

// --- Rewriting memory while a native call runs without the lock ----------

// A write into a buffer, made by a thread of its own as soon as it can take
// the interpreter lock: with the switch interval long, that is when the
// main thread releases the lock, inside the next native call that does.
struct lock_release_rewrite {
    Py_buffer target{};
    std::string bytes;
    Py_ssize_t offset = 0;
    std::thread writer;
    bool armed = false;
};

lock_release_rewrite pending_rewrite;

PyObject *testing_rewrite_when_released(PyObject *, PyObject *args)
{
    PyObject *target;
    Py_ssize_t offset;
    const char *bytes;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Ony#:rewrite_when_released", &target, &offset, &bytes, &size))
        return nullptr;
    if (pending_rewrite.armed) {
        PyErr_SetString(PyExc_RuntimeError, "a rewrite is armed already");
        return nullptr;
    }
    if (PyObject_GetBuffer(target, &pending_rewrite.target, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0)
        return nullptr;
    if (offset < 0 || offset > pending_rewrite.target.len || size > pending_rewrite.target.len - offset) {
        PyBuffer_Release(&pending_rewrite.target);
        PyErr_SetString(PyExc_ValueError, "the bytes would lie outside the target");
        return nullptr;
    }
    pending_rewrite.bytes.assign(bytes, static_cast<std::size_t>(size));
    pending_rewrite.offset = offset;
    pending_rewrite.armed = true;
    pending_rewrite.writer = std::thread([] {
        const PyGILState_STATE lock = PyGILState_Ensure();
        std::memcpy(static_cast<char *>(pending_rewrite.target.buf) + pending_rewrite.offset,
                    pending_rewrite.bytes.data(), pending_rewrite.bytes.size());
        PyGILState_Release(lock);
    });
    Py_RETURN_NONE;
}

PyObject *testing_join_rewrite(PyObject *, PyObject *)
{
    if (!pending_rewrite.armed) {
        PyErr_SetString(PyExc_RuntimeError, "no rewrite is armed");
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS pending_rewrite.writer.join();
    Py_END_ALLOW_THREADS PyBuffer_Release(&pending_rewrite.target);
    pending_rewrite.armed = false;
    Py_RETURN_NONE;
}

// --- A signal pending when a native call starts ------------------------------

// callable(*args) called with `signum` raised just before: its handler has
// only been flagged, and runs when the call looks for it.  A signal still
// pending when the call returns is handled here and its exception dropped,
// so that a call that never looked returns normally.
PyObject *testing_call_with_pending_signal(PyObject *, PyObject *args)
{
    if (PyTuple_GET_SIZE(args) < 2) {
        PyErr_SetString(PyExc_TypeError, "call_with_pending_signal(signum, callable, *args)");
        return nullptr;
    }
    const long signum = PyLong_AsLong(PyTuple_GET_ITEM(args, 0));
    if (signum == -1 && PyErr_Occurred())
        return nullptr;
    PyObject *call_args = PyTuple_GetSlice(args, 2, PyTuple_GET_SIZE(args));
    if (call_args == nullptr)
        return nullptr;
    if (std::raise(static_cast<int>(signum)) != 0) {
        Py_DECREF(call_args);
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    PyObject *result = PyObject_Call(PyTuple_GET_ITEM(args, 1), call_args, nullptr);
    Py_DECREF(call_args);
    if (result != nullptr && PyErr_CheckSignals() < 0)
        PyErr_Clear();
    return result;
}

PyMethodDef testing_methods[] = {
    {"null_without_error", testing_null_without_error, METH_NOARGS, "Fail without an exception; takes no argument."},
    {"null_without_error_of_one", testing_null_without_error, METH_O, "Fail without an exception; takes one argument."},
    {"version_warning", testing_version_warning, METH_VARARGS, "The import-time version check."},
    {"view", testing_view, METH_VARARGS, "Acquire a column view; return (length, stride, elements)."},
    {"view_data_address", testing_view_data_address, METH_VARARGS, "Address of a view's element 0."},
    {"check_format", testing_check_format, METH_VARARGS, "None if the format passes, else the message."},
    {"release_keeps_exception", testing_release_keeps_exception, METH_VARARGS,
     "Whether a pending exception survives a view's release."},
    {"acquire_and_release", testing_acquire_and_release, METH_VARARGS,
     "Acquire a view, release it the given number of times; return reference counts."},
    {"rewrite_when_released", testing_rewrite_when_released, METH_VARARGS,
     "Write bytes at an offset of a writable buffer once the interpreter lock is released."},
    {"join_rewrite", testing_join_rewrite, METH_NOARGS, "Wait for the armed rewrite to be done."},
    {"call_with_pending_signal", testing_call_with_pending_signal, METH_VARARGS,
     "Call callable(*args) with a signal raised just before; drop its late exception."},
    {nullptr, nullptr, 0, nullptr},
};

int testing_exec(PyObject *module)
{
    PyObject *exporter_type = PyType_FromModuleAndSpec(module, &exporter_spec, nullptr);
    if (exporter_type == nullptr)
        return -1;
    int added = PyModule_AddObjectRef(module, "Exporter", exporter_type);
    Py_DECREF(exporter_type);
    if (added < 0)
        return -1;
    PyObject *null_call_type = PyType_FromModuleAndSpec(module, &null_call_spec, nullptr);
    if (null_call_type == nullptr)
        return -1;
    added = PyModule_AddObjectRef(module, "NullCall", null_call_type);
    Py_DECREF(null_call_type);
    return added;
}

PyModuleDef_Slot testing_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(testing_exec)},
    {0, nullptr},
};

PyModuleDef testing_module = {
    PyModuleDef_HEAD_INIT,
    "_dead_band_testing",
    "Test-only support for dead_band's column views.",
    0,
    testing_methods,
    testing_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__dead_band_testing(void)
{
    return PyModuleDef_Init(&testing_module);
}
