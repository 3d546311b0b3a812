// The dead-band rule on native numbers.  Plain C++ without interpreter
// objects: the comparisons below give exactly the interpreter's answer for
// `magnitude > limit` when the limit is an int or a float, so the selection
// loop can decide a row without making any object for it.
#ifndef DEAD_BAND_SELECTION_RULE_H
#define DEAD_BAND_SELECTION_RULE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace dead_band {

// |t - t_last| of two 64-bit timestamps, exact: it reaches 2^64 - 1.
inline std::uint64_t time_distance(std::int64_t t, std::int64_t t_last) noexcept
{
    return t >= t_last ? static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(t_last)
                       : static_cast<std::uint64_t>(t_last) - static_cast<std::uint64_t>(t);
}

// The value difference as the rule takes it: the double difference rounded
// to single precision, and its magnitude widened exactly back to double.
inline float value_difference(double v, double v_last) noexcept
{
    return static_cast<float>(v - v_last);
}

inline double value_magnitude(float difference) noexcept
{
    return static_cast<double>(std::fabs(difference));
}

// A time limit reduced to a threshold on the exact distance: the distance
// exceeds the limit exactly when `always` holds or it is above `above`.
struct time_threshold {
    bool always;
    std::uint64_t above;

    bool exceeded_by(std::uint64_t distance) const noexcept { return always || distance > above; }
};

inline constexpr time_threshold never_exceeded{false, std::numeric_limits<std::uint64_t>::max()};
inline constexpr time_threshold always_exceeded{true, 0};

inline time_threshold time_threshold_from_int64(std::int64_t limit) noexcept
{
    if (limit < 0)
        return always_exceeded;
    return time_threshold{false, static_cast<std::uint64_t>(limit)};
}

inline time_threshold time_threshold_from_uint64(std::uint64_t limit) noexcept
{
    return time_threshold{false, limit};
}

// An integer distance exceeds a float d exactly when it exceeds floor(d);
// a NaN limit is never exceeded.
inline time_threshold time_threshold_from_double(double limit) noexcept
{
    constexpr double two_to_64 = 18446744073709551616.0;
    if (std::isnan(limit) || limit >= two_to_64)
        return never_exceeded;
    if (limit < 0.0)
        return always_exceeded;
    return time_threshold{false, static_cast<std::uint64_t>(limit)};
}

// The largest double not above the integer `limit`: a double magnitude m
// exceeds `limit` exactly when it exceeds this.
inline double value_threshold_from_int64(std::int64_t limit) noexcept
{
    constexpr double two_to_63 = 9223372036854775808.0;
    double nearest = static_cast<double>(limit);
    if (nearest >= two_to_63 || static_cast<std::int64_t>(nearest) > limit)
        return std::nextafter(nearest, -std::numeric_limits<double>::infinity());
    return nearest;
}

// A row as the rule reads it.
struct native_row {
    double value;
    std::int64_t timestamp;
    std::int64_t quality;
};

// Whether a difference of magnitude `magnitude` moves the band whose
// threshold is `dead_band_above`, the rule's way: rounded to single precision.
inline bool rounded_magnitude_exceeds(double magnitude, double dead_band_above) noexcept
{
    return value_magnitude(value_difference(magnitude, 0.0)) > dead_band_above;
}

// The largest double that rounds to a float not above `dead_band_above`,
// read off the two floats around the band: the midpoint between them where
// a tie rounds down (to the lower, even float), else the double below it.
// Near the end of the float range it can miss; the caller checks it.
inline double rounding_candidate(double dead_band_above) noexcept
{
    float below = static_cast<float>(dead_band_above);
    if (static_cast<double>(below) > dead_band_above)
        below = std::nextafter(below, 0.0f);
    const float above = std::nextafter(below, std::numeric_limits<float>::infinity());
    const double midpoint = (static_cast<double>(below) + static_cast<double>(above)) / 2.0;
    std::uint32_t below_bits;
    std::memcpy(&below_bits, &below, sizeof below_bits);
    return (below_bits & 1u) == 0 ? midpoint : std::nextafter(midpoint, 0.0);
}

