// The rule of retains_row (selection_rule.h) on four rows at a time in AVX2
// registers.  Each lane does the very operations of the scalar test, so it
// decides as the scalar test does, bit for bit:
//   - the time distance |t - t_last| as a 64-bit unsigned number: both
//     differences taken modulo 2^64 and the right one chosen by a signed
//     compare, then compared unsigned as signed numbers with the top bit
//     flipped;
//   - the value difference v - v_last is the same IEEE subtraction, its
//     magnitude the same with the sign bit cleared, and the ordered `>`
//     is false for a NaN as the scalar `>` is (the rule in which a NaN is
//     a change through its difference only, nan_rule::difference);
//   - qualities compared for equality as integers.
#include "core/row_scan.h"

#include <bit>
#include <cstdint>

#include "core/cpu_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DEAD_BAND_WIDE_ROW_SCAN 1
#endif

namespace dead_band {
namespace {

#ifdef DEAD_BAND_WIDE_ROW_SCAN

constexpr std::int64_t top_bit = INT64_MIN;

// The limits and the last retained row, each in every lane.
struct lane_constants {
    __m256i t_last;
    __m256i max_above;  // top bit flipped, for the unsigned compare
    __m256i max_always;
    __m256i min_above;
    __m256i min_always;
    __m256d v_last;
    __m256d difference_above;
    __m256d magnitude_bits;
    __m256i q_last;
    __m256i top;
    __m256i all;
};

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i everywhere(bool held) noexcept
{
    return _mm256_set1_epi64x(held ? -1 : 0);
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i biased(std::uint64_t above) noexcept
{
    return _mm256_set1_epi64x(static_cast<std::int64_t>(above ^ static_cast<std::uint64_t>(top_bit)));
}

[[gnu::target("avx2"), gnu::always_inline]] inline lane_constants constants_of(const native_limits &limits,
                                                                               const native_row &last) noexcept
{
    return lane_constants{
        _mm256_set1_epi64x(last.timestamp),
        biased(limits.max_time.above),
        everywhere(limits.max_time.always),
        biased(limits.min_time.above),
        everywhere(limits.min_time.always),
        _mm256_set1_pd(last.value),
        _mm256_set1_pd(limits.difference_above),
        _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX)),
        _mm256_set1_epi64x(last.quality),
        _mm256_set1_epi64x(top_bit),
        everywhere(true),
    };
}

// A bit per row of the four at `k`: set where the rule may retain the row.
[[gnu::target("avx2"), gnu::always_inline]] inline int
retained_lanes(const packed_native_columns &columns, std::ptrdiff_t k, const lane_constants &c) noexcept
{
    const std::ptrdiff_t offset = k * 8;
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(columns.timestamps + offset));
    const __m256d v = _mm256_loadu_pd(reinterpret_cast<const double *>(columns.values + offset));
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(columns.qualities + offset));

    const __m256i earlier = _mm256_cmpgt_epi64(c.t_last, t);
    const __m256i distance = _mm256_blendv_epi8(_mm256_sub_epi64(t, c.t_last), _mm256_sub_epi64(c.t_last, t), earlier);
    const __m256i biased = _mm256_xor_si256(distance, c.top);
    const __m256i beyond_max = _mm256_or_si256(c.max_always, _mm256_cmpgt_epi64(biased, c.max_above));
    const __m256i beyond_min = _mm256_or_si256(c.min_always, _mm256_cmpgt_epi64(biased, c.min_above));

    const __m256d magnitude = _mm256_and_pd(_mm256_sub_pd(v, c.v_last), c.magnitude_bits);
    const __m256d moved = _mm256_cmp_pd(magnitude, c.difference_above, _CMP_GT_OQ);
    const __m256i requalified = _mm256_xor_si256(_mm256_cmpeq_epi64(q, c.q_last), c.all);

    const __m256i changed = _mm256_or_si256(_mm256_or_si256(beyond_max, _mm256_castpd_si256(moved)), requalified);
    const __m256i retained = _mm256_and_si256(changed, beyond_min);
    return _mm256_movemask_pd(_mm256_castsi256_pd(retained));
}

// Sixteen rows a step while they last, then four; the last rows (fewer
// than four) are left to the walk.
[[gnu::target("avx2")]] std::ptrdiff_t skip_four_at_a_time(const packed_native_columns &columns, std::ptrdiff_t i,
                                                           std::ptrdiff_t end, const native_limits &limits,
                                                           const native_row &last) noexcept
{
    const lane_constants c = constants_of(limits, last);
    for (; end - i >= 16; i += 16) {
        const int lanes = retained_lanes(columns, i, c) | retained_lanes(columns, i + 4, c) << 4
            | retained_lanes(columns, i + 8, c) << 8 | retained_lanes(columns, i + 12, c) << 12;
        if (lanes != 0)
            return i + std::countr_zero(static_cast<unsigned>(lanes));
    }
    for (; end - i >= 4; i += 4) {
        const int lanes = retained_lanes(columns, i, c);
        if (lanes != 0)
            return i + std::countr_zero(static_cast<unsigned>(lanes));
    }
    return i;
}

#endif

}  // namespace

std::ptrdiff_t skip_rejected_rows(packed_native_columns columns, std::ptrdiff_t i, std::ptrdiff_t end,
                                  native_limits limits, native_row last) noexcept
{
#ifdef DEAD_BAND_WIDE_ROW_SCAN
    if (!cpu_has_avx2())
        return i;
    return skip_four_at_a_time(columns, i, end, limits, last);
#else
    (void)columns, (void)end, (void)limits, (void)last;
    return i;
#endif
}

}  // namespace dead_band
