// compress_dataframe_cython: prepares the three columns of the table, turns
// its "Timestamp" column into epoch milliseconds in place, runs the
// selection loop and returns the retained points.
#include "dead_band/dead_band.h"

#include "capi/column_view.h"
#include "capi/owned_ref.h"
#include "dead_band/module_state.h"
#include "dead_band/selection_loop.h"
#include "dead_band/traceback_entries.h"

namespace dead_band {

namespace {

/* ---- calls on outside objects ---- */

PyObject *check_call_result(PyObject *result) noexcept
{
    // Callers take nullptr to mean that an exception is set, so a callee that returned nullptr
    // without one is given a SystemError here.
    if (result == nullptr && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return result;
}

// A builtin taking no argument or one, entered without an argument tuple.
PyObject *enter_builtin(PyObject *function, PyObject *argument) noexcept
{
    PyCFunction entry = PyCFunction_GET_FUNCTION(function);
    PyObject *self = PyCFunction_GET_SELF(function);
    // Calling the C function directly bypasses the interpreter's own recursion guard, so the depth
    // is counted here. When the guard refuses, it has set the exception and there is nothing to
    // leave.
    if (Py_EnterRecursiveCall(" while calling a Python object"))
        return nullptr;
    PyObject *result = entry(self, argument);
    Py_LeaveRecursiveCall();
    return check_call_result(result);
}

// Call through the callee's call slot with the arguments packed.
PyObject *call_with_tuple(PyObject *callable, PyObject *arguments) noexcept
{
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call == nullptr)
        return PyObject_Call(callable, arguments, nullptr);
    if (Py_EnterRecursiveCall(" while calling a Python object"))
        return nullptr;
    PyObject *result = call(callable, arguments, nullptr);
    Py_LeaveRecursiveCall();
    return check_call_result(result);
}

PyObject *pack_arguments(PyObject *const *arguments, Py_ssize_t count) noexcept
{
    if (count == 0)
        return Py_NewRef(module_constants.empty_tuple);
    PyObject *packed = PyTuple_New(count);
    if (packed == nullptr)
        return nullptr;
    // PyTuple_SET_ITEM steals a reference, and the arguments are borrowed, so each gets a new one
    // for the tuple to own.
    for (Py_ssize_t index = 0; index < count; ++index)
        PyTuple_SET_ITEM(packed, index, Py_NewRef(arguments[index]));
    return packed;
}

PyObject *call_unbound(PyObject *callable, PyObject *const *arguments, Py_ssize_t count) noexcept
{
    if (PyCFunction_Check(callable)) {
        int flags = PyCFunction_GET_FLAGS(callable);
        // A METH_NOARGS function is still entered with two C arguments, the second null. Builtins
        // with other flags or another argument count go through the packed tuple, where the callee
        // checks the count itself.
        if (count == 0 && (flags & METH_NOARGS))
            return enter_builtin(callable, nullptr);
        if (count == 1 && (flags & METH_O))
            return enter_builtin(callable, arguments[0]);
    }
    ref packed = ref::steal(pack_arguments(arguments, count));
    if (!packed)
        return nullptr;
    return call_with_tuple(callable, packed.get());
}

// Call `callable` with no argument or with `argument`; a bound method's
// function is called with its instance in front.
PyObject *call_outside(PyObject *callable, PyObject *argument) noexcept
{
    Py_ssize_t count = argument != nullptr ? 1 : 0;
    if (PyMethod_Check(callable)) {
        // Without an argument the second element is nullptr, but the count passed is then 1, so
        // only the instance is read. With an argument the count passed is 2 and both elements are
        // used.
        PyObject *arguments[2] = {PyMethod_GET_SELF(callable), argument};
        return call_unbound(PyMethod_GET_FUNCTION(callable), arguments, count + 1);
    }
    PyObject *arguments[1] = {argument};
    return call_unbound(callable, arguments, count);
}

PyObject *call_method(PyObject *object, const interned_name &name, PyObject *argument) noexcept
{
    // The reference to the fetched method lasts until the call returns, which keeps alive the
    // function and instance that call_outside borrows from it.
    ref method = ref::steal(PyObject_GetAttr(object, name.text));
    if (!method)
        return nullptr;
    return call_outside(method.get(), argument);
}

// `table[key]`; an exact dict is asked directly and its missing key raises
// KeyError(key).
PyObject *get_item(PyObject *table, const interned_name &key) noexcept
{
    // Subclasses of dict and other tables, such as a DataFrame, may define their own item access,
    // so they take the general route.
    if (!PyDict_CheckExact(table))
        return PyObject_GetItem(table, key.text);
    PyObject *item = _PyDict_GetItem_KnownHash(table, key.text, key.hash);
    if (item != nullptr)
        return Py_NewRef(item);
    // nullptr without an exception means the key is absent; an exception raised during the look-up
    // is passed on as it is.
    if (!PyErr_Occurred())
        PyErr_SetObject(PyExc_KeyError, key.text);
    return nullptr;
}

/* ---- the timestamp converter ---- */

// The per-call callable handed to the "Timestamp" column's apply: it turns
// each element into int(element.timestamp() * 1000).
struct timestamp_converter {
    PyObject_HEAD vectorcallfunc vectorcall;
};

PyObject *convert_timestamp(PyObject *element) noexcept
{
    ref seconds = ref::steal(call_method(element, module_constants.timestamp, nullptr));
    if (!seconds)
        return nullptr;
    ref milliseconds = ref::steal(PyNumber_Multiply(seconds.get(), module_constants.int_1000));
    if (!milliseconds)
        return nullptr;
    // An exact int needs no conversion. Otherwise the rules of int() apply, and a float is cut
    // toward zero: 0.0625 seconds give 62.5 and then 62, and -0.0625 seconds give -62.
    if (PyLong_CheckExact(milliseconds.get()))
        return milliseconds.release();
    return PyNumber_Long(milliseconds.get());
}

PyObject *convert_or_report(PyObject *element) noexcept
{
    PyObject *converted = convert_timestamp(element);
    // Both ways into the converter end here, so a failed conversion gets its traceback entry
    // whichever was used; a rejected argument list gets none.
    if (converted == nullptr)
        add_traceback_entry(traceback_site::converter);
    return converted;
}

int reject_keywords() noexcept
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", "lambda");
    return -1;
}

int reject_argument_count(Py_ssize_t given) noexcept
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", "lambda", given);
    return -1;
}