// The same test on the double magnitude alone: rounding to single precision
// never lowers a larger magnitude below a smaller one's, so the magnitudes
// that move the band are exactly those above the largest one that does not.
// That is the rounding candidate where it passes the test both ways (it does
// not move the band, the next double does), else found by bisecting the bit
// patterns of the non-negative doubles, which order as the doubles do; -inf
// where every magnitude moves it, +inf where none does (a NaN magnitude
// moves none, either way).
inline double difference_threshold(double dead_band_above) noexcept
{
    const auto as_double = [](std::uint64_t bits) {
        double number;
        std::memcpy(&number, &bits, sizeof number);
        return number;
    };
    const std::uint64_t infinity_bits = 0x7ff0000000000000u;
    if (rounded_magnitude_exceeds(0.0, dead_band_above))
        return -std::numeric_limits<double>::infinity();
    if (!rounded_magnitude_exceeds(as_double(infinity_bits), dead_band_above))
        return std::numeric_limits<double>::infinity();
    const double candidate = rounding_candidate(dead_band_above);
    std::uint64_t candidate_bits;
    std::memcpy(&candidate_bits, &candidate, sizeof candidate_bits);
    if (candidate_bits < infinity_bits && !rounded_magnitude_exceeds(candidate, dead_band_above)
        && rounded_magnitude_exceeds(as_double(candidate_bits + 1), dead_band_above))
        return candidate;
    std::uint64_t within = 0, beyond = infinity_bits;
    while (beyond - within > 1) {
        const std::uint64_t middle = within + (beyond - within) / 2;
        (rounded_magnitude_exceeds(as_double(middle), dead_band_above) ? beyond : within) = middle;
    }
    return as_double(within);
}

// The three limits, all decided natively (time limits in milliseconds).
// `difference_above` is `difference_threshold(dead_band_above)`: the loop
// compares the double difference with it, with no rounding per row.
struct native_limits {
    time_threshold max_time;
    double dead_band_above;
    time_threshold min_time;
    double difference_above;
};

// Whether two limits are the same, bit for bit: a walk whose series all
// have the same limits may read them as one (shared_limits).
inline bool same_limits(const native_limits &a, const native_limits &b) noexcept
{
    const auto same_threshold = [](const time_threshold &x, const time_threshold &y) {
        return x.always == y.always && x.above == y.above;
    };
    const auto same_double = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    return same_threshold(a.max_time, b.max_time) && same_double(a.dead_band_above, b.dead_band_above)
        && same_threshold(a.min_time, b.min_time) && same_double(a.difference_above, b.difference_above);
}

inline native_limits make_native_limits(time_threshold max_time, double dead_band_above,
                                        time_threshold min_time) noexcept
{
    return native_limits{max_time, dead_band_above, min_time, difference_threshold(dead_band_above)};
}

// How a NaN value takes part in the value test.  `difference`: only through
// the difference, and a NaN difference exceeds no band, so a NaN is never a
// change (the rule of `compress_dataframe_cython`).  `reading`: a NaN is a
// reading of its own, which differs from every number and equals NaN (the
// rule of dead_band_tools), so a gap starts and ends with a change.
enum class nan_rule { difference, reading };

// Whether the value moved beyond the band from the last retained value.
template <nan_rule Nans>
[[gnu::always_inline]] inline bool value_changed(const native_limits &limits, double v, double v_last) noexcept
{
    // As value_magnitude(value_difference(v, v_last)) > dead_band_above.
    const double magnitude = std::fabs(v - v_last);
    if constexpr (Nans == nan_rule::reading) {
        // A magnitude within the band is neither NaN nor made of one: the
        // common row is decided by this one comparison.
        if (magnitude <= limits.difference_above)
            return false;
        // Two NaNs give a NaN difference, which moves no band: equal.  A NaN
        // and a number differ, whatever the band.
        return magnitude > limits.difference_above || std::isnan(v) != std::isnan(v_last);
    }
    return magnitude > limits.difference_above;
}

// Whether `row` is retained after `last`, the last retained row.  Always
// inlined: it is the test of every row, and a call per row (which the
// compiler chose for walks with many instantiations) doubled their time.
template <nan_rule Nans = nan_rule::difference>
[[gnu::always_inline]] inline bool retains_row(const native_limits &limits, const native_row &last,
                                               const native_row &row) noexcept
{
    const std::uint64_t distance = time_distance(row.timestamp, last.timestamp);
    const bool changed = limits.max_time.exceeded_by(distance) || value_changed<Nans>(limits, row.value, last.value)
        || row.quality != last.quality;
    return changed && limits.min_time.exceeded_by(distance);
}

}  // namespace dead_band

#endif
