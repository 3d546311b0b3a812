// Checking a buffer's PEP 3118 format text against the one element a column
// view expects.  Plain C++: no interpreter calls, no allocation, no throw, so
// that it can be unit-tested and fuzzed on its own.
#ifndef DEAD_BAND_FORMAT_CHECK_H
#define DEAD_BAND_FORMAT_CHECK_H

#include <cstddef>
#include <string_view>

namespace dead_band {

enum class element_class {
    signed_integer,
    unsigned_integer,
    real_floating,
    complex_floating,
    character,
    object,
};

// What a column view reads: the name used in messages, the byte size and
// the class the format's item must belong to.
struct element_descriptor {
    const char *name;
    std::size_t size;
    element_class kind_class;
};

inline constexpr element_descriptor double_element{"double", 8, element_class::real_floating};
inline constexpr element_descriptor long_long_element{"long long", 8, element_class::signed_integer};

// Outcome of a format check: `ok`, or the exact ValueError message.
struct format_verdict {
    bool ok = false;
    char message[160] = {};
};

format_verdict check_format(std::string_view format, const element_descriptor &kind) noexcept;

}  // namespace dead_band

#endif
