// Traceback entries for failures inside the module's native functions.
#ifndef DEAD_BAND_TRACEBACK_ENTRIES_H
#define DEAD_BAND_TRACEBACK_ENTRIES_H

namespace dead_band {

inline constexpr const char traceback_file_name[] = "dead_band";

// Add one entry (function name, line, file "dead_band") at the outer end of
// the pending exception's traceback.  Call it with an exception set, once,
// right before returning the failure value.
void add_traceback_entry(const char *function_name, int line) noexcept;

}  // namespace dead_band

#endif
