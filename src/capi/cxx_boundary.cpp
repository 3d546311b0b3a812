/*
 * Rethrows the exception being handled to learn its type, then sets the matching Python exception.
 */
#include "capi/cxx_boundary.h"

#include <exception>
#include <new>
#include <stdexcept>

namespace dead_band {

void raise_cxx_exception() noexcept
{
    try {
        throw;
    }
    catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    }
    catch (const std::length_error &error) {
        // Both this type and std::bad_alloc derive from std::exception, so their handlers must
        // come before the general one.
        PyErr_Format(PyExc_OverflowError, "a size too large for native memory (%s)", error.what());
    }
    catch (const std::exception &error) {
        PyErr_Format(PyExc_RuntimeError, "native code failed: %s", error.what());
    }
    catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "native code failed with an exception of no known type");
    }
}

}  // namespace dead_band
