// Runs of rejected rows skipped many rows a step.  Between two retained
// rows every row is compared with the same last retained row, so the rule
// can be decided for several rows at once, without a branch per row; the
// row walk (row_walk.h) then decides the row found, one at a time as ever.
#ifndef DEAD_BAND_CORE_ROW_SCAN_H
#define DEAD_BAND_CORE_ROW_SCAN_H

#include <cstddef>

#include "core/selection_rule.h"

namespace dead_band {

// Three packed columns of the machine's own types, as the walk reads them:
// int64 epoch milliseconds, doubles and int64 qualities, each element next
// to the one before.
struct packed_native_columns {
    const char *timestamps;
    const char *values;
    const char *qualities;
};

// The first row of [i, end) that `retains_row<nan_rule::difference>` may
// retain after `last`; `end` if there is none.  Every row
// skipped is one that the rule rejects.  Where the processor lacks the
// vector instructions this returns `i`, and the walk decides every row.
// Taken by value: a walk's own limits and last row, whose address never
// leaves it, stay in its registers.
std::ptrdiff_t skip_rejected_rows(packed_native_columns columns, std::ptrdiff_t i, std::ptrdiff_t end,
                                  native_limits limits, native_row last) noexcept;

}  // namespace dead_band

#endif
