// Epoch milliseconds of datetime counts, exactly as the interpreter's
// `int(round(count / per_second, 6) * 1000)`, in three steps:
//
//   seconds  = count / per_second, the exact quotient rounded once to the
//              nearest double, ties to even (the interpreter's int / int);
//   rounded  = round(seconds, 6): the double nearest to the six-decimal
//              number nearest to the exact binary value of `seconds`, ties
//              to even (the interpreter's correctly rounded float round);
//   millis   = rounded * 1000.0, one IEEE product, truncated toward zero.
//
// For the whole seconds of the dates of everyday data (2^19 to 2^33 seconds
// from the epoch, either side: six days to about 272 years) the first two
// steps are done in 64-bit integers on the known grid of doubles there.
// Everywhere else each step has a plain form where double arithmetic is
// exact and an exact integer form for the rest.
#include "core/epoch_millis.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/tuning.h"

namespace dead_band {

namespace {

// GCC and Clang's 128-bit integer, marked so that -Wpedantic accepts it.
__extension__ typedef unsigned __int128 uint128;

constexpr std::int64_t two_to_53 = std::int64_t{1} << 53;
constexpr double two_to_33 = 8589934592.0;
constexpr double two_to_63 = 9223372036854775808.0;
constexpr std::uint64_t significand_field = (std::uint64_t{1} << 52) - 1;
constexpr int exponent_offset = 1075;  // a normal double is m * 2^(e - 1075), 2^52 <= m < 2^53

int biased_exponent(std::uint64_t bits) noexcept
{
    return static_cast<int>((bits >> 52) & 0x7ff);
}

std::uint64_t magnitude(std::int64_t count) noexcept
{
    return count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
}

int bit_width(std::uint64_t value) noexcept
{
    return static_cast<int>(std::bit_width(value));
}

int bit_width(uint128 value) noexcept
{
    auto high = static_cast<std::uint64_t>(value >> 64);
    if (high != 0)
        return 64 + bit_width(high);
    return bit_width(static_cast<std::uint64_t>(value));
}

// value / 2^shift rounded to an integer, ties to even; 0 < shift < 128.
// `inexact` tells that value itself was already rounded down from a larger
// number, which breaks a tie upwards.
uint128 shift_right_half_even(uint128 value, int shift, bool inexact) noexcept
{
    uint128 kept = value >> shift;
    uint128 rest = value & ((uint128{1} << shift) - 1);
    uint128 half = uint128{1} << (shift - 1);
    if (rest > half || (rest == half && (inexact || (kept & 1) != 0)))
        ++kept;
    return kept;
}

/* ---- seconds = count / per_second ---- */

// Any count.  The magnitude moved to the top of 128 bits, divided by at most
// 10^9 < 2^30, leaves an integer quotient of at least 97 bits: its top 53
// bits, rounded with the lower bits and the remainder (a tie only when both
// are exactly half and zero), are the correctly rounded significand.  At
// most 2^53 and scaled by a power of two into the normal range, it converts
// and scales exactly.
double exact_quotient(std::int64_t count, std::int64_t per_second) noexcept
{
    std::uint64_t count_magnitude = magnitude(count);
    if (count_magnitude == 0)
        return 0.0;
    int shift = 128 - bit_width(count_magnitude);
    uint128 numerator = uint128{count_magnitude} << shift;
    uint128 quotient = numerator / static_cast<std::uint64_t>(per_second);
    bool inexact = numerator % static_cast<std::uint64_t>(per_second) != 0;
    int dropped = bit_width(quotient) - 53;
    auto significand = static_cast<std::uint64_t>(shift_right_half_even(quotient, dropped, inexact));
    double seconds = std::ldexp(static_cast<double>(significand), dropped - shift);
    return count < 0 ? -seconds : seconds;
}

template <std::int64_t P>
double seconds_of(std::int64_t count) noexcept
{
    // A 64-bit int converts to double with one rounding to nearest, ties to
    // even.
    if constexpr (P == 1) {
        return static_cast<double>(count);
    }
    else {
        // Both operands exact as doubles: the IEEE division rounds the exact
        // quotient once, to nearest even.
        if (-two_to_53 <= count && count <= two_to_53)
            return static_cast<double>(count) / static_cast<double>(P);
        return exact_quotient(count, P);
    }
}

/* ---- rounded = round(seconds, 6) ---- */

// |seconds| >= 2^33: the doubles next to `seconds` are at least 2^-19 away,
// more than twice the 0.5e-6 that rounding to six decimals moves it, so the
// double nearest to that decimal is `seconds` itself.
//
// |seconds| < 2^33: |seconds| = m * 2^e exactly, so |seconds| * 10^6 =
// m * 5^6 / 2^k with k = -(e + 6) > 13; m * 5^6 < 2^67 is exact in 128
// bits.  Shifted by k - 1 it keeps one bit below the point (the half), and
// the bits shifted out are all zero exactly when k - 1 <= the trailing zeros
// of m (5^6 is odd): that decides the rounding half to even, exactly.  The
// integer is below 2^53, so it converts exactly and one division by 10^6
// gives the double nearest to the decimal, as the interpreter's
// decimal-to-double conversion does.
double round_to_micros(double seconds) noexcept
{
    if (!(std::fabs(seconds) < two_to_33))
        return seconds;
    std::uint64_t bits = std::bit_cast<std::uint64_t>(seconds);
    if (biased_exponent(bits) == 0)
        return std::copysign(0.0, seconds);  // zero or subnormal: far below half a microsecond
    std::uint64_t significand = (bits & significand_field) | (std::uint64_t{1} << 52);
    int k = exponent_offset - biased_exponent(bits) - 6;
    // Beyond 67 bits the product is all shifted out; the clamp keeps the shift defined.
    int kept_shift = std::min(k - 1, 127);
    auto with_half = static_cast<std::uint64_t>((uint128{significand} * 15625) >> kept_shift);
    bool half = (with_half & 1) != 0;
    bool beyond_half = std::countr_zero(significand) < k - 1;
    std::uint64_t whole = with_half >> 1;
    bool odd = (whole & 1) != 0;
    std::uint64_t micros = whole + (half & (beyond_half | odd));
    return std::copysign(static_cast<double>(static_cast<std::int64_t>(micros)) / 1e6, seconds);
}

/* ---- millis = int(rounded * 1000) ---- */

// The interpreter's float * int converts 1000 exactly and multiplies once.
template <std::int64_t P>
double millis_product(std::int64_t count) noexcept
{
    return round_to_micros(seconds_of<P>(count)) * 1000.0;
}

// int() of the product truncates toward zero, which the conversion to
// int64 does exactly for every product inside [-2^63, 2^63).
bool truncated_millis(double product, std::int64_t *millis) noexcept
{
    if (!(product >= -two_to_63 && product < two_to_63))
        return false;
    *millis = static_cast<std::int64_t>(product);
    return true;
}

/* ---- the first two steps in 64-bit integers ---- */

// Whole seconds for which the integer form below holds: from 2^19 s (six
// days from the epoch) to 2^33 s (the year 2242).
constexpr std::uint64_t fast_whole_seconds_low = std::uint64_t{1} << 19;
constexpr std::uint64_t fast_whole_seconds_high = std::uint64_t{1} << 33;

// numerator / 2^shift rounded to an integer, ties to even; 0 < shift < 64:
// adding just under a half, plus one when the quotient is odd, carries
// into the quotient exactly when the rest is above a half, or a half with
// the quotient odd.
std::uint64_t shift_half_even(std::uint64_t numerator, int shift) noexcept
{
    std::uint64_t odd = (numerator >> shift) & 1;
    std::uint64_t below_half = (std::uint64_t{1} << (shift - 1)) - 1;
    return (numerator + below_half + odd) >> shift;
}

// |count| = q * P + r with 2^19 <= q < 2^33 and 0 <= r < P.  The quotient
// and its six-decimal rounding lie in [q, q + 1], where doubles are spaced
// 2^-s with s = 53 - bit_width(q), 20 <= s <= 33; so both are roundings of
// exact fractions on known grids, done in integers:
//
//   seconds = q + F / 2^s,  F = round(r * 2^s / P), never a tie: 2^(s+1)
//             divides 2 * r * 2^s but not P * odd, as P has at most 2^9;
//   seconds * 10^6 = q * 10^6 + F * 5^6 / 2^(s - 6), so the six-decimal
//             rounding is micros / 10^6 with micros = q * 10^6 + u,
//             u = round(F * 5^6 / 2^(s - 6)), half to even.
//
// A tie of the second rounding goes to the even micros, whose parity is
// that of u since q * 10^6 is even.  The bounds: r * 2^s < 2^63, F <= 2^s,
// F * 5^6 < 2^48, u <= 10^6 and micros < 2^53 (q < 2^33), so micros
// converts exactly and one division gives the double nearest to the
// decimal, as in round_to_micros.  The signs are symmetric and come back at the end; the
// product with 1000 stays below 2^44 and needs no range check.
template <std::int64_t P>
std::int64_t millis_in_fast_range(std::uint64_t q, std::uint64_t r, bool negative) noexcept
{
    int s = 53 - bit_width(q);
    constexpr auto per_second = static_cast<std::uint64_t>(P);
    std::uint64_t F = ((r << s) + per_second / 2) / per_second;
    std::uint64_t u = shift_half_even(F * 15625, s - 6);
    auto micros = static_cast<std::int64_t>(q * 1'000'000 + u);
    double rounded = static_cast<double>(micros) / 1e6;
    auto millis = static_cast<std::int64_t>(rounded * 1000.0);
    return negative ? -millis : millis;
}

// Out of the column loop, so that the fast range keeps the registers.
template <std::int64_t P>
[[gnu::noinline, gnu::cold]] bool millis_beyond_fast_range(std::int64_t count, std::int64_t *millis) noexcept
{
    return truncated_millis(millis_product<P>(count), millis);
}

template <std::int64_t P>
[[gnu::always_inline]] inline bool millis_of(std::int64_t count, std::int64_t *millis) noexcept
{
    std::uint64_t count_magnitude = magnitude(count);
    std::uint64_t q = count_magnitude / P;
    if (q - fast_whole_seconds_low < fast_whole_seconds_high - fast_whole_seconds_low) {
        *millis = millis_in_fast_range<P>(q, count_magnitude % P, count < 0);
        return true;
    }
    return millis_beyond_fast_range<P>(count, millis);
}

template <std::int64_t P>
column_conversion convert_column(const char *source, std::ptrdiff_t stride, std::ptrdiff_t length,
                                 std::int64_t *destination) noexcept
{
    for (std::ptrdiff_t k = 0; k < length; ++k) {
        std::int64_t count;
        std::memcpy(&count, source + k * stride, sizeof count);
        if (count == not_a_time_count)
            return column_conversion::holds_not_a_time;
        if (!millis_of<P>(count, destination + k))
            return column_conversion::out_of_range;
    }
    return column_conversion::converted;
}

/* ---- long columns, in slices side by side ---- */

// Slices of at least tuning::rows_a_slice rows, at most tuning::most_slices
// of them (see tuning.h).
using tuning::most_slices;
using tuning::rows_a_slice;

unsigned slice_count(std::ptrdiff_t length) noexcept
{
    const auto by_length = static_cast<unsigned>(std::min<std::ptrdiff_t>(length / rows_a_slice, most_slices));
    return std::max(1u, std::min({by_length, std::thread::hardware_concurrency(), most_slices}));
}

// The slices' outcomes are read in column order, so the outcome is that of
// the first element that fails, as converting in one pass gives it.
template <std::int64_t P>
column_conversion convert_in_slices(const char *source, std::ptrdiff_t stride, std::ptrdiff_t length,
                                    std::int64_t *destination) noexcept
{
    const unsigned slices = slice_count(length);
    if (slices == 1)
        return convert_column<P>(source, stride, length, destination);
    const std::ptrdiff_t rows = length / slices;
    std::array<column_conversion, most_slices> outcomes{};
    const auto convert_slice = [&](unsigned slice) noexcept {
        const std::ptrdiff_t first = rows * slice;
        const std::ptrdiff_t count = slice + 1 == slices ? length - first : rows;
        outcomes[slice] = convert_column<P>(source + first * stride, stride, count, destination + first);
    };
    std::array<std::thread, most_slices> helpers;
    for (unsigned slice = 1; slice < slices; ++slice) {
        try {
            helpers[slice] = std::thread(convert_slice, slice);
        }
        catch (...) {
            // No thread to be had: this thread converts the slice itself.
            convert_slice(slice);
        }
    }
    convert_slice(0);
    for (std::thread &helper : helpers) {
        if (helper.joinable())
            helper.join();
    }
    for (unsigned slice = 0; slice < slices; ++slice) {
        if (outcomes[slice] != column_conversion::converted)
            return outcomes[slice];
    }
    return column_conversion::converted;
}

}  // namespace

bool epoch_millis(std::int64_t count, std::int64_t per_second, std::int64_t *millis) noexcept
{
    switch (per_second) {
    case per_second_s:
        return millis_of<per_second_s>(count, millis);
    case per_second_ms:
        return millis_of<per_second_ms>(count, millis);
    case per_second_us:
        return millis_of<per_second_us>(count, millis);
    case per_second_ns:
        return millis_of<per_second_ns>(count, millis);
    default:
        return false;
    }
}

double epoch_millis_product(std::int64_t count, std::int64_t per_second) noexcept
{
    switch (per_second) {
    case per_second_s:
        return millis_product<per_second_s>(count);
    case per_second_ms:
        return millis_product<per_second_ms>(count);
    case per_second_us:
        return millis_product<per_second_us>(count);
    case per_second_ns:
        return millis_product<per_second_ns>(count);
    default:
        return std::nan("");
    }
}

column_conversion epoch_millis_column(const char *source, std::ptrdiff_t stride, std::ptrdiff_t length,
                                      std::int64_t per_second, std::int64_t *destination) noexcept
{
    switch (per_second) {
    case per_second_s:
        return convert_in_slices<per_second_s>(source, stride, length, destination);
    case per_second_ms:
        return convert_in_slices<per_second_ms>(source, stride, length, destination);
    case per_second_us:
        return convert_in_slices<per_second_us>(source, stride, length, destination);
    case per_second_ns:
        return convert_in_slices<per_second_ns>(source, stride, length, destination);
    default:
        return column_conversion::unknown_unit;
    }
}

}  // namespace dead_band
