// The dead-band selection loop over three column views.
#ifndef DEAD_BAND_SELECTION_LOOP_H
#define DEAD_BAND_SELECTION_LOOP_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/column_view.h"
#include "dead_band/traceback_sites.h"

namespace dead_band {

// The limits as the loop compares them, all borrowed: `min_time` and
// `max_time` already in milliseconds.
struct selection_limits {
    PyObject *dead_band;
    PyObject *min_time;
    PyObject *max_time;
};

// Append one [timestamp, value, quality] list to `compressed_data` per
// retained row of the `values.length` rows.
step_outcome run_selection_loop(const column_view &values, const column_view &qualities, const column_view &timestamps,
                                PyObject *compressed_data, const selection_limits &limits) noexcept;

}  // namespace dead_band

#endif
