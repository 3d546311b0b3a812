// Acquiring typed columns: one buffer request, a check of the format (one
// item, an optional byte-order prefix), one release on every refusal.
#include "tools_native/typed_columns.h"

#include <bit>
#include <string_view>

namespace tools_native {
namespace {

// 128-bit arithmetic for the exact conversion of float timestamps.
__extension__ typedef unsigned __int128 wide_unsigned;

enum class number_class { signed_integer, unsigned_integer, floating, boolean };

// One struct-syntax type character: its class and its native and standard
// sizes (0: the type has no standard size).
struct format_code {
    char code;
    number_class kind;
    std::size_t native_size;
    std::size_t standard_size;
};

constexpr format_code format_codes[] = {
    {'b', number_class::signed_integer, 1, 1},
    {'B', number_class::unsigned_integer, 1, 1},
    {'h', number_class::signed_integer, sizeof(short), 2},
    {'H', number_class::unsigned_integer, sizeof(unsigned short), 2},
    {'i', number_class::signed_integer, sizeof(int), 4},
    {'I', number_class::unsigned_integer, sizeof(unsigned int), 4},
    {'l', number_class::signed_integer, sizeof(long), 4},
    {'L', number_class::unsigned_integer, sizeof(unsigned long), 4},
    {'q', number_class::signed_integer, sizeof(long long), 8},
    {'Q', number_class::unsigned_integer, sizeof(unsigned long long), 8},
    {'n', number_class::signed_integer, sizeof(Py_ssize_t), 0},
    {'N', number_class::unsigned_integer, sizeof(std::size_t), 0},
    {'e', number_class::floating, 2, 2},
    {'f', number_class::floating, sizeof(float), 4},
    {'d', number_class::floating, sizeof(double), 8},
    {'?', number_class::boolean, sizeof(bool), 1},
};

const format_code *find_code(char code) noexcept
{
    for (const format_code &entry : format_codes) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

// The element type of a class and size, or false when there is none.
bool type_of(number_class kind, std::size_t size, element_type &type) noexcept
{
    switch (kind) {
    case number_class::boolean:
        type = element_type::boolean;
        return size == 1;
    case number_class::floating:
        type = size == 2 ? element_type::float16 : size == 4 ? element_type::float32 : element_type::float64;
        return size == 2 || size == 4 || size == 8;
    case number_class::signed_integer:
        type = size == 1 ? element_type::int8
            : size == 2  ? element_type::int16
            : size == 4  ? element_type::int32
                         : element_type::int64;
        return size == 1 || size == 2 || size == 4 || size == 8;
    case number_class::unsigned_integer:
        type = size == 1 ? element_type::uint8
            : size == 2  ? element_type::uint16
            : size == 4  ? element_type::uint32
                         : element_type::uint64;
        return size == 1 || size == 2 || size == 4 || size == 8;
    }
    return false;
}

bool allowed(column_kind kind, number_class found) noexcept
{
    switch (kind) {
    case column_kind::numbers:
        return found != number_class::boolean;
    case column_kind::integers:
        return found == number_class::signed_integer || found == number_class::unsigned_integer;
    case column_kind::flags:
        return found == number_class::boolean || found == number_class::unsigned_integer;
    }
    return false;
}

const char *expected_types(column_kind kind) noexcept
{
    switch (kind) {
    case column_kind::numbers:
        return "integers or floats";
    case column_kind::integers:
        return "integers";
    case column_kind::flags:
        return "bools";
    }
    return "";
}

// A format of one item, as "<prefix><code>": its element type and byte order.
bool parse_format(std::string_view format, column_kind kind, typed_column &column) noexcept
{
    bool standard = false;
    bool little = std::endian::native == std::endian::little;
    if (!format.empty() && std::string_view("@^=<>!").find(format.front()) != std::string_view::npos) {
        const char prefix = format.front();
        standard = prefix != '@' && prefix != '^';
        if (prefix == '<')
            little = true;
        else if (prefix == '>' || prefix == '!')
            little = false;
        format.remove_prefix(1);
    }
    if (format.size() != 1)
        return false;
    const format_code *entry = find_code(format.front());
    if (entry == nullptr || !allowed(kind, entry->kind))
        return false;
    const std::size_t size = standard ? entry->standard_size : entry->native_size;
    column.swapped = little != (std::endian::native == std::endian::little);
    return size != 0 && type_of(entry->kind, size, column.type);
}

std::size_t element_size(element_type type) noexcept
{
    switch (type) {
    case element_type::int8:
    case element_type::uint8:
    case element_type::boolean:
        return 1;
    case element_type::int16:
    case element_type::uint16:
    case element_type::float16:
        return 2;
    case element_type::int32:
    case element_type::uint32:
    case element_type::float32:
        return 4;
    default:
        return 8;
    }
}

int check_buffer(const Py_buffer &buffer, const char *name, column_kind kind, typed_column &column)
{
    if (buffer.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be one-dimensional, got a buffer of %d dimensions", name, buffer.ndim);
        return -1;
    }
    if (buffer.format == nullptr || buffer.shape == nullptr) {
        PyErr_Format(PyExc_ValueError, "%s: the buffer describes no format or no shape", name);
        return -1;
    }
    if (!parse_format(buffer.format, kind, column)) {
        PyErr_Format(PyExc_TypeError, "%s must be %s, got a buffer of format '%s'", name, expected_types(kind),
                     buffer.format);
        return -1;
    }
    if (buffer.itemsize != static_cast<Py_ssize_t>(element_size(column.type))) {
        PyErr_Format(PyExc_ValueError, "%s: item size %zd does not match the format '%s'", name, buffer.itemsize,
                     buffer.format);
        return -1;
    }
    // Elements must lie in the buffer itself, not behind pointers.
    if (buffer.len > 0 && buffer.suboffsets != nullptr && buffer.suboffsets[0] >= 0) {
        PyErr_Format(PyExc_ValueError, "%s: the buffer is not compatible with direct access", name);
        return -1;
    }
    return 0;
}

// The exporter's release hook may run code that sets or clears an
// exception; the one being reported must survive it.
void give_back(Py_buffer &buffer) noexcept
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyBuffer_Release(&buffer);
    PyErr_Restore(type, value, traceback);
}

}  // namespace

int acquire_typed_column(PyObject *source, const char *name, column_kind kind, dead_band::column_view &view,
                         typed_column &column)
{
    dead_band::release_column_view(view);
    if (source == Py_None) {
        PyErr_Format(PyExc_TypeError, "%s must export a one-dimensional buffer, not None", name);
        return -1;
    }
    // Requested in place: some exporters point `shape` or `strides` into
    // the Py_buffer itself, so it must never be copied.
    Py_buffer &buffer = view.holder.buffer;
    if (PyObject_GetBuffer(source, &buffer, PyBUF_RECORDS_RO) < 0)
        return -1;
    if (check_buffer(buffer, name, kind, column) < 0) {
        give_back(buffer);
        return -1;
    }
    view.holder.source = dead_band::ref::borrow(source);
    view.holder_held = true;
    view.data = static_cast<const char *>(buffer.buf);
    view.length = buffer.shape[0];
    view.stride = buffer.strides != nullptr ? buffer.strides[0] : buffer.itemsize;
    column.data = view.data;
    column.stride = view.stride;
    return 0;
}

namespace {

// floor(|x| * numerator / denominator) of a finite nonzero double x, and
// whether that dropped a remainder; false when it is 2^64 or more.
bool scaled_magnitude(double x, std::int64_t numerator, std::int64_t denominator, wide_unsigned &magnitude,
                      bool &inexact) noexcept
{
    // |x| = mantissa * 2^exponent exactly, with 2^52 <= mantissa < 2^53.
    int exponent;
    const double fraction = std::frexp(std::fabs(x), &exponent);
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    // mantissa * numerator < 2^81.
    const wide_unsigned scaled = static_cast<wide_unsigned>(mantissa) * static_cast<std::uint64_t>(numerator);
    const auto divisor = static_cast<wide_unsigned>(static_cast<std::uint64_t>(denominator));
    if (exponent >= 0) {
        // At least 2^(52 + exponent) / 2^32: beyond 2^64 from exponent 44 on.
        if (exponent >= 44)
            return false;
        const wide_unsigned shifted = scaled << exponent;
        magnitude = shifted / divisor;
        inexact = shifted % divisor != 0;
    }
    else if (-exponent >= 90) {
        // The divisor exceeds 2^89 > scaled, which is not 0.
        magnitude = 0;
        inexact = true;
    }
    else if (denominator == 1) {
        magnitude = scaled >> -exponent;
        inexact = (scaled & ((wide_unsigned{1} << -exponent) - 1)) != 0;
    }
    else {
        const wide_unsigned shifted_divisor = divisor << -exponent;
        magnitude = scaled / shifted_divisor;
        inexact = scaled % shifted_divisor != 0;
    }
    return magnitude >> 64 == 0;
}

// `magnitude` with the sign of `negative`, in int64; false when beyond.
bool signed_result(wide_unsigned magnitude, bool negative, std::int64_t &result) noexcept
{
    const auto limit = static_cast<wide_unsigned>(INT64_MAX) + (negative ? 1 : 0);
    if (magnitude > limit)
        return false;
    // Negating in unsigned arithmetic keeps -2^63 representable.
    const auto bits = static_cast<std::uint64_t>(magnitude);
    result = static_cast<std::int64_t>(negative ? ~bits + 1 : bits);
    return true;
}

}  // namespace

bool scaled_toward_zero(double x, std::int64_t numerator, std::int64_t denominator, std::int64_t &result) noexcept
{
    if (x == 0.0) {
        result = 0;
        return true;
    }
    // |x| = mantissa * 2^exponent exactly, with 2^52 <= mantissa < 2^53.
    int exponent;
    const double fraction = std::frexp(std::fabs(x), &exponent);
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    // mantissa * numerator < 2^81.
    const wide_unsigned scaled = static_cast<wide_unsigned>(mantissa) * static_cast<std::uint64_t>(numerator);
    const auto divisor = static_cast<wide_unsigned>(static_cast<std::uint64_t>(denominator));
    wide_unsigned magnitude;
    if (exponent >= 0) {
        // At least 2^(52 + exponent) / 2^32: beyond int64 from exponent 43 on.
        if (exponent >= 43)
            return false;
        magnitude = (scaled << exponent) / divisor;
    }
    else if (-exponent >= 90) {
        // The divisor exceeds 2^89 > scaled.
        magnitude = 0;
    }
    else if (denominator == 1) {
        // Seconds and milliseconds: a shift, not a 128-bit division.
        magnitude = scaled >> -exponent;
    }
    else {
        magnitude = scaled / (divisor << -exponent);
    }
    return signed_result(magnitude, x < 0.0, result);
}

bool shifted_toward_zero(double x, std::int64_t numerator, std::int64_t denominator, std::int64_t offset,
                         std::int64_t &result) noexcept
{
    wide_unsigned magnitude = 0;
    bool inexact = false;
    if (x != 0.0 && !scaled_magnitude(x, numerator, denominator, magnitude, inexact))
        return false;
    // x * numerator / denominator = whole + rest with whole = floor(it) and
    // 0 <= rest < 1 (rest > 0 exactly when inexact); the offset is whole
    // milliseconds, so the result is whole - offset, one more toward zero
    // where that is negative and a rest was dropped.
    std::int64_t whole;
    if (!signed_result(magnitude, x < 0.0, whole))
        return false;
    if (x < 0.0 && inexact && __builtin_sub_overflow(whole, 1, &whole))
        return false;
    if (__builtin_sub_overflow(whole, offset, &result))
        return false;
    return !(result < 0 && inexact && __builtin_add_overflow(result, 1, &result));
}

}  // namespace tools_native
