// TagCoder: codes for the tags of many interleaved series, kept natively
// from chunk to chunk.
#ifndef DEAD_BAND_TOOLS_NATIVE_TAG_CODER_H
#define DEAD_BAND_TOOLS_NATIVE_TAG_CODER_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tools_native {

// The type's spec, made into a heap type by the module's exec step.
extern PyType_Spec tag_coder_spec;

}  // namespace tools_native

#endif
