// Looking an interned name up in a dict, by the hash it was made with.
//
// 3.11 hands the hash over itself, through the private
// _PyDict_GetItem_KnownHash.  From 3.12 on the public PyDict_GetItemWithError
// does the same here: the name is an exact str whose hash was computed when
// it was made, so the lookup reads that hash from the object, computes none,
// and finds, misses and fails exactly as the private call does.
#ifndef DEAD_BAND_NAME_LOOKUP_H
#define DEAD_BAND_NAME_LOOKUP_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "dead_band/module_state.h"

namespace dead_band {

// The borrowed value stored under `name` in the dict `dict`; null and no
// exception when there is none, null with the exception when the lookup
// fails.
inline PyObject *look_up_name(PyObject *dict, const interned_name &name) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return PyDict_GetItemWithError(dict, name.text);
#else
    return _PyDict_GetItem_KnownHash(dict, name.text, name.hash);
#endif
}

}  // namespace dead_band

#endif
