/*
 * Turns a call's positional tuple and keyword dict into seven object slots and passes them on to
 * compress_dataframe. The slots first take their defaults, then the positional values, then the
 * keywords. Keywords are looked up by parameter name first, and the dict is walked only if some of
 * them remain unaccounted for, which is where a repeated or unknown name gets its error. The
 * helpers that can fail return -1 with a Python exception set; the entry point turns that into
 * nullptr.
 */
#include "dead_band/argument_binding.h"

#include "dead_band/dead_band.h"
#include "dead_band/module_state.h"
#include "dead_band/traceback_entries.h"

namespace dead_band {

namespace {

constexpr const char function_name[] = "compress_dataframe_cython";
constexpr Py_ssize_t parameter_count = 7;

// The parameters in positional order.
const interned_name *const parameter_names[parameter_count] = {
    &module_constants.df,
    &module_constants.last_valid_value,
    &module_constants.last_valid_timestamp,
    &module_constants.last_valid_quality,
    &module_constants.dead_band,
    &module_constants.min_time,
    &module_constants.max_time,
};

// Borrowed references, one per parameter, defaulting to the shared constants.
struct bound_arguments {
    PyObject *slots[parameter_count];
};

void set_defaults(bound_arguments &bound) noexcept
{
    const module_constant_table &c = module_constants;
    // The values follow parameter_names one for one. df has no default: its nullptr must be
    // replaced before the slots are used, which bind_arguments ensures by failing when neither a
    // positional value nor a df keyword supplies it.
    bound = bound_arguments{{nullptr, c.int_minus_99999999, c.int_0, c.int_minus_1, c.float_1e_6, c.int_0, c.int_3600}};
}

void raise_argument_count(Py_ssize_t given) noexcept
{
    if (given == 0)
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function_name,
                     "at least", static_cast<Py_ssize_t>(1), "", given);
    else
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function_name,
                     "at most", parameter_count, "s", given);
}

// 1 when `key` equals the parameter's name, 0 when not, -1 on error;
// names of another length are unequal without comparing.
int key_equals_name(PyObject *key, const interned_name &name) noexcept
{
    // Both objects must be str for this macro; scan_keywords checks the key's type before it gets
    // here.
    if (PyUnicode_GET_LENGTH(key) != PyUnicode_GET_LENGTH(name.text))
        return 0;
    // PyUnicode_Compare gives -1 both for less-than and for failure, so only a pending exception
    // tells the two apart.
    int order = PyUnicode_Compare(name.text, key);
    if (order == -1 && PyErr_Occurred())
        return -1;
    return order == 0;
}

// Index of the parameter in [first, last) whose name equals `key`,
// `last` when none does, or -1 on error.
Py_ssize_t find_parameter(PyObject *key, Py_ssize_t first, Py_ssize_t last) noexcept
{
    for (Py_ssize_t index = first; index < last; ++index) {
        int equal = key_equals_name(key, *parameter_names[index]);
        if (equal < 0)
            return -1;
        if (equal)
            return index;
    }
    return last;
}

// Visit every keyword once, in the caller's order; the first that names no
// free parameter decides the error.
int scan_keywords(PyObject *kwds, Py_ssize_t positional, bound_arguments &bound) noexcept
{
    Py_ssize_t position = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(kwds, &position, &key, &value)) {
        // Identity is tried before any text comparison, as a keyword written in the call is
        // usually the same interned string; an equal but distinct string is caught by
        // find_parameter below.
        Py_ssize_t index = positional;
        while (index < parameter_count && parameter_names[index]->text != key)
            ++index;
        if (index < parameter_count) {
            bound.slots[index] = value;
            continue;
        }
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
            return -1;
        }
        index = find_parameter(key, positional, parameter_count);
        if (index < 0)
            return -1;
        if (index < parameter_count) {
            bound.slots[index] = value;
            continue;
        }
        // A name among the positional parameters was given twice: with one positional value and
        // df=x, index 0 is below positional 1, hence multiple values. With no match the search
        // returns positional itself, and the keyword is unexpected.
        index = find_parameter(key, 0, positional);
        if (index < 0)
            return -1;
        if (index < positional)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function_name, key);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function_name, key);
        return -1;
    }
    return 0;
}

// Look the parameter up by its precomputed hash: 1 bound, 0 absent, -1 error.
int bind_keyword(PyObject *kwds, Py_ssize_t index, bound_arguments &bound) noexcept
{
    const interned_name &name = *parameter_names[index];
    PyObject *value = _PyDict_GetItem_KnownHash(kwds, name.text, name.hash);
    if (value == nullptr)
        return PyErr_Occurred() ? -1 : 0;
    bound.slots[index] = value;
    return 1;
}

int bind_keywords(PyObject *kwds, Py_ssize_t positional, bound_arguments &bound) noexcept
{
    Py_ssize_t remaining = PyDict_GET_SIZE(kwds);
    Py_ssize_t index = positional;
    if (positional == 0) {
        int found = bind_keyword(kwds, 0, bound);
        if (found < 0)
            return -1;
        if (found == 0) {
            raise_argument_count(0);
            return -1;
        }
        --remaining;
        index = 1;
    }
    // The loop stops once every keyword is matched. With two positional values, min_time=5 and
    // foo=1, remaining starts at 2, falls to 1 at min_time and stays there, which sends the call
    // to scan_keywords.
    for (; index < parameter_count && remaining > 0; ++index) {
        int found = bind_keyword(kwds, index, bound);
        if (found < 0)
            return -1;
        remaining -= found;
    }
    if (remaining > 0)
        return scan_keywords(kwds, positional, bound);
    return 0;
}

int bind_arguments(PyObject *args, PyObject *kwds, bound_arguments &bound) noexcept
{
    Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > parameter_count || (positional == 0 && kwds == nullptr)) {
        raise_argument_count(positional);
        return -1;
    }
    set_defaults(bound);
    for (Py_ssize_t index = 0; index < positional; ++index)
        bound.slots[index] = PyTuple_GET_ITEM(args, index);
    if (kwds == nullptr)
        return 0;
    return bind_keywords(kwds, positional, bound);
}

}  // namespace

PyObject *bind_compress_arguments(PyObject *, PyObject *args, PyObject *kwds)
{
    bound_arguments bound;
    // Only binding failures get this entry; compress_dataframe records its own.
    if (bind_arguments(args, kwds, bound) < 0) {
        add_traceback_entry(traceback_site::argument_binding);
        return nullptr;
    }
    PyObject *const *s = bound.slots;
    return compress_dataframe(s[0], s[1], s[2], s[3], s[4], s[5], s[6]);
}

}  // namespace dead_band
