// Epoch milliseconds of datetime counts, computed natively and bit for bit
// as the interpreter computes `int(round(count / per_second, 6) * 1000)`,
// which is what `int(ts.timestamp() * 1000)` gives for a pandas Timestamp
// holding `count` units of 1/per_second seconds.  Plain C++, no interpreter.
#ifndef DEAD_BAND_EPOCH_MILLIS_H
#define DEAD_BAND_EPOCH_MILLIS_H

#include <cstddef>
#include <cstdint>

namespace dead_band {

// Counts per second of the datetime units the conversion knows.
inline constexpr std::int64_t per_second_s = 1;
inline constexpr std::int64_t per_second_ms = 1'000;
inline constexpr std::int64_t per_second_us = 1'000'000;
inline constexpr std::int64_t per_second_ns = 1'000'000'000;

// The count datetime64 data uses for "not a time".
inline constexpr std::int64_t not_a_time_count = INT64_MIN;

// The milliseconds of `count` in `*millis`; false, with `*millis` untouched,
// when the interpreter's result would not fit in 64 signed bits or
// `per_second` is none of the four units.
bool epoch_millis(std::int64_t count, std::int64_t per_second, std::int64_t *millis) noexcept;

// The double `round(count / per_second, 6) * 1000` itself, whose truncation
// toward zero is the interpreter's result for every count, within int64 or
// not; NaN when `per_second` is none of the four units.
double epoch_millis_product(std::int64_t count, std::int64_t per_second) noexcept;

// The first count, in units of 1/per_second seconds, that datetime64[ns]
// also holds: -(2^63 - 1) ns rounded up to the unit; `per_second` one of
// the four.
inline constexpr std::int64_t first_nanosecond_range_count(std::int64_t per_second) noexcept
{
    // A negative quotient truncates toward zero: upwards.
    return (not_a_time_count + 1) / (per_second_ns / per_second);
}

enum class column_conversion {
    converted,
    holds_not_a_time,  // some element is `not_a_time_count`
    out_of_range,      // some element's milliseconds do not fit in int64
    unknown_unit,
};

// Convert `length` counts read at `source + k * stride` (any alignment) into
// `destination[0 .. length)`.  The outcome is that of the first element that
// is not a time or does not fit, if any; the destination's contents are then
// unspecified.  A column of 2^19 rows or more is cut into slices of at least
// 2^18 rows that up to four threads convert side by side (the calling one
// among them), joined before the call returns; they touch no interpreter
// object.
column_conversion epoch_millis_column(const char *source, std::ptrdiff_t stride, std::ptrdiff_t length,
                                      std::int64_t per_second, std::int64_t *destination) noexcept;

}  // namespace dead_band

#endif
