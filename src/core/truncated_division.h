// Signed division by 10^3 or 10^6, truncated toward zero, as a multiply by
// the divisor's reciprocal.  GCC expands `x / 1000000` so where it judges
// the code hot, but where it guesses a block cold it emits `idiv`, some 40
// cycles a row: the row walk of microsecond and nanosecond timestamps (that
// of `select`, say) divides every row, and an `idiv` there costs it more
// than the rest of its work.  Plain C++, no interpreter.
#ifndef DEAD_BAND_TRUNCATED_DIVISION_H
#define DEAD_BAND_TRUNCATED_DIVISION_H

#include <cstdint>
#include <limits>

namespace dead_band {

// The multiplier m and shift s of a divisor d (Granlund and Montgomery,
// "Division by invariant integers using multiplication", 1994): for every
// int64 x, floor(x * m / 2^(64 + s)) is floor(x / d), and one more than that
// for negative x is x / d truncated toward zero.  These are the constants
// GCC itself uses for the two divisors.
template <std::int64_t Divisor>
struct reciprocal;

template <>
struct reciprocal<1'000> {
    static constexpr std::int64_t multiplier = 0x20C4'9BA5'E353'F7CF;
    static constexpr int shift = 7;
};

template <>
struct reciprocal<1'000'000> {
    static constexpr std::int64_t multiplier = 0x431B'DE82'D7B6'34DB;
    static constexpr int shift = 18;
};

template <std::int64_t Divisor>
constexpr std::int64_t divided_toward_zero(std::int64_t x) noexcept
{
    __extension__ typedef __int128 wide;
    using constants = reciprocal<Divisor>;
    // The high word of the 128-bit product, shifted arithmetically (floor),
    // then x >> 63 (-1 for negative x) turns the floor into truncation.
    const auto high = static_cast<std::int64_t>((static_cast<wide>(x) * constants::multiplier) >> 64);
    return (high >> constants::shift) - (x >> 63);
}

// Checked at compile time where the rounding could go wrong: around zero,
// around multiples of the divisor, and at both ends of int64.
template <std::int64_t Divisor>
constexpr bool divides_as_the_operator() noexcept
{
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    const std::int64_t edges[] = {0,
                                  1,
                                  -1,
                                  Divisor - 1,
                                  Divisor,
                                  Divisor + 1,
                                  -Divisor + 1,
                                  -Divisor,
                                  -Divisor - 1,
                                  most,
                                  most - 1,
                                  most / Divisor * Divisor,
                                  most / Divisor * Divisor - 1,
                                  least,
                                  least + 1,
                                  least / Divisor * Divisor,
                                  least / Divisor * Divisor + 1,
                                  1'709'067'200'123'456'789};
    for (const std::int64_t x : edges) {
        if (divided_toward_zero<Divisor>(x) != x / Divisor)
            return false;
    }
    return true;
}

static_assert(divides_as_the_operator<1'000>());
static_assert(divides_as_the_operator<1'000'000>());

}  // namespace dead_band

#endif
