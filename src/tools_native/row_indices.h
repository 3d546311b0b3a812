// RowIndices: the positions of retained rows, an owned int64 buffer that
// numpy wraps without a copy.
#ifndef DEAD_BAND_TOOLS_NATIVE_ROW_INDICES_H
#define DEAD_BAND_TOOLS_NATIVE_ROW_INDICES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tools_native {

struct row_indices {
    PyObject_HEAD std::int64_t *data;
    // The allocated block, which `data` lies `offset` bytes into (a large
    // block is aligned up to a huge page).
    void *block;
    std::size_t offset;
    Py_ssize_t length;
    Py_ssize_t capacity;
    // What the exported buffer's `shape` and `strides` point at.
    Py_ssize_t shape;
    Py_ssize_t stride;
};

inline row_indices *as_row_indices(PyObject *object) noexcept
{
    return reinterpret_cast<row_indices *>(object);
}

// The type's spec, made into a heap type by the module's exec step.
extern PyType_Spec row_indices_spec;

// A new, empty RowIndices with room for `capacity` positions, or null with
// an exception set.  Raw memory: the loop fills it while the interpreter
// lock is released.
PyObject *new_row_indices(PyTypeObject *type, Py_ssize_t capacity) noexcept;

// Fix the length once the loop is done and give back the unused room.  Only
// called before the object is handed out, so no buffer is exported yet.
void finish_row_indices(row_indices *indices, Py_ssize_t length) noexcept;

}  // namespace tools_native

#endif
