/*
 * Compares the version the code was compiled for with the runtime's version text and, when they
 * differ, formats a warning that names both.
 */
#include "core/version_check.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace dead_band {

namespace {

constexpr std::size_t compiled_version_size = 5;  // "3.11" and its terminator
constexpr std::size_t compared_characters = 4;

// The leading "major.minor" of a version text: at most four characters,
// each a digit or the first '.', so "3.12.1" gives "3.12" and "3.9.18" "3.9".
void leading_version(const char *version, char (&out)[compared_characters + 1]) noexcept
{
    std::size_t length = 0;
    bool seen_dot = false;
    while (length < compared_characters) {
        char c = version[length];
        if (c == '.') {
            if (seen_dot)
                break;
            seen_dot = true;
        }
        else if (!std::isdigit(static_cast<unsigned char>(c))) {
            // A version text shorter than four characters ends here at its terminator, which is no
            // digit, so nothing past it is read.
            break;
        }
        out[length++] = c;
    }
    out[length] = '\0';
}

}  // namespace

bool check_runtime_version(int major, int minor, const char *runtime_version,
                           char (&message)[version_message_size]) noexcept
{
    char compiled[compiled_version_size];
    std::snprintf(compiled, sizeof compiled, "%d.%d", major, minor);
    // A match returns with message unwritten, so the caller may read it only after false.
    if (std::strncmp(compiled, runtime_version, compared_characters) == 0)
        return true;

    // The runtime text goes on after its version number, so only its leading part is copied for
    // the message.
    char runtime[compared_characters + 1];
    leading_version(runtime_version, runtime);
    std::snprintf(message, version_message_size,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", compiled, "dead_band",
                  runtime);
    return false;
}

}  // namespace dead_band
