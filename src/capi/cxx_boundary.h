// The boundary between C++ and the interpreter: no C++ exception crosses it.
//
// Every function the interpreter calls into (a module function, a method, a
// type's tp_new) is entered through `guarded<Entry>::call`, which runs the
// entry and turns any C++ exception that leaves it into a Python one: a
// std::bad_alloc into MemoryError, a std::length_error (a size past what a
// container holds) into OverflowError, any other into RuntimeError.  The
// entry itself must not be noexcept, or such an exception would end the
// process before it reached the guard.
#ifndef DEAD_BAND_CAPI_CXX_BOUNDARY_H
#define DEAD_BAND_CAPI_CXX_BOUNDARY_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>

namespace dead_band {

// Raise the Python exception that stands for the C++ exception being
// handled; called from a catch block only.
void raise_cxx_exception() noexcept;

// What an entry returns on failure: null for an object, -1 for a status or
// a size.
template <class Result>
constexpr Result entry_failure() noexcept
{
    if constexpr (std::is_pointer_v<Result>)
        return nullptr;
    else
        return -1;
}

template <auto Entry>
struct guarded;

template <class Result, class... Arguments, Result (*Entry)(Arguments...)>
struct guarded<Entry> {
    static Result call(Arguments... arguments) noexcept
    {
        try {
            return Entry(arguments...);
        }
        catch (...) {
            raise_cxx_exception();
            return entry_failure<Result>();
        }
    }
};

// The guarded entry as the untyped function pointer of a method table.
template <auto Entry>
PyCFunction guarded_method() noexcept
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded<Entry>::call));
}

// The guarded entry as the pointer of a type slot.
template <auto Entry>
void *guarded_slot() noexcept
{
    return reinterpret_cast<void *>(&guarded<Entry>::call);
}

}  // namespace dead_band

#endif
