// The one walk over rows that both modules run: a template over the reader
// of the rows, the reader of each row's series and the sink of the retained
// rows, so that the loop compiles down to plain reads and compares.
#ifndef DEAD_BAND_CORE_ROW_WALK_H
#define DEAD_BAND_CORE_ROW_WALK_H

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/row_scan.h"
#include "core/selection_rule.h"
#include "core/tuning.h"

namespace dead_band {

// The last retained row of a series, or none yet.
struct carried_row {
    bool held;
    native_row row;
};

inline constexpr carried_row no_carried_row{false, native_row{0.0, 0, 0}};

// Timestamps read as they are: epoch milliseconds.
struct millisecond_timestamps {
    bool to_milliseconds(std::int64_t element, std::int64_t &ms) const noexcept
    {
        ms = element;
        return true;
    }
};

// Every row belongs to series 0.
struct single_series {
    bool series_of(std::ptrdiff_t, std::size_t &series) const noexcept
    {
        series = 0;
        return true;
    }
};

enum class walk_stop {
    end,             // every row was walked
    unknown_series,  // the row's series could not be told
    unreadable_row,  // the row could not be read (its timestamp)
    sink_refused,    // the sink could not take the retained row
    retained,        // next_retained_row only: the row is retained
    interrupted,     // walk_in_blocks only: `between_blocks` asked to stop
};

// Limits that every series shares, indexed as an array of each series'
// limits is: a walk over many series then reads one state a row, not two,
// and fetches nothing ahead for the limits.
struct shared_limits {
    native_limits limits;

