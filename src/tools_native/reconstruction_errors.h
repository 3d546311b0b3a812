// ReconstructionErrors: the hold and linear errors of one selection of
// interleaved series, measured natively as the chunks stream by.
#ifndef DEAD_BAND_TOOLS_NATIVE_RECONSTRUCTION_ERRORS_H
#define DEAD_BAND_TOOLS_NATIVE_RECONSTRUCTION_ERRORS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tools_native {

// The type's spec, made into a heap type by the module's exec step.
extern PyType_Spec reconstruction_errors_spec;

}  // namespace tools_native

#endif
