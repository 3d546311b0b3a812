// Setting the pending exception aside for a scope.
//
// Release hooks, finalizers and allocations may set or clear an exception;
// one already pending (a failure being reported) must survive them.  The
// guard takes it out of the thread state when made and puts it back when it
// ends, unless `drop` let an exception raised meanwhile take its place.
#ifndef DEAD_BAND_CAPI_PENDING_EXCEPTION_H
#define DEAD_BAND_CAPI_PENDING_EXCEPTION_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dead_band {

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

}  // namespace dead_band

#endif
