#include "module/traceback_entries.h"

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

#include <cstdlib>
#include <cstring>

#include "module/module_state.h"

namespace dead_band {

namespace {

// One code object per (line, function name); function names are literals
// that live as long as the process.
struct code_record {
    int line;
    const char *function_name;
    PyObject *code;
};

constexpr Py_ssize_t code_cache_step = 64;

// Sorted by line, then by function name; never shrinks, never freed.
struct code_cache {
    code_record *records = nullptr;
    Py_ssize_t count = 0;
    Py_ssize_t capacity = 0;
};

code_cache traceback_code_cache;

int compare_key(const code_record &record, int line, const char *function_name) noexcept
{
    if (record.line != line)
        return record.line < line ? -1 : 1;
    return std::strcmp(record.function_name, function_name);
}

// First position whose record is not less than (line, function_name).
Py_ssize_t lower_bound(int line, const char *function_name) noexcept
{
    Py_ssize_t low = 0;
    Py_ssize_t high = traceback_code_cache.count;
    while (low < high) {
        Py_ssize_t middle = low + (high - low) / 2;
        if (compare_key(traceback_code_cache.records[middle], line, function_name) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

bool make_room() noexcept
{
    code_cache &cache = traceback_code_cache;
    if (cache.count < cache.capacity)
        return true;
    Py_ssize_t capacity = cache.capacity + code_cache_step;
    void *grown = std::realloc(cache.records, static_cast<std::size_t>(capacity) * sizeof(code_record));
    if (grown == nullptr)
        return false;
    cache.records = static_cast<code_record *>(grown);
    cache.capacity = capacity;
    return true;
}

// Keep `code` for the pair at `position`; the cache takes its own reference.
// Without memory for the record nothing is cached and nothing is raised.
void insert_record(Py_ssize_t position, int line, const char *function_name, PyObject *code) noexcept
{
    if (!make_room())
        return;
    code_cache &cache = traceback_code_cache;
    std::memmove(cache.records + position + 1, cache.records + position,
                 static_cast<std::size_t>(cache.count - position) * sizeof(code_record));
    Py_INCREF(code);
    cache.records[position] = code_record{line, function_name, code};
    ++cache.count;
}

// A new code object, made with no exception pending.  On failure its
// exception replaces the one that was pending.
PyObject *new_entry_code(const char *function_name, int line) noexcept
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *code = reinterpret_cast<PyObject *>(PyCode_NewEmpty(traceback_file_name, function_name, line));
    if (code == nullptr) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return nullptr;
    }
    PyErr_Restore(type, value, traceback);
    return code;
}

// Whether the record at `position`, as lower_bound found it, holds the pair.
bool holds_pair(Py_ssize_t position, int line, const char *function_name) noexcept
{
    return position < traceback_code_cache.count
           && compare_key(traceback_code_cache.records[position], line, function_name) == 0;
}

// A new reference to the code object for the pair, cached from now on.
PyObject *entry_code(const char *function_name, int line) noexcept
{
    Py_ssize_t position = lower_bound(line, function_name);
    if (holds_pair(position, line, function_name)) {
        PyObject *code = traceback_code_cache.records[position].code;
        Py_INCREF(code);
        return code;
    }
    PyObject *code = new_entry_code(function_name, line);
    if (code == nullptr)
        return nullptr;
    // Making the code object may have run a finalizer that failed in turn
    // and cached an entry: look for the place again.
    position = lower_bound(line, function_name);
    if (!holds_pair(position, line, function_name))
        insert_record(position, line, function_name, code);
    return code;
}

}  // namespace

void add_traceback_entry(const char *function_name, int line) noexcept
{
    PyObject *code = entry_code(function_name, line);
    if (code == nullptr)
        return;
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code),
                                       module_namespace, nullptr);
    Py_DECREF(code);
    if (frame == nullptr)
        return;
    DEAD_BAND_SET_FRAME_LINE(frame, line);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace dead_band