PyObject *converter_call(PyObject *, PyObject *args, PyObject *kwds) noexcept
{
    if (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0) {
        reject_keywords();
        return nullptr;
    }
    if (PyTuple_GET_SIZE(args) != 1) {
        reject_argument_count(PyTuple_GET_SIZE(args));
        return nullptr;
    }
    return convert_or_report(PyTuple_GET_ITEM(args, 0));
}

PyObject *converter_vectorcall(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept
{
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        reject_keywords();
        return nullptr;
    }
    // nargsf may carry a flag bit beside the count, which PyVectorcall_NARGS masks off.
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (given != 1) {
        reject_argument_count(given);
        return nullptr;
    }
    return convert_or_report(args[0]);
}

void converter_dealloc(PyObject *self) noexcept
{
    // The object owns no references, so freeing the memory PyObject_New allocated is all there is
    // to do.
    PyObject_Free(self);
}

PyObject *converter_name_get(PyObject *, void *) noexcept
{
    return PyUnicode_FromString("lambda");
}

PyObject *converter_qualname_get(PyObject *, void *) noexcept
{
    return Py_NewRef(module_constants.lambda_qualname.text);
}

PyObject *converter_module_get(PyObject *, void *) noexcept
{
    return Py_NewRef(module_constants.dead_band.text);
}

PyObject *converter_globals_get(PyObject *, void *) noexcept
{
    return Py_NewRef(module_namespace);
}

