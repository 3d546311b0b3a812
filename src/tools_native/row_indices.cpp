#include "tools_native/row_indices.h"

#include <cstdint>
#include <cstring>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include "capi/owned_ref.h"

namespace tools_native {

using dead_band::ref;

namespace {

// Blocks from this size on ask for transparent huge pages: one fault maps
// 2 MiB instead of 4 KiB, so that filling 10^7 positions takes some 40
// faults instead of some 20,000.
constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t huge_block_threshold = std::size_t{4} << 20;

// Room for `bytes` at `data`, `offset` bytes into `block`; false when no
// memory is left.
bool allocate_positions(std::size_t bytes, void *&block, std::size_t &offset) noexcept
{
    if (bytes < huge_block_threshold) {
        block = PyMem_RawMalloc(bytes);
        offset = 0;
        return block != nullptr;
    }
    block = PyMem_RawMalloc(bytes + huge_page);
    if (block == nullptr)
        return false;
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    offset = static_cast<std::size_t>((huge_page - address % huge_page) % huge_page);
#if defined(MADV_HUGEPAGE)
    // Only advice: where the kernel has no huge pages, small pages serve.
    (void)madvise(static_cast<char *>(block) + offset, bytes, MADV_HUGEPAGE);
#endif
    return true;
}

}  // namespace

PyObject *new_row_indices(PyTypeObject *type, Py_ssize_t capacity) noexcept
{
    if (capacity
        > (PY_SSIZE_T_MAX - static_cast<Py_ssize_t>(huge_page)) / static_cast<Py_ssize_t>(sizeof(std::int64_t)))
        return PyErr_NoMemory();
    ref object = ref::steal(type->tp_alloc(type, 0));
    if (!object)
        return nullptr;
    row_indices *indices = as_row_indices(object.get());
    // At least one element, so that an empty result still has an address.
    Py_ssize_t slots = capacity > 0 ? capacity : 1;
    if (!allocate_positions(static_cast<std::size_t>(slots) * sizeof(std::int64_t), indices->block, indices->offset))
        return PyErr_NoMemory();
    indices->data = reinterpret_cast<std::int64_t *>(static_cast<char *>(indices->block) + indices->offset);
    indices->length = 0;
    indices->capacity = slots;
    indices->shape = 0;
    indices->stride = sizeof(std::int64_t);
    return object.release();
}

void finish_row_indices(row_indices *indices, Py_ssize_t length) noexcept
{
    indices->length = length;
    indices->shape = length;
    Py_ssize_t slots = length > 0 ? length : 1;
    if (slots == indices->capacity)
        return;
    const std::size_t bytes = static_cast<std::size_t>(slots) * sizeof(std::int64_t);
    // Few positions kept: copied into a block of their own, and the large
    // block freed whole.  The C allocator then keeps blocks of its size
    // (up to 32 MiB) for the next request, and the next walk writes to
    // memory already mapped, without a fault; a block shrunk in place
    // is not reused so.
    if (slots <= indices->capacity / 4) {
        void *own = PyMem_RawMalloc(bytes);
        if (own != nullptr) {
            std::memcpy(own, indices->data, bytes);
            PyMem_RawFree(indices->block);
            indices->block = own;
            indices->offset = 0;
            indices->data = static_cast<std::int64_t *>(own);
            indices->capacity = slots;
            return;
        }
    }
    // A shrinking realloc keeps the block in place; should it move, the
    // positions move with it, `offset` bytes in; should it fail, the larger
    // block simply stays.
    void *shrunk = PyMem_RawRealloc(indices->block, indices->offset + bytes);
    if (shrunk != nullptr) {
        indices->block = shrunk;
        indices->data = reinterpret_cast<std::int64_t *>(static_cast<char *>(shrunk) + indices->offset);
        indices->capacity = slots;
    }
}

namespace {

void row_indices_dealloc(PyObject *self) noexcept
{
    PyTypeObject *type = Py_TYPE(self);
    PyMem_RawFree(as_row_indices(self)->block);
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

}  // namespace

PyType_Spec row_indices_spec = {
    "dead_band_tools._native.RowIndices",
    sizeof(row_indices),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    row_indices_slots,
};

}  // namespace tools_native
