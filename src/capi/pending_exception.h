// Setting the pending exception aside for a scope.
//
// Release hooks, finalizers and allocations may set or clear an exception;
// one already pending (a failure being reported) must survive them.  The
// guard takes it out of the thread state when made and puts it back when it
// ends, unless `drop` let an exception raised meanwhile take its place.
//
// From 3.12 on the thread state holds one normalised exception object, and
// PyErr_Fetch and PyErr_Restore only split and join it again: the guard
// keeps that object itself.  3.11 keeps the type, value and traceback.
#ifndef DEAD_BAND_CAPI_PENDING_EXCEPTION_H
#define DEAD_BAND_CAPI_PENDING_EXCEPTION_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dead_band {

#if PY_VERSION_HEX >= 0x030C0000

class pending_exception_aside {
public:
    pending_exception_aside() noexcept : exception_(PyErr_GetRaisedException()) {}
    pending_exception_aside(const pending_exception_aside &) = delete;
    pending_exception_aside &operator=(const pending_exception_aside &) = delete;

    ~pending_exception_aside()
    {
        if (kept_)
            PyErr_SetRaisedException(exception_);
    }

    // Release the saved exception now; whatever is pending stays pending.
    void drop() noexcept
    {
        kept_ = false;
        Py_XDECREF(exception_);
    }

private:
    PyObject *exception_;
    bool kept_ = true;
};

#else

class pending_exception_aside {
public:
    pending_exception_aside() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    pending_exception_aside(const pending_exception_aside &) = delete;
    pending_exception_aside &operator=(const pending_exception_aside &) = delete;

    ~pending_exception_aside()
    {
        if (kept_)
            PyErr_Restore(type_, value_, traceback_);
    }

    // Release the saved exception now; whatever is pending stays pending.
    void drop() noexcept
    {
        kept_ = false;
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }

private:
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *traceback_ = nullptr;
    bool kept_ = true;
};

#endif

}  // namespace dead_band

#endif
