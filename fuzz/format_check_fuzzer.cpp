// libFuzzer target for the format check: any byte string, as the format
// text of a buffer, checked against both element kinds.
//
// Besides running clean under AddressSanitizer and UndefinedBehaviorSanitizer
// (no read past the text, no overflow in repeat counts or offsets, bounded
// work for nested struct bodies), every verdict must hold these:
// - a refusal carries a NUL-terminated message of one of the known kinds,
//   an acceptance carries none;
// - the text ends at its first NUL byte, as a buffer's C string would;
// - no text describes both a 'double' and a 'long long' item.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/format_check.h"

namespace {

using dead_band::check_format;
using dead_band::element_descriptor;
using dead_band::format_verdict;

constexpr const char *known_messages[] = {
    "Buffer dtype mismatch, expected ",
    "Buffer dtype mismatch; next field is at offset ",
    "Big-endian buffer not supported on little-endian compiler",
    "Unexpected format string character: '",
    "Buffer acquisition: Expected '{' after 'T'",
    "Does not understand character buffer dtype format string ('",
    "Cannot handle repeated arrays in format string",
    "Expected a comma in format string, got '",
    "Expected 0 dimension(s), got ",
    "Unexpected end of format string, expected ')'",
    "Buffer dtype format string too complex to check",
};

[[noreturn]] void broken(const char *rule, std::string_view text, const format_verdict &verdict)
{
    std::fprintf(stderr, "format check broke a rule: %s (text of %zu bytes, ok %d, message \"%.*s\")\n", rule,
                 text.size(), verdict.ok ? 1 : 0, static_cast<int>(sizeof verdict.message), verdict.message);
    std::abort();
}

bool same(const format_verdict &a, const format_verdict &b)
{
    return a.ok == b.ok && std::strncmp(a.message, b.message, sizeof a.message) == 0;
}

format_verdict checked(std::string_view text, const element_descriptor &kind)
{
    format_verdict verdict = check_format(text, kind);
    if (std::memchr(verdict.message, '\0', sizeof verdict.message) == nullptr)
        broken("message without its NUL", text, verdict);
    if (verdict.ok != (verdict.message[0] == '\0'))
        broken("acceptance with a message, or refusal without", text, verdict);
    if (!verdict.ok) {
        bool known = false;
        for (const char *prefix : known_messages)
            known = known || std::strncmp(verdict.message, prefix, std::strlen(prefix)) == 0;
        if (!known)
            broken("unknown message", text, verdict);
    }
    std::size_t end = text.find('\0');
    if (end != std::string_view::npos && !same(verdict, check_format(text.substr(0, end), kind)))
        broken("bytes after a NUL changed the verdict", text, verdict);
    return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    format_verdict as_double = checked(text, dead_band::double_element);
    format_verdict as_long_long = checked(text, dead_band::long_long_element);
    if (as_double.ok && as_long_long.ok)
        broken("accepted as both element kinds", text, as_double);
    return 0;
}