    const native_limits &operator[](std::size_t) const noexcept { return limits; }
};

// The limits of a walk: an array indexed by series, or shared_limits.
template <class Limits>
concept series_limits = std::convertible_to<Limits, const native_limits *> || std::same_as<Limits, shared_limits>;

// Where a walk stopped, and why.
struct walk_outcome {
    walk_stop stop;
    std::ptrdiff_t row;
};

// A reader of many series may name the series of a row further on, for
// the walk to fetch that series' state into the cache before it is due:
//   std::size_t series_hint(std::ptrdiff_t i) const   (a valid series, any)
template <class Series>
inline constexpr bool hints_series = requires(const Series &series, std::ptrdiff_t i)
{
    {
        series.series_hint(i)
        } -> std::same_as<std::size_t>;
};

// A reader of rows may show them as packed native columns, for the walk of
// one series to skip the rows its rule rejects many at a time:
//   bool packed_native(packed_native_columns &columns) const
template <class Rows>
inline constexpr bool shows_packed_columns = requires(const Rows &rows, packed_native_columns &columns)
{
    {
        rows.packed_native(columns)
        } -> std::same_as<bool>;
};

// walk_block(first, last) over rows [begin, end) in blocks of
// tuning::rows_between_checks rows, in order; between two blocks
// `between_blocks()` may stop the walk (false), which then ends with
// walk_stop::interrupted.  A block that stops before its end ends the walk.
//   WalkBlock: walk_outcome walk_block(std::ptrdiff_t first, std::ptrdiff_t last)
template <class WalkBlock, class BetweenBlocks>
walk_outcome walk_in_blocks(std::ptrdiff_t begin, std::ptrdiff_t end, WalkBlock &&walk_block,
                            BetweenBlocks &&between_blocks) noexcept
{
    for (std::ptrdiff_t first = begin;;) {
        const std::ptrdiff_t last =
            end - first > tuning::rows_between_checks ? first + tuning::rows_between_checks : end;
        const walk_outcome outcome = walk_block(first, last);
        if (outcome.stop != walk_stop::end || last == end)
            return outcome;
        if (!between_blocks())
            return walk_outcome{walk_stop::interrupted, last};
        first = last;
    }
}

// From row `i` on, the first row that is retained (`retained`), or where the
// walk must stop; nothing is called in this stretch, so the compiler keeps
// the last rows and the limits in registers.  `s` and `row` are the row's.
// `Nans` is the rule's way with NaN values (see selection_rule.h).
template <nan_rule Nans = nan_rule::difference, class Rows, class Series, series_limits Limits>
walk_outcome next_retained_row(const Rows &rows, const Series &series, std::ptrdiff_t i, std::ptrdiff_t end,
                               const Limits &limits, const carried_row *last, std::size_t &s, native_row &row) noexcept
{
    for (; i < end; ++i) {
        if constexpr (hints_series<Series>) {
            if (end - i > tuning::rows_fetched_ahead) {
                const std::size_t ahead = series.series_hint(i + tuning::rows_fetched_ahead);
                __builtin_prefetch(&last[ahead]);
                if constexpr (std::is_pointer_v<Limits>)
                    __builtin_prefetch(&limits[ahead]);
            }
        }
        if (!series.series_of(i, s))
            return walk_outcome{walk_stop::unknown_series, i};
        if (!rows.read(i, row))
            return walk_outcome{walk_stop::unreadable_row, i};
        if (!last[s].held || retains_row<Nans>(limits[s], last[s].row, row))
            return walk_outcome{walk_stop::retained, i};
    }
    return walk_outcome{walk_stop::end, end};
}

// What next_retained_row_scanned found: where it stopped, and the row there.
struct scanned_row {
    walk_outcome found;
    native_row row;
};

// next_retained_row for one series over packed native columns, after a
// retained row that came at the end of a long run of rejected rows: the
// first few rows are decided one at a time, and the rest of the run is
// skipped many rows at a time (row_scan.h).  Kept out of line, and given
// copies of everything it reads: the address of none of the walk's own
// locals leaves the walk, so its loop keeps them in registers (every store
// may write any memory whose address has left a function, as the build
// does not assume strict aliasing).
template <nan_rule Nans, class Rows>
[[gnu::noinline]] scanned_row next_retained_row_scanned(const Rows rows, const packed_native_columns columns,
                                                        std::ptrdiff_t i, const std::ptrdiff_t end,
                                                        const native_limits limits, const native_row last_row) noexcept
{
    const single_series series;
    const carried_row last{true, last_row};
    std::size_t s;
    scanned_row scanned;
    if (end - i > tuning::rows_before_scan) {
        scanned.found =
            next_retained_row<Nans>(rows, series, i, i + tuning::rows_before_scan, &limits, &last, s, scanned.row);
        if (scanned.found.stop != walk_stop::end)
            return scanned;
        i = skip_rejected_rows(columns, scanned.found.row, end, limits, last_row);
    }
    scanned.found = next_retained_row<Nans>(rows, series, i, end, &limits, &last, s, scanned.row);
    return scanned;
}

// Whether a walk may skip runs of rejected rows: one series whose rows show
// packed native columns, under the rule of compress_dataframe_cython.
template <nan_rule Nans, class Rows, class Series>
inline constexpr bool scanned_walk =
    Nans == nan_rule::difference &&std::same_as<Series, single_series> &&shows_packed_columns<Rows>;

// Whether a walk over `rows` skips runs of rejected rows, and the columns it
// scans then.
template <nan_rule Nans, class Rows, class Series>
bool scans_rows(const Rows &rows, const Series &, packed_native_columns &columns) noexcept
{
    if constexpr (scanned_walk<Nans, Rows, Series>)
        return rows.packed_native(columns);
    else
        return false;
}

// The next row that walk_rows retains from row `i` on: next_retained_row,
// or, in a walk that scans and after a long run of rejected rows
// (`after_run`), next_retained_row_scanned.  The one place the walk meets
// the scan.
template <nan_rule Nans, class Rows, class Series, series_limits Limits>
[[gnu::always_inline]] inline walk_outcome
next_walked_row(const Rows &rows, const Series &series, const packed_native_columns &columns, bool after_run,
                std::ptrdiff_t i, std::ptrdiff_t end, const Limits &limits, const carried_row *last, std::size_t &s,
                native_row &row) noexcept
{
    if constexpr (scanned_walk<Nans, Rows, Series>) {
        if (after_run) [[unlikely]] {
            const scanned_row scanned = next_retained_row_scanned<Nans>(rows, columns, i, end, limits[0], last[0].row);
            row = scanned.row;
            return scanned.found;
        }
    }
    else {
        (void)columns, (void)after_run;
    }
    return next_retained_row<Nans>(rows, series, i, end, limits, last, s, row);
}

// Rows [begin, end) in order.  A row is retained when it is the first of its
// series or `retains_row` says so after that series' last retained row;
// `limits` (an array or shared_limits) and `last` are indexed by series, and
// `last` follows every row the sink takes.
//
//   Rows:   bool read(std::ptrdiff_t i, native_row &row) const
//   Series: bool series_of(std::ptrdiff_t i, std::size_t &series) const
//   Sink:   bool keep(std::ptrdiff_t i, const native_row &row)
template <nan_rule Nans = nan_rule::difference, class Rows, class Series, series_limits Limits, class Sink>
walk_outcome walk_rows(const Rows &rows, const Series &series, std::ptrdiff_t begin, std::ptrdiff_t end,
                       const Limits limits, carried_row *last, Sink &sink) noexcept
{
    // One series over packed native columns starts scanning, and scans again
    // after every long run of rejected rows.
    packed_native_columns columns;
    const bool scans = scans_rows<Nans>(rows, series, columns);
    bool after_run = scans && last[0].held;
    for (std::ptrdiff_t i = begin;; ++i) {
        std::size_t s = 0;
        native_row row;
        const walk_outcome found =
            next_walked_row<Nans>(rows, series, columns, after_run, i, end, limits, last, s, row);
        if (found.stop != walk_stop::retained)
            return found;
        after_run = scans && found.row - i >= tuning::long_run;
        i = found.row;
        if (!sink.keep(i, row))
            return walk_outcome{walk_stop::sink_refused, i};
        last[s] = carried_row{true, row};
    }
}

// walk_rows over one series, whose limits and last row are copied into
// locals that the sink's stores cannot reach, so that the compiler keeps
// them in registers or in its own stack slots: read through the pointers,
// they are loaded again after every retained row and around the sink's
// stores, which costs a sink of positions a quarter of its walk, whether it
// retains every row or few.  The interpreter module's loop, whose sink
// makes objects, gains nothing from the copies (and loses on a million rows
// of which few change), and runs walk_rows.
template <nan_rule Nans = nan_rule::difference, class Rows, class Sink>
walk_outcome walk_series_rows(const Rows &rows, std::ptrdiff_t begin, std::ptrdiff_t end, const native_limits &limits,
                              carried_row &last, Sink &sink) noexcept
{
    const single_series series;
    const native_limits rule = limits;
    carried_row held = last;
    for (std::ptrdiff_t i = begin;; ++i) {
        std::size_t s;
        native_row row;
        const walk_outcome found = next_retained_row<Nans>(rows, series, i, end, &rule, &held, s, row);
        if (found.stop != walk_stop::retained) {
            last = held;
            return found;
        }
        i = found.row;
        if (!sink.keep(i, row)) {
            last = held;
            return walk_outcome{walk_stop::sink_refused, i};
        }
        held = carried_row{true, row};
    }
}

}  // namespace dead_band

#endif
