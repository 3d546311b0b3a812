// The errors of two reconstructions of interleaved series from the rows a
// selection kept, measured as the rows stream by, series by series.
//
// "hold" gives every reading the value of the last kept row at or before
// it; "linear" joins the kept rows around it by a straight line in time,
// and holds the last kept value after the last kept row.  A reading's
// linear error is known only once the next kept row of its series is, so
// each series keeps its last kept row and the readings since it: memory
// follows the longest run of dropped rows, not the stream.  NaN readings,
// and readings whose reconstruction is NaN, are not compared.
#ifndef DEAD_BAND_CORE_RECONSTRUCTION_ERRORS_H
#define DEAD_BAND_CORE_RECONSTRUCTION_ERRORS_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/tuning.h"

namespace dead_band {

// The largest error, their sum and how many were compared (largest NaN
// before the first).
struct error_figures {
    double largest = std::numeric_limits<double>::quiet_NaN();
    double total = 0.0;
    std::int64_t counted = 0;

    void add(double error) noexcept
    {
        if (error != error)
            return;
        if (!(error <= largest))
            largest = error;
        total += error;
        ++counted;
    }
};

struct timed_reading {
    std::int64_t time;
    double value;
};

class reconstruction_errors {
public:
    std::size_t series() const noexcept { return states_.size(); }

    // At least `count` series, the new ones without readings.  May throw
    // std::bad_alloc, leaving the series as they were.
    void grow(std::size_t count) { states_.resize(count > states_.size() ? count : states_.size()); }

    // The next reading of series `code` (below series()).  May throw
    // std::bad_alloc, leaving that series without the reading.
    void add(std::size_t code, std::int64_t time, double value) { states_[code].waiting.push_back({time, value}); }

    // add() for rows 0 .. rows - 1, `code_at(row)` naming each row's series
    // and `reading_at(row)` giving its reading; returns the rows added, fewer
    // when a code names no series (below series()).  Each code is read once
    // and checked as it is read: another thread may rewrite the codes
    // meanwhile.  Interleaved series touch a state and a buffer a row,
    // rarely in the cache with many series: the state of a row ahead is
    // fetched, and nearer on the end of its buffer.
    template <class CodeAt, class ReadingAt>
    std::size_t add_rows(std::size_t rows, CodeAt code_at, ReadingAt reading_at)
    {
        const std::size_t series = states_.size();
        for (std::size_t row = 0; row < rows; ++row) {
            if (row + state_ahead < rows)
                prefetch(code_at(row + state_ahead));
            if (row + buffer_ahead < rows) {
                const std::size_t next_code = code_at(row + buffer_ahead);
                if (next_code < series) {
                    const series_state &next = states_[next_code];
                    __builtin_prefetch(next.waiting.data() + next.waiting.size(), 1);
                }
            }
            const std::size_t code = code_at(row);
            if (code >= series)
                return row;
            const timed_reading reading = reading_at(row);
            add(code, reading.time, reading.value);
        }
        return rows;
    }

    // The state of series `code` fetched into the cache, for a keep() soon;
    // nothing for a code that names no series.
    void prefetch(std::size_t code) const noexcept
    {
        if (code < states_.size())
            __builtin_prefetch(&states_[code]);
    }

    // The reading at `position` within series `code` was kept: the readings
    // of that series before it are measured.  False, and nothing changed,
    // when `code` names no series or no waiting reading is at that position
    // (one already measured, or not added yet).
    bool keep(std::size_t code, std::int64_t position) noexcept;

    // The end of the stream: the readings after each series' last kept row
    // are measured against that row's value.
    void finish() noexcept;

    // Every time held multiplied by `factor`, as the times move to a finer unit.
    void rescale(std::int64_t factor) noexcept;

    std::int64_t kept(std::size_t code) const noexcept { return states_[code].kept; }
    const error_figures &hold(std::size_t code) const noexcept { return states_[code].hold; }
    const error_figures &linear(std::size_t code) const noexcept { return states_[code].linear; }

private:
    static constexpr std::size_t state_ahead = tuning::error_states_ahead;
    static constexpr std::size_t buffer_ahead = tuning::error_buffers_ahead;

    struct series_state {
        // waiting[first:] are the readings after the last kept row; the
        // first of them is at `first_position` within the series.
        std::vector<timed_reading> waiting;
        std::size_t first = 0;
        std::int64_t first_position = 0;
        timed_reading last{0, std::numeric_limits<double>::quiet_NaN()};
        bool has_last = false;
        std::int64_t kept = 0;
        error_figures hold;
        error_figures linear;
    };

    static void measure_before(series_state &state, const timed_reading *readings, std::size_t count,
                               const timed_reading &next_kept) noexcept;
    static void drop_measured(series_state &state) noexcept;

    std::vector<series_state> states_;
};

}  // namespace dead_band

#endif
