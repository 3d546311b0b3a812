// The native side's tuning: how far ahead memory is fetched, how long a run
// is before it is scanned, how many slices a long column is cut into.  Every
// such figure of the kernels lives here, with its reason; none changes what
// a call gives, only how fast.  (The command line's read-ahead depths and
// thread counts are in src/dead_band_tools/cli/tuning.py.)
#ifndef DEAD_BAND_CORE_TUNING_H
#define DEAD_BAND_CORE_TUNING_H

#include <cstddef>

namespace dead_band::tuning {

/* ---- the row walk (row_walk.h) ---- */

// How far ahead the state of a row's series is fetched: the states of
// thousands of interleaved series do not fit the nearest caches.
inline constexpr std::ptrdiff_t rows_fetched_ahead = 16;

// A run of rejected rows this long or longer makes the walk scan the rows
// after the retained row that ended it: the scan's set-up pays for itself
// over long runs only, where few rows are retained.
inline constexpr std::ptrdiff_t long_run = 64;

// And the scan starts this many rows after a retained row: where most rows
// are retained, it would stop at once, at a cost.
inline constexpr std::ptrdiff_t rows_before_scan = 16;

// Long walks stop between blocks of this many rows to let the caller look
// for a request to stop (a pending Ctrl-C, which the interpreter module can
// only see with its lock taken back): some 5 ms of the dead-band walk and
// 20 ms of the swinging door, so that a stop comes soon, while the look, a
// microsecond or so, costs nothing that shows.
inline constexpr std::ptrdiff_t rows_between_checks = std::ptrdiff_t{1} << 20;

/* ---- timestamp conversion (epoch_millis.cpp) ---- */

// A slice of 2^18 rows or more takes some milliseconds, far longer than
// starting a thread for it; shorter columns are converted on the calling
// thread alone.  At most four threads: the arithmetic, not the memory,
// bounds one thread, and four of them come near what memory gives.
inline constexpr std::ptrdiff_t rows_a_slice = std::ptrdiff_t{1} << 18;
inline constexpr unsigned most_slices = 4;

/* ---- tag coding (tag_codes.cpp) ---- */

// Tags read and whose slots are asked of memory together before any is
// looked up: enough to keep the loads under way while the table outgrows
// the caches, few enough for the keys to stay in the nearest cache.
inline constexpr std::size_t tags_a_block = 32;

/* ---- reconstruction errors (reconstruction_errors.h, tools_native) ---- */

// How far ahead a series' state, and the end of its buffer of waiting
// readings, are fetched while the rows are measured in file order.
inline constexpr std::size_t error_states_ahead = 16;
inline constexpr std::size_t error_buffers_ahead = 6;
// How far ahead the series of the kept rows are fetched as they are marked.
inline constexpr std::ptrdiff_t kept_marks_ahead = 8;
// Below this many measured readings at the front, a series' buffer is not
// compacted: moving the rest costs more than the room it gives back.
inline constexpr std::size_t compact_after = 4096;

/* ---- the interpreter lock (tools_native) ---- */

// Walks of fewer rows run with the interpreter lock held: giving it up and
// taking it back costs about as much as walking this many rows, and another
// thread gains nothing from a pause this short.
inline constexpr std::ptrdiff_t rows_worth_unlocking = 1024;

// A chunk of the many-series door (door_states.cpp) this short is walked
// with the interpreter lock held: it takes some tens of microseconds, while
// taking the lock back from the threads that read and code the next chunks
// can take milliseconds.
inline constexpr std::ptrdiff_t door_rows_walked_with_the_lock = 4096;

}  // namespace dead_band::tuning

#endif