// Gives the converter the naming attributes of a Python function; with no setters they are
// read-only.
PyGetSetDef converter_getset[] = {
    {"__name__", converter_name_get, nullptr, nullptr, nullptr},
    {"__qualname__", converter_qualname_get, nullptr, nullptr, nullptr},
    {"__module__", converter_module_get, nullptr, nullptr, nullptr},
    {"__globals__", converter_globals_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject timestamp_converter_type = [] {
    PyTypeObject type{};
    // The metatype is left null here and filled in by PyType_Ready, which must run before the
    // first converter is made.
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = "dead_band.timestamp_converter";
    type.tp_basicsize = sizeof(timestamp_converter);
    type.tp_dealloc = converter_dealloc;
    type.tp_vectorcall_offset = offsetof(timestamp_converter, vectorcall);
    type.tp_call = converter_call;
    // Without the vectorcall flag the offset above would be ignored and calls would go through
    // tp_call.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_getset = converter_getset;
    return type;
}();

PyObject *new_timestamp_converter() noexcept
{
    auto *converter = PyObject_New(timestamp_converter, &timestamp_converter_type);
    if (converter == nullptr)
        return nullptr;
    // PyObject_New initialises only the object header, so this field must be set before the object
    // is handed out.
    converter->vectorcall = converter_vectorcall;
    return reinterpret_cast<PyObject *>(converter);
}

/* ---- the routine's steps ---- */

// `table[key].to_numpy()`.
PyObject *column_array(PyObject *table, const interned_name &key) noexcept
{
    ref column = ref::steal(get_item(table, key));
    if (!column)
        return nullptr;
    return call_method(column.get(), module_constants.to_numpy, nullptr);
}

int take_column_view(PyObject *table, const interned_name &key, const element_descriptor &kind,
                     column_view &view) noexcept
{
    ref array = ref::steal(column_array(table, key));
    if (!array)
        return -1;
    return acquire_column_view(array.get(), kind, view);
}

// table["Timestamp"] = table["Timestamp"].apply(converter)
int convert_timestamp_column(PyObject *table) noexcept
{
    ref column = ref::steal(get_item(table, module_constants.Timestamp));
    if (!column)
        return -1;
    ref apply = ref::steal(PyObject_GetAttr(column.get(), module_constants.apply.text));
    if (!apply)
        return -1;
    // Each reference is dropped once the next step no longer needs it, so this function holds
    // neither the old column nor apply nor the converter when the table is assigned to.
    column.reset();
    ref converter = ref::steal(new_timestamp_converter());
    if (!converter)
        return -1;
    ref converted = ref::steal(call_outside(apply.get(), converter.get()));
    converter.reset();
    if (!converted)
        return -1;
    apply.reset();
    // This changes the caller's table, and the change stays even if a later step fails.
    return PyObject_SetItem(table, module_constants.Timestamp.text, converted.get());
}

// The views of one call, released in the order callers can observe.
struct call_views {
    column_view values;
    column_view qualities;
    column_view timestamps;
};

// What a call owns besides its table and dead band.
struct call_state {
    ref compressed_data;
    call_views views;
    ref min_time;
    ref max_time;
};

// The common releases, on success and failure alike, in this order.
PyObject *finish_call(call_state &call, step_outcome failed) noexcept
{
    if (failed != step_succeeded)
        add_traceback_entry(failed);
    // All three views are released here whatever step was reached, so a view never acquired is
    // passed in its initial state.
    release_column_view(call.views.values);
    // On success the list passes to the caller and the reset below has nothing left to drop; on
    // failure the reset discards the points gathered so far.
    PyObject *result = failed == step_succeeded ? call.compressed_data.release() : nullptr;
    call.compressed_data.reset();
    release_column_view(call.views.timestamps);
    release_column_view(call.views.qualities);
    call.min_time.reset();
    call.max_time.reset();
    return result;
}

// Steps from the "Value" view to the end of the loop.
step_outcome compress_into(PyObject *table, PyObject *compressed_data, call_views &views,
                           const selection_limits &limits) noexcept
{
    if (take_column_view(table, module_constants.Value, double_element, views.values) < 0)
        return traceback_site::value_column;
    if (take_column_view(table, module_constants.Quality, long_long_element, views.qualities) < 0)
        return traceback_site::quality_column;
    // The conversion has to come before the timestamp view, which reads long long elements. The
    // other two views are already held at this point, so an unsuitable Value or Quality column
    // fails before the table is changed.
    if (convert_timestamp_column(table) < 0)
        return traceback_site::timestamp_conversion;
    if (views.values.length > 0) {
        if (take_column_view(table, module_constants.Timestamp, long_long_element, views.timestamps) < 0)
            return traceback_site::timestamp_column;
    }
    else {
        // Nothing will be read: an empty converted column keeps its
        // datetime dtype, whose array has no buffer.
        ref array = ref::steal(column_array(table, module_constants.Timestamp));
        if (!array)
            return traceback_site::timestamp_column;
        // The array was fetched only so that its errors still surface. The loop is skipped, and
        // the result is the empty list made at the start.
        return step_succeeded;
    }
    return run_selection_loop(views.values, views.qualities, views.timestamps, compressed_data, limits);
}

}  // namespace

int ready_timestamp_converter_type()
{
    return PyType_Ready(&timestamp_converter_type);
}

PyObject *compress_dataframe(PyObject *df, PyObject *, PyObject *, PyObject *, PyObject *dead_band, PyObject *min_time,
                             PyObject *max_time)
{
    call_state call;
    call.compressed_data = ref::steal(PyList_New(0));
    if (!call.compressed_data)
        return finish_call(call, traceback_site::result_list);
    // The limits are scaled to the milliseconds of the converted timestamps: 3600 becomes 3600000,
    // and a float such as 0.5 becomes 500.0, as Python's own multiplication decides.
    call.min_time = ref::steal(PyNumber_Multiply(module_constants.int_1000, min_time));
    if (!call.min_time)
        return finish_call(call, traceback_site::scale_min_time);
    call.max_time = ref::steal(PyNumber_Multiply(module_constants.int_1000, max_time));
    if (!call.max_time)
        return finish_call(call, traceback_site::scale_max_time);

    // Held for the call: pandas counts references to a table that is
    // assigned to, and a temporary passed in has none but the argument's.
    ref table = ref::borrow(df);
    // limits borrows its three objects; call keeps the scaled times alive until finish_call, after
    // the loop has ended.
    const selection_limits limits{dead_band, call.min_time.get(), call.max_time.get()};
    const step_outcome failed = compress_into(table.get(), call.compressed_data.get(), call.views, limits);
    return finish_call(call, failed);
}

}  // namespace dead_band
