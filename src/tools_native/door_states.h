// DoorStates: the swinging doors of many interleaved series, kept natively
// from chunk to chunk.
#ifndef DEAD_BAND_TOOLS_NATIVE_DOOR_STATES_H
#define DEAD_BAND_TOOLS_NATIVE_DOOR_STATES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tools_native {

// The type, made into a heap type by the module's exec step.
extern PyType_Spec door_states_spec;

}  // namespace tools_native

#endif
