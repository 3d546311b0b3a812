// Traceback entries for failures inside the module's native functions.
#ifndef DEAD_BAND_TRACEBACK_ENTRIES_H
#define DEAD_BAND_TRACEBACK_ENTRIES_H

#include "dead_band/traceback_sites.h"

namespace dead_band {

inline constexpr const char traceback_file_name[] = "dead_band";

// Add the entry of `site` (its function name and line, file "dead_band") at
// the outer end of the pending exception's traceback.  Call it with an
// exception set, once, right before returning the failure value.
void add_traceback_entry(traceback_site site) noexcept;

}  // namespace dead_band

#endif
