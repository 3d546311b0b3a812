// The one walk over rows that both modules run: a template over the reader
// of the rows, the reader of each row's series and the sink of the retained
// rows, so that the loop compiles down to plain reads and compares.
#ifndef DEAD_BAND_CORE_ROW_WALK_H
#define DEAD_BAND_CORE_ROW_WALK_H

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/selection_rule.h"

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
};

// Where a walk stopped, and why.
struct walk_outcome {
    walk_stop stop;
    std::ptrdiff_t row;
};

// Three columns of one series that lie packed in memory, 8 bytes a row:
// int64 milliseconds, doubles and int64 qualities, at any alignment.
struct packed_rows {
    const char *timestamps;
    const char *values;
    const char *qualities;

    native_row row(std::ptrdiff_t i) const noexcept
    {
        native_row row;
        std::memcpy(&row.timestamp, timestamps + i * 8, 8);
        std::memcpy(&row.value, values + i * 8, 8);
        std::memcpy(&row.quality, qualities + i * 8, 8);
        return row;
    }
};

// A reader of rows that can hand its columns over as packed_rows says so:
//   bool packed(packed_rows &packed) const   (false when they are not packed)
template <class Rows>
inline constexpr bool may_be_packed = requires(const Rows &rows, packed_rows &packed)
{
    {
        rows.packed(packed)
        } -> std::same_as<bool>;
};

// Rows tested one by one after a retained row before the walk goes on in
// blocks, so that a series which keeps most rows never pays for a block.
inline constexpr std::ptrdiff_t rows_before_blocks = 32;
inline constexpr std::ptrdiff_t block_rows = 16;

// From row `i` on, the first row of packed columns that `last` retains, or
// `end`.  Every row of a block is tested against the same last row without
// a branch, which the compiler turns into vector instructions; a block with
// a retained row is tested again row by row for the first one.  Both tests
// are the rule's, so the row found is the one the plain loop finds.
template <nan_rule Nans>
[[gnu::always_inline]] inline std::ptrdiff_t first_retained_packed(const packed_rows &rows, std::ptrdiff_t i,
                                                                   std::ptrdiff_t end, const native_limits &limits,
                                                                   const native_row &last) noexcept
{
    for (; end - i >= block_rows; i += block_rows) {
        unsigned any = 0;
        for (std::ptrdiff_t k = 0; k < block_rows; ++k)
            any |= static_cast<unsigned>(retains_row_bitwise<Nans>(limits, last, rows.row(i + k)));
        if (any != 0)
            break;
    }
    for (; i < end; ++i) {
        if (retains_row<Nans>(limits, last, rows.row(i)))
            return i;
    }
    return end;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with AVX2's four rows an instruction, on processors that have it.
template <nan_rule Nans>
[[gnu::target("avx2")]] std::ptrdiff_t first_retained_packed_avx2(const packed_rows &rows, std::ptrdiff_t i,
                                                                  std::ptrdiff_t end, const native_limits &limits,
                                                                  const native_row &last) noexcept
{
    return first_retained_packed<Nans>(rows, i, end, limits, last);
}

inline bool has_avx2() noexcept
{
    static const bool found = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return found;
}
#endif

template <nan_rule Nans>
std::ptrdiff_t next_retained_packed(const packed_rows &rows, std::ptrdiff_t i, std::ptrdiff_t end,
                                    const native_limits &limits, const native_row &last) noexcept
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2())
        return first_retained_packed_avx2<Nans>(rows, i, end, limits, last);
#endif
    return first_retained_packed<Nans>(rows, i, end, limits, last);
}

