/*
 * Asks the processor once per feature set and keeps the answer in a function-local static; builds
 * for other targets or compilers answer false.
 */
#include "core/cpu_features.h"

namespace dead_band {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

bool cpu_has_avx2() noexcept
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

bool cpu_has_avx2_popcnt_bmi() noexcept
{
    // One missing feature is enough to refuse.
    static const bool available = cpu_has_avx2() && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
    return available;
}

#else

bool cpu_has_avx2() noexcept
{
    return false;
}

bool cpu_has_avx2_popcnt_bmi() noexcept
{
    return false;
}

#endif

}  // namespace dead_band
