// The interpreter lock released for a scope, and taken back for a moment now
// and then to run the handlers of pending signals.
//
// Long walks run without the lock; a signal that lands meanwhile (Ctrl-C)
// has only set a flag, and its handler runs once some thread holding the
// lock looks.  `check_signals` takes the lock back, runs the handlers and
// releases it again: -1 when one raised, the exception then pending for the
// moment the scope ends and the lock is held for good.
#ifndef DEAD_BAND_CAPI_RELEASED_LOCK_H
#define DEAD_BAND_CAPI_RELEASED_LOCK_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dead_band {

class released_lock {
public:
    released_lock() noexcept : saved_(PyEval_SaveThread()) {}
    released_lock(const released_lock &) = delete;
    released_lock &operator=(const released_lock &) = delete;
    ~released_lock() { PyEval_RestoreThread(saved_); }

    int check_signals() noexcept
    {
        PyEval_RestoreThread(saved_);
        const int status = PyErr_CheckSignals();
        saved_ = PyEval_SaveThread();
        return status;
    }

private:
    PyThreadState *saved_;
};

}  // namespace dead_band

#endif
