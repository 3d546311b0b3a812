// Every statement of the module that can fail, as its traceback entry names
// it: the function and the line of that statement in the source "dead_band".
//
//   init_namespace        init dead_band, 1: recording the namespace and the
//                         builtins module, setting __builtins__, the
//                         constants, the entry in sys.modules, importing
//                         pandas as pd, binding __test__
//   init_numpy            init dead_band, 2: importing numpy as np
//   init_entry_point      init dead_band, 4: making and binding
//                         compress_dataframe_cython
//   argument_binding      compress_dataframe_cython, 4: binding the arguments
//   result_list           compress_dataframe_cython, 8: the empty result list
//   scale_min_time        compress_dataframe_cython, 12: 1000 * min_time
//   scale_max_time        compress_dataframe_cython, 13: 1000 * max_time
//   value_column          compress_dataframe_cython, 15: "Value" lookup,
//                         to_numpy and view
//   quality_column        compress_dataframe_cython, 16: the same for "Quality"
//   timestamp_conversion  compress_dataframe_cython, 17: "Timestamp" apply
//                         with the converter, stored back into the table
//   timestamp_column      compress_dataframe_cython, 18: the converted
//                         "Timestamp" lookup, to_numpy and view
//   first_point           compress_dataframe_cython, 22: the row count, the
//                         point of row 0
//   time_difference       compress_dataframe_cython, 28: reading a timestamp
//   quality_difference    compress_dataframe_cython, 29: reading a quality
//   change_test           compress_dataframe_cython, 31: max_time, dead band
//                         and quality test
//   spacing_test          compress_dataframe_cython, 32: the min_time test
//   retained_point        compress_dataframe_cython, 33: the point of a
//                         retained row
//   converter             compress_dataframe_cython.lambda, 17: every step of
//                         the timestamp converter
#ifndef DEAD_BAND_TRACEBACK_SITES_H
#define DEAD_BAND_TRACEBACK_SITES_H

#include <cstddef>

namespace dead_band {

enum class traceback_site {
    none,  // not a site: see `step_outcome`
    init_namespace,
    init_numpy,
    init_entry_point,
    argument_binding,
    result_list,
    scale_min_time,
    scale_max_time,
    value_column,
    quality_column,
    timestamp_conversion,
    timestamp_column,
    first_point,
    time_difference,
    quality_difference,
    change_test,
    spacing_test,
    retained_point,
    converter,
};

inline constexpr std::size_t traceback_site_count = static_cast<std::size_t>(traceback_site::converter) + 1;

// What a step that can fail at several statements returns: `step_succeeded`,
// or the site of the statement that failed, with its exception set and no
// traceback entry added yet (the caller adds it, once).
using step_outcome = traceback_site;
inline constexpr step_outcome step_succeeded = traceback_site::none;

struct site_location {
    const char *function_name;
    int line;
};

namespace sites {
inline constexpr const char init[] = "init dead_band";
inline constexpr const char routine[] = "dead_band.compress_dataframe_cython";
inline constexpr const char converter[] = "dead_band.compress_dataframe_cython.lambda";
}  // namespace sites

// Indexed by traceback_site, in its order.
inline constexpr site_location site_locations[traceback_site_count] = {
    {nullptr, 0},            // none
    {sites::init, 1},        // init_namespace
    {sites::init, 2},        // init_numpy
    {sites::init, 4},        // init_entry_point
    {sites::routine, 4},     // argument_binding
    {sites::routine, 8},     // result_list
    {sites::routine, 12},    // scale_min_time
    {sites::routine, 13},    // scale_max_time
    {sites::routine, 15},    // value_column
    {sites::routine, 16},    // quality_column
    {sites::routine, 17},    // timestamp_conversion
    {sites::routine, 18},    // timestamp_column
    {sites::routine, 22},    // first_point
    {sites::routine, 28},    // time_difference
    {sites::routine, 29},    // quality_difference
    {sites::routine, 31},    // change_test
    {sites::routine, 32},    // spacing_test
    {sites::routine, 33},    // retained_point
    {sites::converter, 17},  // converter
};

}  // namespace dead_band

#endif
