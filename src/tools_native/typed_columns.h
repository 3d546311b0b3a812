// Columns of any real number type, read in place: each element is widened
// when it is read (values to double, timestamps and qualities to int64), in
// either byte order, so no column is ever converted or copied as a whole.
#ifndef DEAD_BAND_TOOLS_NATIVE_TYPED_COLUMNS_H
#define DEAD_BAND_TOOLS_NATIVE_TYPED_COLUMNS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "capi/column_view.h"

namespace tools_native {

enum class element_type : unsigned char {
    int8,
    uint8,
    int16,
    uint16,
    int32,
    uint32,
    int64,
    uint64,
    float16,
    float32,
    float64,
    boolean,
};

// What a column may hold.
enum class column_kind {
    numbers,   // any integer or floating type (values, timestamps)
    integers,  // any integer type (qualities)
    flags,     // bool or bytes, nonzero for true (the NA masks of nullable columns)
};

// A column's memory and how to read one element of it.
struct typed_column {
    const char *data;
    Py_ssize_t stride;
    element_type type;
    bool swapped;  // stored in the byte order opposite to this machine's
};

// Fill an empty `view` over `source`, a one-dimensional buffer whose format
// is one item of a type that `kind` allows, and describe it in `column`.
// Returns 0, or -1 with an exception naming the column (`name`), the view
// left empty and no buffer held.
int acquire_typed_column(PyObject *source, const char *name, column_kind kind, dead_band::column_view &view,
                         typed_column &column);

inline bool is_floating(element_type type) noexcept
{
    return type == element_type::float16 || type == element_type::float32 || type == element_type::float64;
}

// Whether the column holds exactly the machine's double or int64.
inline bool is_native_double(const typed_column &column) noexcept
{
    return column.type == element_type::float64 && !column.swapped;
}

inline bool is_native_int64(const typed_column &column) noexcept
{
    return column.type == element_type::int64 && !column.swapped;
}

inline std::uint8_t byte_swapped(std::uint8_t bits) noexcept
{
    return bits;
}

inline std::uint16_t byte_swapped(std::uint16_t bits) noexcept
{
    return __builtin_bswap16(bits);
}

inline std::uint32_t byte_swapped(std::uint32_t bits) noexcept
{
    return __builtin_bswap32(bits);
}

inline std::uint64_t byte_swapped(std::uint64_t bits) noexcept
{
    return __builtin_bswap64(bits);
}

template <class Bits>
Bits bits_at(const typed_column &column, Py_ssize_t k) noexcept
{
    Bits bits;
    std::memcpy(&bits, column.data + k * column.stride, sizeof bits);
    return column.swapped ? byte_swapped(bits) : bits;
}

template <class Target, class Bits>
Target reinterpreted(Bits bits) noexcept
{
    static_assert(sizeof(Target) == sizeof(Bits));
    Target target;
    std::memcpy(&target, &bits, sizeof target);
    return target;
}

// IEEE 754 binary16 to double, exactly.
inline double half_to_double(std::uint16_t bits) noexcept
{
    const int exponent = (bits >> 10) & 0x1f;
    const int fraction = bits & 0x3ff;
    double magnitude;
    if (exponent == 0x1f)
        magnitude = fraction != 0 ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    else if (exponent == 0)
        magnitude = std::ldexp(fraction, -24);
    else
        magnitude = std::ldexp(fraction + 1024, exponent - 25);
    return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

// Element k of a floating column, widened exactly.
inline double floating_at(const typed_column &column, Py_ssize_t k) noexcept
{
    switch (column.type) {
    case element_type::float16:
        return half_to_double(bits_at<std::uint16_t>(column, k));
    case element_type::float32:
        return reinterpreted<float>(bits_at<std::uint32_t>(column, k));
    default:
        return reinterpreted<double>(bits_at<std::uint64_t>(column, k));
    }
}

// Element k of an integer column.  `beyond` is set for a uint64 above the
// int64 range, whose `value` is then meaningless.
struct integer_element {
    std::int64_t value;
    bool beyond;
};

inline integer_element integer_at(const typed_column &column, Py_ssize_t k) noexcept
{
    switch (column.type) {
    case element_type::int8:
        return {static_cast<std::int8_t>(bits_at<std::uint8_t>(column, k)), false};
    case element_type::uint8:
    case element_type::boolean:
        return {bits_at<std::uint8_t>(column, k), false};
    case element_type::int16:
        return {static_cast<std::int16_t>(bits_at<std::uint16_t>(column, k)), false};
    case element_type::uint16:
        return {bits_at<std::uint16_t>(column, k), false};
    case element_type::int32:
        return {static_cast<std::int32_t>(bits_at<std::uint32_t>(column, k)), false};
    case element_type::uint32:
        return {bits_at<std::uint32_t>(column, k), false};
    case element_type::uint64: {
        const std::uint64_t bits = bits_at<std::uint64_t>(column, k);
        return {static_cast<std::int64_t>(bits), bits > static_cast<std::uint64_t>(INT64_MAX)};
    }
    default:
        return {static_cast<std::int64_t>(bits_at<std::uint64_t>(column, k)), false};
    }
}

// visit(k, element) for the elements first + k, k from 0 to count - 1, each
// as its own C++ type (binary16 widened to double).  The type is decided
// once for the whole run, so each case is a loop of its own.
template <class Element, class Bits>
Element element_of(Bits bits) noexcept
{
    if constexpr (std::is_same_v<Element, double> && sizeof(Bits) == 2)
        return half_to_double(bits);
    else if constexpr (std::is_floating_point_v<Element>)
        return reinterpreted<Element>(bits);
    else
        return static_cast<Element>(bits);
}

// One loop for each byte order, over local copies of the column's address
// and stride: what `visit` writes cannot change them.
template <class Bits, class Element, class Visit>
void for_each_as(const typed_column &column, Py_ssize_t first, Py_ssize_t count, Visit &visit) noexcept
{
    const char *data = column.data + first * column.stride;
    const Py_ssize_t stride = column.stride;
    if (column.swapped) {
        for (Py_ssize_t k = 0; k < count; ++k) {
            Bits bits;
            std::memcpy(&bits, data + k * stride, sizeof bits);
            visit(k, element_of<Element>(byte_swapped(bits)));
        }
        return;
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
        Bits bits;
        std::memcpy(&bits, data + k * stride, sizeof bits);
        visit(k, element_of<Element>(bits));
    }
}

// The same for an integer column (qualities, masks): only integer types.
template <class Visit>
void for_each_integer(const typed_column &column, Py_ssize_t first, Py_ssize_t count, Visit &&visit) noexcept
{
    switch (column.type) {
    case element_type::int8:
        return for_each_as<std::uint8_t, std::int8_t>(column, first, count, visit);
    case element_type::uint8:
    case element_type::boolean:
        return for_each_as<std::uint8_t, std::uint8_t>(column, first, count, visit);
    case element_type::int16:
        return for_each_as<std::uint16_t, std::int16_t>(column, first, count, visit);
    case element_type::uint16:
        return for_each_as<std::uint16_t, std::uint16_t>(column, first, count, visit);
    case element_type::int32:
        return for_each_as<std::uint32_t, std::int32_t>(column, first, count, visit);
    case element_type::uint32:
        return for_each_as<std::uint32_t, std::uint32_t>(column, first, count, visit);
    case element_type::int64:
        return for_each_as<std::uint64_t, std::int64_t>(column, first, count, visit);
    case element_type::uint64:
        return for_each_as<std::uint64_t, std::uint64_t>(column, first, count, visit);
    default:
        return;
    }
}

// The same for a column of any number type.
template <class Visit>
void for_each_number(const typed_column &column, Py_ssize_t first, Py_ssize_t count, Visit &&visit) noexcept
{
    switch (column.type) {
    case element_type::float16:
        return for_each_as<std::uint16_t, double>(column, first, count, visit);
    case element_type::float32:
        return for_each_as<std::uint32_t, float>(column, first, count, visit);
    case element_type::float64:
        return for_each_as<std::uint64_t, double>(column, first, count, visit);
    default:
        return for_each_integer(column, first, count, visit);
    }
}

// trunc(x * numerator / denominator) of a finite double x, exactly, for
// numerator < 2^28 and denominator < 2^32; false when it leaves int64.
bool scaled_toward_zero(double x, std::int64_t numerator, std::int64_t denominator, std::int64_t &result) noexcept;

// trunc(x * numerator / denominator - offset), the same for counts from an
// epoch `offset` whole milliseconds before 1970 (0 or more).
bool shifted_toward_zero(double x, std::int64_t numerator, std::int64_t denominator, std::int64_t offset,
                         std::int64_t &result) noexcept;

}  // namespace tools_native

#endif
