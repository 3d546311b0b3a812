#include "dead_band/traceback_entries.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

// The frame's line field is not public API in 3.11; the interpreter's own
// frame layout is the only way to set it.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define Py_BUILD_CORE 1
#include "internal/pycore_frame.h"
#undef Py_BUILD_CORE
#define DEAD_BAND_SET_FRAME_LINE(frame, line) ((frame)->f_lineno = (line))
#else
#define DEAD_BAND_SET_FRAME_LINE(frame, line) ((void)(frame), (void)(line))
#endif

#include "capi/pending_exception.h"
#include "dead_band/module_state.h"

namespace dead_band {

namespace {

// One code object per site, made at the site's first failure; never
// released, so it lives as long as the process.
PyObject *site_codes[traceback_site_count] = {};

// A new code object, made with no exception pending.  On failure its
// exception replaces the one that was pending.
PyObject *new_entry_code(const site_location &location) noexcept
{
    pending_exception_aside pending;
    PyObject *code =
        reinterpret_cast<PyObject *>(PyCode_NewEmpty(traceback_file_name, location.function_name, location.line));
    if (code == nullptr)
        pending.drop();
    return code;
}

// A new reference to the code object of `site`, kept from now on.
PyObject *entry_code(traceback_site site) noexcept
{
    PyObject *&slot = site_codes[static_cast<std::size_t>(site)];
    if (slot != nullptr)
        return Py_NewRef(slot);
    PyObject *code = new_entry_code(site_locations[static_cast<std::size_t>(site)]);
    if (code == nullptr)
        return nullptr;
    // Making the code object may have run a finalizer that failed in turn
    // at the same site and kept its own: that one stays.
    if (slot == nullptr)
        slot = Py_NewRef(code);
    return code;
}

}  // namespace

void add_traceback_entry(traceback_site site) noexcept
{
    PyObject *code = entry_code(site);
    if (code == nullptr)
        return;
    PyFrameObject *frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), module_namespace, nullptr);
    Py_DECREF(code);
    if (frame == nullptr)
        return;
    DEAD_BAND_SET_FRAME_LINE(frame, site_locations[static_cast<std::size_t>(site)].line);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace dead_band
