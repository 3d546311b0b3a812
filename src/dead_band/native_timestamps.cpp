// The native "Timestamp" conversion.  It covers exactly the columns whose
// apply would box every element as a pandas Timestamp and call
// int(ts.timestamp() * 1000) on it: an exact pandas Series backed by a
// DatetimeArray (datetime64 of s, ms, us or ns, naive or tz-aware), not
// empty, without NaT, every result within int64 (so apply would infer
// int64), while Series.apply and Timestamp.timestamp are the ones found at
// the exec step.  Under pandas 2 it also covers the tz-aware such columns
// whose results do not all fit int64 while some instant lies before the
// nanosecond range: there pandas 2's boxing reads before the zone's
// transitions and crashes the process, where UTC's boxing, and pandas 3's,
// give the object column of the Python ints (a negative one among them).
// The result is built as apply builds its own:
// Series(values, index=column.index).__finalize__(column, method="apply").
#include "dead_band/native_timestamps.h"

#include <cstdint>

#include "capi/column_view.h"
#include "capi/owned_ref.h"
#include "core/epoch_millis.h"

namespace dead_band {

namespace {

// pandas' Timestamp.timestamp is `round(self._value / denom, 6)` with
// denom = periods_per_second(self._creso), a Python int, so the division
// is the exact int / int: the same line in the sources of 2.2.3, 2.3.3,
// 3.0.6 and 3.1.2.  Other versions take the apply.
struct pandas_version {
    long major;
    long minor;
    // Boxing an instant before the nanosecond range in a zone with
    // transitions reads before the zone's table of them.
    bool boxing_breaks_before_nanoseconds;
};
constexpr pandas_version known_pandas[] = {{2, 2, true}, {2, 3, true}, {3, 0, false}, {3, 1, false}};

struct interned_texts {
    PyObject *array = nullptr;
    PyObject *asi8 = nullptr;
    PyObject *dtype = nullptr;
    PyObject *unit = nullptr;
    PyObject *index = nullptr;
    PyObject *finalize = nullptr;
    PyObject *timestamp = nullptr;
    PyObject *apply = nullptr;
};

// Owned references, kept for the life of the process once recorded.
struct pandas_objects {
    bool ready = false;
    bool boxing_breaks_before_nanoseconds = false;
    interned_texts texts;
    PyTypeObject *series_type = nullptr;          // pandas.Series
    PyObject *series_apply = nullptr;             // the function behind Series.apply
    PyTypeObject *timestamp_type = nullptr;       // pandas.Timestamp
    PyObject *timestamp_method = nullptr;         // what Timestamp.timestamp resolves to
    PyTypeObject *datetime_array_type = nullptr;  // pandas.arrays.DatetimeArray
    PyTypeObject *naive_dtype_type = nullptr;     // the type of numpy.dtype("M8[ns]")
    PyTypeObject *aware_dtype_type = nullptr;     // pandas.DatetimeTZDtype
    PyObject *numpy_empty = nullptr;
    PyObject *numpy_int64 = nullptr;
    PyObject *series_keywords = nullptr;    // ("index", "copy")
    PyObject *finalize_keywords = nullptr;  // ("method",)
};

pandas_objects recorded;

/* ---- recording, at the exec step ---- */

// The number `text` starts with, moving past it; -1 when there is none.
long leading_number(const char *&text) noexcept
{
    if (*text < '0' || *text > '9')
        return -1;
    long number = 0;
    while (*text >= '0' && *text <= '9' && number < 100000)
        number = number * 10 + (*text++ - '0');
    return number;
}

// The entry of known_pandas for the running pandas, or null.
const pandas_version *known_pandas_version(PyObject *pandas) noexcept
{
    ref version = ref::steal(PyObject_GetAttrString(pandas, "__version__"));
    if (!version || !PyUnicode_Check(version.get()))
        return nullptr;
    const char *text = PyUnicode_AsUTF8(version.get());
    if (text == nullptr)
        return nullptr;
    long major = leading_number(text);
    if (major < 0 || *text++ != '.')
        return nullptr;
    long minor = leading_number(text);
    for (const pandas_version &known : known_pandas) {
        if (known.major == major && known.minor == minor)
            return &known;
    }
    return nullptr;
}

bool intern_texts(interned_texts &texts) noexcept
{
    const struct {
        PyObject *&slot;
        const char *text;
    } entries[] = {
        {texts.array, "array"},         {texts.asi8, "asi8"},   {texts.dtype, "dtype"},
        {texts.unit, "unit"},           {texts.index, "index"}, {texts.finalize, "__finalize__"},
        {texts.timestamp, "timestamp"}, {texts.apply, "apply"},
    };
    for (const auto &entry : entries) {
        entry.slot = PyUnicode_InternFromString(entry.text);
        if (entry.slot == nullptr)
            return false;
    }
    return true;
}

// An attribute that must be a type; a new reference, or null.
PyTypeObject *type_attribute(PyObject *owner, const char *name) noexcept
{
    PyObject *found = PyObject_GetAttrString(owner, name);
    if (found != nullptr && !PyType_Check(found))
        Py_CLEAR(found);
    return reinterpret_cast<PyTypeObject *>(found);
}

PyTypeObject *naive_datetime_dtype_type(PyObject *numpy) noexcept
{
    ref dtype = ref::steal(PyObject_CallMethod(numpy, "dtype", "s", "M8[ns]"));
    if (!dtype)
        return nullptr;
    return reinterpret_cast<PyTypeObject *>(Py_NewRef(Py_TYPE(dtype.get())));
}

bool record_types(pandas_objects &found, PyObject *pandas, PyObject *numpy) noexcept
{
    found.series_type = type_attribute(pandas, "Series");
    found.timestamp_type = type_attribute(pandas, "Timestamp");
    found.aware_dtype_type = type_attribute(pandas, "DatetimeTZDtype");
    ref arrays = ref::steal(PyObject_GetAttrString(pandas, "arrays"));
    if (arrays)
        found.datetime_array_type = type_attribute(arrays.get(), "DatetimeArray");
    found.naive_dtype_type = naive_datetime_dtype_type(numpy);
    return found.series_type != nullptr && found.timestamp_type != nullptr && found.aware_dtype_type != nullptr
        && found.datetime_array_type != nullptr && found.naive_dtype_type != nullptr;
}

bool record_methods(pandas_objects &found, PyObject *numpy) noexcept
{
    found.series_apply = PyObject_GetAttr(reinterpret_cast<PyObject *>(found.series_type), found.texts.apply);
    found.timestamp_method = Py_XNewRef(_PyType_Lookup(found.timestamp_type, found.texts.timestamp));
    found.numpy_empty = PyObject_GetAttrString(numpy, "empty");
    found.numpy_int64 = PyObject_GetAttrString(numpy, "int64");
    found.series_keywords = Py_BuildValue("(ss)", "index", "copy");
    found.finalize_keywords = Py_BuildValue("(s)", "method");
    return found.series_apply != nullptr && PyFunction_Check(found.series_apply) && found.timestamp_method != nullptr
        && found.numpy_empty != nullptr && found.numpy_int64 != nullptr && found.series_keywords != nullptr
        && found.finalize_keywords != nullptr;
}

// Release what a recording that did not complete holds.
void forget(pandas_objects &found) noexcept
{
    const interned_texts &t = found.texts;
    PyObject *held[] = {
        t.array,
        t.asi8,
        t.dtype,
        t.unit,
        t.index,
        t.finalize,
        t.timestamp,
        t.apply,
        reinterpret_cast<PyObject *>(found.series_type),
        found.series_apply,
        reinterpret_cast<PyObject *>(found.timestamp_type),
        found.timestamp_method,
        reinterpret_cast<PyObject *>(found.datetime_array_type),
        reinterpret_cast<PyObject *>(found.naive_dtype_type),
        reinterpret_cast<PyObject *>(found.aware_dtype_type),
        found.numpy_empty,
        found.numpy_int64,
        found.series_keywords,
        found.finalize_keywords,
    };
    for (PyObject *object : held)
        Py_XDECREF(object);
}

/* ---- whether a column is covered ---- */

// `apply` is Series.apply bound to `column`, as found at the exec step.
bool is_recorded_apply(PyObject *apply, PyObject *column) noexcept
{
    return PyMethod_Check(apply) && PyMethod_GET_FUNCTION(apply) == recorded.series_apply
        && PyMethod_GET_SELF(apply) == column;
}

bool timestamp_method_unchanged() noexcept
{
    return _PyType_Lookup(recorded.timestamp_type, recorded.texts.timestamp) == recorded.timestamp_method;
}

bool is_datetime_dtype(PyObject *dtype) noexcept
{
    return Py_IS_TYPE(dtype, recorded.naive_dtype_type) || Py_IS_TYPE(dtype, recorded.aware_dtype_type);
}

// What the conversion needs of a column's DatetimeArray besides its counts.
struct datetime_unit {
    std::int64_t per_second = 0;
    bool tz_aware = false;
};

// The counts per second of a DatetimeArray's unit, or 0.
std::int64_t per_second_of_unit(PyObject *unit) noexcept
{
    if (!PyUnicode_Check(unit))
        return 0;
    const struct {
        const char *name;
        std::int64_t per_second;
    } units[] = {{"s", per_second_s}, {"ms", per_second_ms}, {"us", per_second_us}, {"ns", per_second_ns}};
    for (const auto &known : units) {
        if (PyUnicode_CompareWithASCIIString(unit, known.name) == 0)
            return known.per_second;
    }
    return 0;
}

// The column's DatetimeArray, its counts per second and whether it is
// tz-aware, or null (no exception set) when the column holds anything else.
PyObject *datetime_array_of(PyObject *column, datetime_unit &unit_found) noexcept
{
    ref array = ref::steal(PyObject_GetAttr(column, recorded.texts.array));
    if (!array || !Py_IS_TYPE(array.get(), recorded.datetime_array_type))
        return nullptr;
    ref dtype = ref::steal(PyObject_GetAttr(array.get(), recorded.texts.dtype));
    if (!dtype || !is_datetime_dtype(dtype.get()))
        return nullptr;
    ref unit = ref::steal(PyObject_GetAttr(array.get(), recorded.texts.unit));
    if (!unit)
        return nullptr;
    unit_found.per_second = per_second_of_unit(unit.get());
    unit_found.tz_aware = Py_IS_TYPE(dtype.get(), recorded.aware_dtype_type);
    return unit_found.per_second != 0 ? array.release() : nullptr;
}

/* ---- the conversion ---- */

enum class conversion_outcome { converted, out_of_range, not_covered, failed };

// Fill the fresh int64 array `destination` from `counts`.
conversion_outcome convert_into(const column_view &counts, std::int64_t per_second, PyObject *destination) noexcept
{
    Py_buffer buffer;
    if (PyObject_GetBuffer(destination, &buffer, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0)
        return conversion_outcome::failed;
    conversion_outcome outcome = conversion_outcome::not_covered;
    if (buffer.len == counts.length * static_cast<Py_ssize_t>(sizeof(std::int64_t))) {
        column_conversion done = epoch_millis_column(counts.data, counts.stride, counts.length, per_second,
                                                     static_cast<std::int64_t *>(buffer.buf));
        if (done == column_conversion::converted)
            outcome = conversion_outcome::converted;
        else if (done == column_conversion::out_of_range)
            outcome = conversion_outcome::out_of_range;
    }
    PyBuffer_Release(&buffer);
    return outcome;
}

// Series(millis, index=column.index, copy=False).__finalize__(column,
// method="apply"): the construction apply ends with, without a copy of the
// fresh array.
PyObject *series_like_apply(PyObject *millis, PyObject *column) noexcept
{
    ref index = ref::steal(PyObject_GetAttr(column, recorded.texts.index));
    if (!index)
        return nullptr;
    PyObject *constructor_arguments[] = {millis, index.get(), Py_False};
    ref series = ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject *>(recorded.series_type),
                                                constructor_arguments, 1, recorded.series_keywords));
    if (!series)
        return nullptr;
    PyObject *finalize_arguments[] = {series.get(), column, recorded.texts.apply};
    return PyObject_VectorcallMethod(recorded.texts.finalize, finalize_arguments, 2, recorded.finalize_keywords);
}

// numpy.empty(length, dtype); a new reference, or null.
PyObject *empty_array(Py_ssize_t length, PyObject *dtype) noexcept
{
    ref count = ref::steal(PyLong_FromSsize_t(length));
    if (!count)
        return nullptr;
    PyObject *empty_arguments[] = {count.get(), dtype};
    return PyObject_Vectorcall(recorded.numpy_empty, empty_arguments, 2, nullptr);
}

// Whether apply would crash on a column of these counts whose results do
// not all fit int64, while it gives their object column elsewhere: pandas
// 2, a tz-aware column, no NaT (the converter would fail on it) and some
// instant before the nanosecond range.
bool boxing_breaks_beyond_int64(const column_view &counts, const datetime_unit &unit) noexcept
{
    if (!recorded.boxing_breaks_before_nanoseconds || !unit.tz_aware)
        return false;
    const std::int64_t first = first_nanosecond_range_count(unit.per_second);
    bool before = false;
    for (Py_ssize_t k = 0; k < counts.length; ++k) {
        std::int64_t count = view_int64_at(counts, k);
        if (count == not_a_time_count)
            return false;
        before = before || count < first;
    }
    return before;
}

// The object array of int(round(count / per_second, 6) * 1000) for every
// count: the values apply infers no numeric dtype for, as a negative one
// is among results beyond int64.
PyObject *millis_objects(const column_view &counts, std::int64_t per_second) noexcept
{
    ref objects = ref::steal(empty_array(counts.length, reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    if (!objects)
        return nullptr;
    for (Py_ssize_t k = 0; k < counts.length; ++k) {
        ref millis = ref::steal(PyLong_FromDouble(epoch_millis_product(view_int64_at(counts, k), per_second)));
        if (!millis || PySequence_SetItem(objects.get(), k, millis.get()) < 0)
            return nullptr;
    }
    return objects.release();
}

// The converted column from the counts, or null: not covered (no
// exception) or failed.
PyObject *converted_series(PyObject *column, const column_view &counts, const datetime_unit &unit) noexcept
{
    ref millis = ref::steal(empty_array(counts.length, recorded.numpy_int64));
    if (!millis)
        return nullptr;
    conversion_outcome outcome = convert_into(counts, unit.per_second, millis.get());
    if (outcome == conversion_outcome::out_of_range && boxing_breaks_beyond_int64(counts, unit)) {
        millis = ref::steal(millis_objects(counts, unit.per_second));
        if (!millis)
            return nullptr;
        outcome = conversion_outcome::converted;
    }
    if (outcome != conversion_outcome::converted)
        return nullptr;
    return series_like_apply(millis.get(), column);
}

// The column's datetime counts as an int64 view, or null without an
// exception for a column that is not covered.
PyObject *covered_counts(PyObject *column, datetime_unit &unit) noexcept
{
    ref array = ref::steal(datetime_array_of(column, unit));
    if (!array)
        return nullptr;
    return PyObject_GetAttr(array.get(), recorded.texts.asi8);
}

}  // namespace

void record_native_timestamps(PyObject *pandas, PyObject *numpy) noexcept
{
    pandas_objects found;
    const pandas_version *version = known_pandas_version(pandas);
    if (version != nullptr && intern_texts(found.texts) && record_types(found, pandas, numpy)
        && record_methods(found, numpy)) {
        found.ready = true;
        found.boxing_breaks_before_nanoseconds = version->boxing_breaks_before_nanoseconds;
        recorded = found;
        return;
    }
    forget(found);
    PyErr_Clear();
}

PyObject *convert_timestamps_natively(PyObject *column, PyObject *apply) noexcept
{
    if (!recorded.ready || !Py_IS_TYPE(column, recorded.series_type) || !is_recorded_apply(apply, column)
        || !timestamp_method_unchanged())
        return nullptr;
    datetime_unit unit;
    ref counts_array = ref::steal(covered_counts(column, unit));
    if (!counts_array) {
        PyErr_Clear();
        return nullptr;
    }
    column_view counts;
    if (acquire_column_view(counts_array.get(), long_long_element, counts) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *converted = counts.length > 0 ? converted_series(column, counts, unit) : nullptr;
    release_column_view(counts);
    return converted;
}

}  // namespace dead_band