// walk_rows over the packed columns of one series: each row after a
// retained one is tested on its own for a few rows, then the walk goes on
// in blocks.
template <nan_rule Nans, class Sink>
walk_outcome walk_packed_rows(const packed_rows &rows, std::ptrdiff_t begin, std::ptrdiff_t end,
                              const native_limits &given_limits, carried_row &last, Sink &sink) noexcept
{
    const native_limits limits = given_limits;
    std::ptrdiff_t i = begin;
    if (!last.held && i < end) {
        const native_row row = rows.row(i);
        if (!sink.keep(i, row))
            return walk_outcome{walk_stop::sink_refused, i};
        last = carried_row{true, row};
        ++i;
    }
    if (i >= end)
        return walk_outcome{walk_stop::end, end};
    // Local copies of the limits and the last row: the sink's stores
    // cannot change them, so they stay in registers; `last` is written
    // back once.
    native_row kept = last.row;
    walk_outcome outcome{walk_stop::end, end};
    while (i < end) {
        native_row row = rows.row(i);
        if (!retains_row<Nans>(limits, kept, row)) {
            const std::ptrdiff_t lead_end = end - i > rows_before_blocks ? i + rows_before_blocks : end;
            for (++i; i < lead_end; ++i) {
                row = rows.row(i);
                if (retains_row<Nans>(limits, kept, row))
                    break;
            }
            if (i == lead_end) {
                i = next_retained_packed<Nans>(rows, i, end, limits, kept);
                if (i == end)
                    break;
                row = rows.row(i);
            }
        }
        if (!sink.keep(i, row)) {
            outcome = walk_outcome{walk_stop::sink_refused, i};
            break;
        }
        kept = row;
        ++i;
    }
    last.row = kept;
    return outcome;
}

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

// How far ahead the state of a row's series is fetched: the states of
// thousands of interleaved series do not fit the nearest caches.
inline constexpr std::ptrdiff_t rows_fetched_ahead = 16;

// From row `i` on, the first row that is retained (`retained`), or where the
// walk must stop; nothing is called in this stretch, so the compiler keeps
// the last rows and the limits in registers.  `s` and `row` are the row's.
// `Nans` is the rule's way with NaN values (see selection_rule.h).
template <nan_rule Nans = nan_rule::difference, class Rows, class Series>
walk_outcome next_retained_row(const Rows &rows, const Series &series, std::ptrdiff_t i, std::ptrdiff_t end,
                               const native_limits *limits, const carried_row *last, std::size_t &s,
                               native_row &row) noexcept
{
    for (; i < end; ++i) {
        if constexpr (hints_series<Series>) {
            if (end - i > rows_fetched_ahead) {
                const std::size_t ahead = series.series_hint(i + rows_fetched_ahead);
                __builtin_prefetch(&last[ahead]);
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

// Rows [begin, end) in order.  A row is retained when it is the first of its
// series or `retains_row` says so after that series' last retained row;
// `limits` and `last` are indexed by series, and `last` follows every row
// the sink takes.
//
//   Rows:   bool read(std::ptrdiff_t i, native_row &row) const
//   Series: bool series_of(std::ptrdiff_t i, std::size_t &series) const
//   Sink:   bool keep(std::ptrdiff_t i, const native_row &row)
template <nan_rule Nans = nan_rule::difference, class Rows, class Series, class Sink>
walk_outcome walk_rows(const Rows &rows, const Series &series, std::ptrdiff_t begin, std::ptrdiff_t end,
                       const native_limits *limits, carried_row *last, Sink &sink) noexcept
{
    if constexpr (std::is_same_v<Series, single_series> && may_be_packed<Rows>) {
        packed_rows packed;
        if (rows.packed(packed))
            return walk_packed_rows<Nans>(packed, begin, end, *limits, *last, sink);
    }
    for (std::ptrdiff_t i = begin;; ++i) {
        std::size_t s;
        native_row row;
        const walk_outcome found = next_retained_row<Nans>(rows, series, i, end, limits, last, s, row);
        if (found.stop != walk_stop::retained)
            return found;
        i = found.row;
        if (!sink.keep(i, row))
            return walk_outcome{walk_stop::sink_refused, i};
        last[s] = carried_row{true, row};
    }
}

}  // namespace dead_band

#endif
