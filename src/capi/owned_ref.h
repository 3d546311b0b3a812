// A move-only owned reference to an interpreter object.
//
// Ownership is always explicit: `ref::steal` adopts a new reference that the
// caller already owns, `ref::borrow` takes a new one.  There is no implicit
// conversion to `PyObject *`; `get()` lends the pointer and `release()` hands
// the reference on.  Assignment stores the new value before it releases the
// old one, so a finalizer run by the release never sees a dangling slot.
#ifndef DEAD_BAND_OWNED_REF_H
#define DEAD_BAND_OWNED_REF_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dead_band {

class ref {
public:
    constexpr ref() noexcept = default;
    ref(const ref &) = delete;
    ref &operator=(const ref &) = delete;

    ref(ref &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }

    ref &operator=(ref &&other) noexcept
    {
        PyObject *old = object_;
        object_ = other.object_;
        other.object_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }

    ~ref() { Py_XDECREF(object_); }

    // Adopt a reference the caller owns (may be null).
    [[nodiscard]] static ref steal(PyObject *object) noexcept { return ref(object); }

    // Take a new reference to an object the caller only borrows (may be null).
    [[nodiscard]] static ref borrow(PyObject *object) noexcept
    {
        Py_XINCREF(object);
        return ref(object);
    }

    [[nodiscard]] PyObject *get() const noexcept { return object_; }

    // Hand the reference on; the ref is empty afterwards.
    [[nodiscard]] PyObject *release() noexcept
    {
        PyObject *object = object_;
        object_ = nullptr;
        return object;
    }

    // Drop the reference now; the slot is empty before the release runs.
    void reset() noexcept
    {
        PyObject *old = object_;
        object_ = nullptr;
        Py_XDECREF(old);
    }

    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit ref(PyObject *object) noexcept : object_(object) {}

    PyObject *object_ = nullptr;
};

}  // namespace dead_band

#endif
