/*
 * Runs the import of the module in two steps and holds the process-wide objects the rest of the
 * code reads. The create step admits one interpreter and either hands back the module already
 * initialised or builds a new one from the import spec. The exec step then fills that module:
 * constants first, since later steps use the interned names as keys, then the pandas and numpy
 * imports, and the callable entry point after them. The two steps share the initialised module
 * pointer, which is set before filling starts and cleared if filling fails. Constants made by a
 * failed import are kept and reused by the next attempt.
 */
#include "dead_band/module_state.h"

#include <cstdint>

#include "capi/cxx_boundary.h"
#include "capi/owned_ref.h"
#include "core/version_check.h"
#include "dead_band/argument_binding.h"
#include "dead_band/dead_band.h"
#include "dead_band/native_timestamps.h"
#include "dead_band/traceback_entries.h"

namespace dead_band {

// Each slot is filled at most once and then keeps its reference, so objects handed out earlier
// stay valid when a failed import is tried again.
module_constant_table module_constants;
// An owned reference, replaced when a later import attempt fills another module.
PyObject *module_namespace = nullptr;

namespace {

// -1 means that no interpreter has been admitted yet. A failed import does not reset it, so the
// first interpreter stays the owner.
std::int64_t owning_interpreter_id = -1;
// Owned; null until the exec step starts filling a module, and null again if that fails.
PyObject *initialised_module = nullptr;
PyObject *builtins_module = nullptr;

// The function object made from this definition keeps a pointer to it, so it needs static storage.
PyMethodDef entry_point_definition = {
    "compress_dataframe_cython",
    guarded_method<bind_compress_arguments>(),
    METH_VARARGS | METH_KEYWORDS,
    nullptr,
};

/* ---- create step ---- */

// Admit the module into the first interpreter that creates it, only.
int check_interpreter() noexcept
{
    // For example, if the first import runs in interpreter 0, 0 is recorded; a later import from
    // interpreter 0 passes, while one from interpreter 1 gets the ImportError.
    std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (owning_interpreter_id == -1) {
        owning_interpreter_id = current;
        // A failed ID query leaves the owner at -1, so the next attempt starts afresh.
        if (current == -1)
            return -1;
        return 0;
    }
    if (current != owning_interpreter_id) {
        PyErr_SetString(
            PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return -1;
    }
    return 0;
}

// Copy the spec's attribute into the module's dictionary; an absent
// attribute is skipped, and so is None where `copy_none` is false.
int copy_spec_attribute(PyObject *spec, PyObject *dict, const char *attribute, const char *key, bool copy_none) noexcept
{
    ref value = ref::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        // Only a missing attribute is tolerated; another error from the lookup stays set and fails
        // the create step.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    // A spec has None as its search locations when the module is not a package, and the mere
    // presence of `__path__` would mark it as one.
    if (value.get() == Py_None && !copy_none)
        return 0;
    return PyDict_SetItemString(dict, key, value.get());
}

// Returns a new reference in both cases. When the existing module is returned, the exec step runs
// on it again and recognises it by identity.
PyObject *create_module(PyObject *spec, PyModuleDef *) noexcept
{
    if (check_interpreter() < 0)
        return nullptr;
    if (initialised_module != nullptr)
        return Py_NewRef(initialised_module);

    ref name = ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    ref module = ref::steal(PyModule_NewObject(name.get()));
    name.reset();
    if (!module)
        return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());
    if (dict == nullptr || copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0
        || copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0
        || copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0
        || copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0)
        return nullptr;
    return module.release();
}

/* ---- exec step ---- */

int warn_on_version_mismatch() noexcept
{
    // The compiled-for version comes from the header macros, the running one from the interpreter.
    // A mismatch is only a RuntimeWarning, the category a null argument selects, but it fails the
    // import when warnings are turned into errors.
    char message[version_message_size];
    if (check_runtime_version(PY_MAJOR_VERSION, PY_MINOR_VERSION, Py_GetVersion(), message))
        return 0;
    return PyErr_WarnEx(nullptr, message, 1);
}

// Text and hash are published together, after both have succeeded, so a non-null text implies a
// usable hash and the early return can rely on it.
int intern_name(interned_name &name, const char *text) noexcept
{
    if (name.text != nullptr)
        return 0;
    PyObject *interned = PyUnicode_InternFromString(text);
    if (interned == nullptr)
        return -1;
    Py_hash_t hash = PyObject_Hash(interned);
    if (hash == -1) {
        Py_DECREF(interned);
        return -1;
    }
    name.text = interned;
    name.hash = hash;
    return 0;
}

// Keep `made` in `slot` for the life of the process.
int make_constant(PyObject *&slot, ref made) noexcept
{
    if (!made)
        return -1;
    slot = made.release();
    return 0;
}

int make_long_constant(PyObject *&slot, long value) noexcept
{
    return slot != nullptr ? 0 : make_constant(slot, ref::steal(PyLong_FromLong(value)));
}

int create_names() noexcept
{
    module_constant_table &c = module_constants;
    // The rows hold references to the table's members, so the loop writes straight into
    // module_constants. A failure midway leaves the earlier names in place, and a retry skips
    // them.
    const struct {
        interned_name &name;
        const char *text;
    } names[] = {
        {c.Timestamp, "Timestamp"},
        {c.Value, "Value"},
        {c.Quality, "Quality"},
        {c.to_numpy, "to_numpy"},
        {c.apply, "apply"},
        {c.timestamp, "timestamp"},
        {c.pandas, "pandas"},
        {c.pd, "pd"},
        {c.numpy, "numpy"},
        {c.np, "np"},
        {c.dead_band, "dead_band"},
        {c.compress_dataframe_cython, "compress_dataframe_cython"},
        {c.lambda_qualname, "compress_dataframe_cython.<locals>.<lambda>"},
        {c.test, "__test__"},
        {c.df, "df"},
        {c.last_valid_value, "last_valid_value"},
        {c.last_valid_timestamp, "last_valid_timestamp"},
        {c.last_valid_quality, "last_valid_quality"},
        {c.min_time, "min_time"},
        {c.max_time, "max_time"},
    };
    for (const auto &entry : names) {
        if (intern_name(entry.name, entry.text) < 0)
            return -1;
    }
    return 0;
}

int create_numbers() noexcept
{
    module_constant_table &c = module_constants;
    if (make_long_constant(c.int_0, 0) < 0 || make_long_constant(c.int_1000, 1000) < 0
        || make_long_constant(c.int_3600, 3600) < 0 || make_long_constant(c.int_minus_1, -1) < 0
        || make_long_constant(c.int_minus_99999999, -99999999) < 0)
        return -1;
    // Tested separately because the helper above makes only Python ints.
    if (c.float_1e_6 == nullptr)
        return make_constant(c.float_1e_6, ref::steal(PyFloat_FromDouble(1e-6)));
    return 0;
}

int create_empty_tuple() noexcept
{
    PyObject *&slot = module_constants.empty_tuple;
    return slot != nullptr ? 0 : make_constant(slot, ref::steal(PyTuple_New(0)));
}

// Replace a recorded reference, releasing the one recorded before.
void record(PyObject *&slot, PyObject *object) noexcept
{
    // The old object is released last: its destruction may run other code, which must find the
    // slot already holding the new one.
    PyObject *old = slot;
    slot = Py_NewRef(object);
    Py_XDECREF(old);
}

// Store `value` in the namespace under `key`.
int store_in_namespace(const interned_name &key, ref value) noexcept
{
    if (!value)
        return -1;
    return PyDict_SetItem(module_namespace, key.text, value.get());
}

// The top-level module of `name`, imported by the import machinery itself.
ref import_top_level(const interned_name &name) noexcept
{
    ref locals = ref::steal(PyDict_New());
    if (!locals)
        return ref();
    ref from_list = ref::steal(PyList_New(0));
    if (!from_list)
        return ref();
    return ref::steal(PyImport_ImportModuleLevelObject(name.text, module_namespace, locals.get(), from_list.get(), 0));
}

// An entry already under this name is left alone, even if it is another object. A null lookup
// result means either absent or failed, so the error indicator decides between them.
int register_in_sys_modules(PyObject *module) noexcept
{
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *present = PyDict_GetItemWithError(modules, module_constants.dead_band.text);
    if (present != nullptr)
        return 0;
    if (PyErr_Occurred())
        return -1;
    return PyDict_SetItem(modules, module_constants.dead_band.text, module);
}

// The converter's type is made ready before the function is published, so the function cannot be
// called ahead of it. The function is created with no self object, and its `__module__` is the
// interned module name.
int bind_entry_point() noexcept
{
    if (ready_timestamp_converter_type() < 0)
        return -1;
    return store_in_namespace(
        module_constants.compress_dataframe_cython,
        ref::steal(PyCMethod_New(&entry_point_definition, nullptr, module_constants.dead_band.text, nullptr)));
}

// The steps from recording the module on.
// Hand the modules just bound to the native "Timestamp" conversion, which
// looks up what it needs and never fails.
void record_native_conversion() noexcept
{
    // Both lookups give borrowed references, kept alive by the namespace. Any lookup error is
    // cleared, because the import must succeed without the native conversion too.
    PyObject *pandas = PyDict_GetItemWithError(module_namespace, module_constants.pd.text);
    PyObject *numpy = PyDict_GetItemWithError(module_namespace, module_constants.np.text);
    if (pandas != nullptr && numpy != nullptr)
        record_native_timestamps(pandas, numpy);
    PyErr_Clear();
}

// Returns step_succeeded, or the traceback site of the step that failed with the exception still
// set. The order matters: the namespace is recorded first because the imports use it as their
// globals and the stores write to it.
step_outcome fill_module(PyObject *module) noexcept
{
    PyObject *dict = PyModule_GetDict(module);
    if (dict == nullptr)
        return traceback_site::init_namespace;
    record(module_namespace, dict);
    PyObject *builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr)
        return traceback_site::init_namespace;
    record(builtins_module, builtins);
    if (PyObject_SetAttrString(module, "__builtins__", builtins_module) < 0)
        return traceback_site::init_namespace;
    if (create_names() < 0 || create_numbers() < 0)
        return traceback_site::init_namespace;
    if (register_in_sys_modules(module) < 0)
        return traceback_site::init_namespace;
    if (store_in_namespace(module_constants.pd, import_top_level(module_constants.pandas)) < 0)
        return traceback_site::init_namespace;
    if (store_in_namespace(module_constants.np, import_top_level(module_constants.numpy)) < 0)
        return traceback_site::init_numpy;
    // Needs both `pd` and `np` bound, so it follows the two imports.
    record_native_conversion();
    if (bind_entry_point() < 0)
        return traceback_site::init_entry_point;
    if (store_in_namespace(module_constants.test, ref::steal(PyDict_New())) < 0)
        return traceback_site::init_namespace;
    return step_succeeded;
}

// Running it again on the initialised module does nothing and succeeds; a different module is
// refused while one is held.
int exec_module(PyObject *module) noexcept
{
    if (initialised_module != nullptr) {
        if (initialised_module == module)
            return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'dead_band' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (warn_on_version_mismatch() < 0 || create_empty_tuple() < 0) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, sites::init);
        return -1;
    }
    // Set before filling, so that an import of this module triggered while pandas or numpy loads
    // gets this same module instead of starting a second initialisation.
    initialised_module = Py_NewRef(module);

    const step_outcome failed = fill_module(module);
    if (failed == step_succeeded)
        return 0;
    // The traceback entry needs the namespace as its globals, so it is skipped if none was ever
    // recorded.
    if (module_namespace != nullptr)
        add_traceback_entry(failed);
    // Dropping the reference lets a later import create and fill a new module.
    Py_CLEAR(initialised_module);
    return -1;
}

// From 3.12 on the interpreter is told as well that the module's state is
// the process's: it then refuses the module to any interpreter that checks
// its extensions (an isolated one) before the create step runs, while a
// legacy one still gets to the create step's own guard.  There is no
// Py_mod_gil slot (3.13): a module that says nothing keeps the interpreter
// lock, which every call of this one relies on.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_module)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// Empty because the entry point is stored in the namespace by the exec step, once what it depends
// on is ready.
PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

// The state size is 0, since multi-phase initialisation does not accept a negative one and the
// state lives in process-wide variables. For the same reason there are no traverse, clear or free
// hooks.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "dead_band", nullptr, 0, no_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace dead_band
