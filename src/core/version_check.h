// The import-time version check, as plain text handling so that it can be
// tested with any runtime version text.
#ifndef DEAD_BAND_VERSION_CHECK_H
#define DEAD_BAND_VERSION_CHECK_H

#include <cstddef>

namespace dead_band {

inline constexpr std::size_t version_message_size = 200;

// True when `runtime_version` (the interpreter's version text, such as
// "3.11.7 (main, ...)") begins with the compile-time "major.minor".
// Otherwise `message` receives the warning text and false is returned.
bool check_runtime_version(int major, int minor, const char *runtime_version,
                           char (&message)[version_message_size]) noexcept;

}  // namespace dead_band

#endif
