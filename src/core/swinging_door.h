// Swinging-door trending on native numbers: plain C++, no interpreter
// objects, one reading at a time with the state carried across chunks.
//
// A segment starts at the last kept row A (the anchor).  Every later
// reading i, at tau_i = t_i - t_A > 0 and d_i = y_i - y_A, narrows a corridor
// of slopes from A: its lower slope (d_i - E) / tau_i and its upper slope
// (d_i + E) / tau_i, E the deviation.  The corridor only narrows.  The last
// reading taken into the segment is held (H); when the next reading N cannot
// join the segment, H is kept and becomes the anchor, and N is judged again
// from there.  Kept rows are always input rows, never computed points.
//
// Two door tests decide whether a finite N joins a finite anchor's segment:
//
// - strict (the default): N joins when its slope d_N / tau_N lies in the
//   corridor of the readings strictly between A and N.  One division and two
//   comparisons, then two divisions to narrow the corridor by N: O(1) a
//   reading, never a rescan.
// - classic (the door test as historians describe it): N joins when, with
//   N's own slopes taken into the corridor, its largest lower slope does not
//   exceed its smallest upper slope.
// - reach (the farthest reach of the strict test): N is a candidate when its
//   slope lies in the corridor of the readings strictly between A and N, as
//   for strict, but a reading that is no candidate does not end the
//   segment: it trails the last candidate (the held reading) while the
//   corridor, N's own slopes included, is not empty.  Once it is empty no
//   later reading can be a candidate: the held reading, the last candidate,
//   is kept and the trailing readings are walked again from it.  The trail
//   (the readings after the last candidate) is the memory of this variant:
//   when it would grow past `longest_trail` readings, the segment ends at
//   the held reading as it does for max_time.
//
// Besides the door, a segment also ends, before any door test, when N
//   - lies at or before the previous reading of the segment (H, or A without
//     one): equal timestamps and a step back never reach a division;
//   - has a quality other than A's: a segment never spans two qualities, so
//     H and then N are kept;
//   - lies more than max_time after A: H is kept as the heartbeat;
//   - is not a finite number while A is: no line runs through it (NaN or
//     infinite), so H and N are kept.
// When the segment ends with no held reading (N right after A), N itself is
// kept and becomes the anchor.  Readings that lie after A by no more than
// min_time are passed over: never kept, never held, and they do not narrow
// the corridor, so the bound below does not cover them.  A time step back
// or an equal timestamp is no such reading: it always ends the segment.
//
// An anchor that is not a finite number starts a segment that takes only
// readings equal to it (NaN equals NaN, an infinity the same infinity); the
// first other reading is kept without its held reading, since a linear
// reconstruction from a NaN anchor is NaN up to the next kept row anyway.
// So a run of NaNs keeps its first row, and the first number after it is
// kept.
//
// End of input: `door_finish` keeps the last reading seen unless it is the
// anchor, even within min_time of A, so the tail is bounded too.
//
// ---- The strict bound ----
//
// Let A and K be consecutive kept rows with K the held reading of A's
// segment (kept when the segment ended or at the end of input), and i a
// reading dropped between them that was taken into the segment (not passed
// over).  In exact arithmetic: K joined the segment because its slope
// s = d_K / tau_K lay within [ (d_i - E) / tau_i, (d_i + E) / tau_i ] for
// every reading i between A and K, which were all in the corridor when K
// came.  Multiplying by tau_i > 0, y_i - E <= y_A + s * tau_i <= y_i + E: the
// straight line from A to K, at t_i, lies within E of y_i.  The rows kept for
// the other endings add no dropped reading between two kept rows.
//
// In double arithmetic (u = 2^-53, fl(a op b) = (a op b)(1 + delta) with
// |delta| <= u, barring overflow and underflow; time distances below 2^53 ms,
// about 285,000 years, so tau is exact):
//   D_i = fl(y_i - y_A) = d_i (1 + delta);
//   U_i = fl(fl(D_i + E) / tau_i) = (D_i + E)(1 + theta) / tau_i and
//   L_i = (D_i - E)(1 + theta') / tau_i with |theta|, |theta'| <= 2u;
//   s = fl(D_K / tau_K) = s* (1 + theta''), s* = d_K / tau_K, |theta''| <= 2u.
// K joined, so L_i <= s <= U_i; times tau_i and with |D_i - d_i| <= u |d_i|:
//   |s tau_i - d_i| <= E + 3u (|d_i| + E)            (to first order in u),
// and since |s* - s| tau_i <= 2u |s tau_i|, the exact line from A to K misses
//   y_i by at most E + 5u (|d_i| + E).
// Evaluating that line as y_A + (y_K - y_A) * ((t_i - t_A) / (t_K - t_A)) in
// double adds at most 4u |d_K| + u |y_A|.  With |d_i| <= |y_i| + |y_A| and
// |d_K| <= |y_K| + |y_A|, the computed reconstruction r_i satisfies
//   |r_i - y_i| <= E + 10u (E + |y_A| + |y_i| + |y_K|),
// so E + 16u (E + |y_A| + |y_i| + |y_K|) bounds it with room for the terms
// in u^2.
//
// The reach variant keeps only candidates (and the rows of the other
// endings), and a candidate passes the strict test of the readings between
// A and it, so the strict bound and its proof hold for it unchanged.
//
// Underflow: the deviation is at least 2^-900 (smaller ones are refused).
// Sums and differences of doubles that fall in the subnormal range are
// exact; a quotient by tau, or a product, that falls there is off by at
// most 2^-1075 beyond the relative error above.  Times a time distance
// tau < 2^64, that moves a line by at most 2^-1011 < 2^-110 E, well within
// the room left for the terms in u^2: the bound holds for every finite value,
// subnormal ones included.  A deviation below 2^-900 has no such room
// (values 0, 1e-316, 0 a day apart with E = 1e-318 give slopes that round
// to 0 and miss the middle reading by 100 E): scale such values first.
//
// ---- The classic bound ----
//
// When K joined, the corridor of all readings from A's successor to K (K
// included) was not empty: some slope c lay within every reading's slopes,
// so |c tau_j - d_j| <= E for each of them, K too.  The line from A to K
// then differs from the line of slope c by (tau_i / tau_K) |d_K - c tau_K|
// <= E at t_i <= t_K, and misses y_i by at most 2E.  The same rounding
// analysis gives 2E + 11u (E + |y_A| + |y_i| + |y_K|).
//
// ---- Two stages: dead band, then swinging door ----
//
// A first stage that keeps every exception (a reading more than the dead
// band b from the last exception, a quality change, a heartbeat), and also
// passes on the reading just before each exception and the last row, gives
// the door stage its survivors.  A reading r that the first stage drops lies,
// in time order, between two consecutive survivors X and P: X the last
// exception before r and P the reading just before the next exception (or
// the last row).  Neither r nor P is an exception, so |y_r - y_X| <= b and
// |y_P - y_X| <= b.  No kept row of the door stage lies strictly between X
// and P (they are consecutive survivors), so one straight line L of the
// door stage spans [t_X, t_P], within E of both X and P.  L(t_r) lies between
// L(t_X) and L(t_P), hence within [y_X - b - E, y_X + b + E], while y_r lies
// within [y_X - b, y_X + b]: |L(t_r) - y_r| <= E + 2b.  With min_time m the
// first stage does not look at readings within m of the last exception, so
// the argument holds for a reading r more than m after X (P, no earlier
// than r, is then too).  The door stage runs with min_time 0 (the dead
// band has spaced the exceptions already): passing over survivors again
// could pass over an exception and leave the readings after it unchecked.
// Without the reading
// before each exception no bound exists: dead band 1, readings 0 at
// t = 0..9 and 10 at t = 10 keep t = 0 and t = 10, and the line misses the
// reading at t = 9 by 9.  The dead band compares single-precision
// differences, which widens b by a relative 2^-24.
#ifndef DEAD_BAND_CORE_SWINGING_DOOR_H
#define DEAD_BAND_CORE_SWINGING_DOOR_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/selection_rule.h"

namespace dead_band {

enum class door_variant { strict, classic, reach };

// The smallest deviation the door takes: see the underflow note above.
inline constexpr double smallest_deviation = 0x1p-900;

struct door_settings {
    double deviation;
    time_threshold min_time;
    time_threshold max_time;
    door_variant variant;
};

// A reading with its position counted in the whole stream.
struct door_point {
    std::int64_t timestamp;
    double value;
    std::int64_t quality;
    std::int64_t position;
};

// Everything carried from one reading to the next.  `lower` and `upper`
// bound the slopes from the anchor: for strict, of the readings up to the
// held one; for classic, the same (the next reading's slopes are taken in
// during its test).  Without readings they are -inf and +inf.
struct door_state {
    bool started;
    bool holding;
    bool passing;  // `passed` is the last reading, passed over within min_time
    door_point anchor;
    door_point held;
    door_point passed;
    double lower;
    double upper;
};

// Where kept positions go: room for every position a call can keep.
struct door_sink {
    std::int64_t *data;
    std::int64_t count;

    void keep(std::int64_t position) noexcept { data[count++] = position; }
};

inline constexpr double no_lower_slope = -std::numeric_limits<double>::infinity();
inline constexpr double no_upper_slope = std::numeric_limits<double>::infinity();

door_state empty_door_state() noexcept;

// Whether NaN or an infinity joins a segment anchored on `anchor`.
inline bool same_non_finite(double value, double anchor) noexcept
{
    return (std::isnan(value) && std::isnan(anchor)) || value == anchor;
}

enum class door_verdict {
    joins,          // N becomes the held reading
    trails,         // reach: N is taken into the segment but is no candidate
    passed_over,    // within min_time of the anchor
    ends,           // the held reading (or N, without one) is kept
    ends_after_run  // a non-finite run ends: N is kept, its held reading not
};

// The corridor narrowed by one reading's slope.
inline double narrower_lower(double bound, double slope) noexcept
{
    return slope > bound ? slope : bound;
}

inline double narrower_upper(double bound, double slope) noexcept
{
    return slope < bound ? slope : bound;
}

// The door test for finite N after a finite anchor; on `joins` (and
// `trails`) the corridor has been narrowed by N.
inline door_verdict door_test(const door_settings &settings, door_state &state, double tau, double d) noexcept
{
    const double lower = (d - settings.deviation) / tau;
    const double upper = (d + settings.deviation) / tau;
    if (settings.variant == door_variant::strict) {
        const double slope = d / tau;
        if (state.holding && !(state.lower <= slope && slope <= state.upper))
            return door_verdict::ends;
        state.lower = narrower_lower(state.lower, lower);
        state.upper = narrower_upper(state.upper, upper);
        return door_verdict::joins;
    }
    const double narrowed_lower = narrower_lower(state.lower, lower);
    const double narrowed_upper = narrower_upper(state.upper, upper);
    if (settings.variant == door_variant::reach) {
        const double slope = d / tau;
        const bool candidate = state.lower <= slope && slope <= state.upper;
        if (!candidate && narrowed_lower > narrowed_upper)
            return door_verdict::ends;
        state.lower = narrowed_lower;
        state.upper = narrowed_upper;
        return candidate ? door_verdict::joins : door_verdict::trails;
    }
    if (narrowed_lower > narrowed_upper)
        return door_verdict::ends;
    state.lower = narrowed_lower;
    state.upper = narrowed_upper;
    return door_verdict::joins;
}

// The verdict on a reading whose previous reading in the segment lies at
// `previous`.
inline door_verdict judge_after(const door_settings &settings, door_state &state, const door_point &reading,
                                std::int64_t previous) noexcept
{
    const door_point &anchor = state.anchor;
    if (reading.timestamp <= previous)
        return door_verdict::ends;
    const std::uint64_t distance =
        static_cast<std::uint64_t>(reading.timestamp) - static_cast<std::uint64_t>(anchor.timestamp);
    if (!settings.min_time.exceeded_by(distance))
        return door_verdict::passed_over;
    if (reading.quality != anchor.quality || settings.max_time.exceeded_by(distance))
        return door_verdict::ends;
    if (!std::isfinite(anchor.value))
        return same_non_finite(reading.value, anchor.value) ? door_verdict::joins : door_verdict::ends_after_run;
    if (!std::isfinite(reading.value))
        return door_verdict::ends;
    return door_test(settings, state, static_cast<double>(distance), reading.value - anchor.value);
}

inline door_verdict judge_reading(const door_settings &settings, door_state &state, const door_point &reading) noexcept
{
    return judge_after(settings, state, reading, state.holding ? state.held.timestamp : state.anchor.timestamp);
}

inline void anchor_at(door_state &state, const door_point &point) noexcept
{
    state.anchor = point;
    state.holding = false;
    state.passing = false;
    state.lower = no_lower_slope;
    state.upper = no_upper_slope;
}

// Take the next reading; positions made final go to `sink` (at most two).
inline void door_take(const door_settings &settings, door_state &state, const door_point &reading,
                      door_sink &sink) noexcept
{
    if (!state.started) {
        state.started = true;
        anchor_at(state, reading);
        sink.keep(reading.position);
        return;
    }
    door_verdict verdict = judge_reading(settings, state, reading);
    if (verdict == door_verdict::ends && state.holding) {
        sink.keep(state.held.position);
        anchor_at(state, state.held);
        verdict = judge_reading(settings, state, reading);
    }
    switch (verdict) {
    case door_verdict::joins:
    case door_verdict::trails:  // reach only, walked by reach_take
        state.held = reading;
        state.holding = true;
        state.passing = false;
        return;
    case door_verdict::passed_over:
        state.passed = reading;
        state.passing = true;
        return;
    case door_verdict::ends:
    case door_verdict::ends_after_run:
        sink.keep(reading.position);
        anchor_at(state, reading);
        return;
    }
}

// End of input: keep the last reading unless it is the anchor.  The stream
// may go on from there, with that reading as the anchor.
void door_finish(door_state &state, door_sink &sink) noexcept;

// The walk's common case, kept in locals that the compiler holds in
// registers: a segment with a finite anchor and a held reading, where the
// next reading moves time forward, has the anchor's quality, lies beyond
// min_time and within max_time of the anchor and is a finite number.  Such
// a reading is judged by the door test alone; every other one goes to
// door_take (reach_take), the run stored into the state before and loaded
// from it after.  The run decides exactly as door_take does.
struct door_run {
    std::uint64_t beyond;  // a reading at this distance from the anchor or nearer is passed over
    std::uint64_t within;  // one farther than this ends the segment (0: every one does)
    double deviation;
    bool active;
    std::int64_t anchor_timestamp;
    double anchor_value;
    std::int64_t quality;   // the anchor's, and so the held reading's
    std::int64_t previous;  // the timestamp of the segment's last reading
    double lower;
    double upper;
    std::int64_t held_timestamp;  // the held reading, field by field: a
    double held_value;            // struct of them would stay in memory
    std::int64_t held_position;
};

inline door_run start_door_run(const door_settings &settings) noexcept
{
    // Readings of a run lie after the held one, so at a distance of at
    // least 1: a limit that every distance exceeds is one beyond 0.
    const std::uint64_t beyond = settings.min_time.always ? 0 : settings.min_time.above;
    const std::uint64_t within = settings.max_time.always ? 0 : settings.max_time.above;
    door_run run{};
    run.beyond = beyond;
    run.within = within;
    run.deviation = settings.deviation;
    run.active = false;
    return run;
}

// `previous` is the timestamp of the segment's last reading (the held one,
// or the last of the reach variant's trail).
inline void load_door_run(door_run &run, const door_state &state, std::int64_t previous) noexcept
{
    run.active = state.started && state.holding && std::isfinite(state.anchor.value);
    run.anchor_timestamp = state.anchor.timestamp;
    run.anchor_value = state.anchor.value;
    run.quality = state.anchor.quality;
    run.previous = previous;
    run.lower = state.lower;
    run.upper = state.upper;
    run.held_timestamp = state.held.timestamp;
    run.held_value = state.held.value;
    run.held_position = state.held.position;
}

inline void store_door_run(const door_run &run, door_state &state) noexcept
{
    if (!run.active)
        return;
    state.lower = run.lower;
    state.upper = run.upper;
    state.held = door_point{run.held_timestamp, run.held_value, run.quality, run.held_position};
}

inline void door_run_holds(door_run &run, const door_point &reading) noexcept
{
    run.held_timestamp = reading.timestamp;
    run.held_value = reading.value;
    run.held_position = reading.position;
}

// Whether `reading` is one the run judges; then `tau` and `d` are its
// distance and difference from the anchor.
inline bool run_judges(const door_run &run, const door_point &reading, double &tau, double &d) noexcept
{
    if (!run.active || reading.timestamp <= run.previous || reading.quality != run.quality)
        return false;
    const std::uint64_t distance =
        static_cast<std::uint64_t>(reading.timestamp) - static_cast<std::uint64_t>(run.anchor_timestamp);
    if (distance <= run.beyond || distance > run.within || !std::isfinite(reading.value))
        return false;
    tau = static_cast<double>(distance);
    d = reading.value - run.anchor_value;
    return true;
}

// Strict and classic: whether `reading` joins the run's segment (the run
// then holds it), false for a reading that door_take must take.
template <door_variant Variant>
inline bool door_run_joins(door_run &run, const door_point &reading) noexcept
{
    static_assert(Variant != door_variant::reach, "the reach variant's run also walks its trail");
    double tau;
    double d;
    if (!run_judges(run, reading, tau, d))
        return false;
    const double lower = (d - run.deviation) / tau;
    const double upper = (d + run.deviation) / tau;
    if constexpr (Variant == door_variant::strict) {
        const double slope = d / tau;
        if (!(run.lower <= slope && slope <= run.upper))
            return false;
        run.lower = narrower_lower(run.lower, lower);
        run.upper = narrower_upper(run.upper, upper);
    }
    else {
        const double narrowed_lower = narrower_lower(run.lower, lower);
        const double narrowed_upper = narrower_upper(run.upper, upper);
        if (narrowed_lower > narrowed_upper)
            return false;
        run.lower = narrowed_lower;
        run.upper = narrowed_upper;
    }
    door_run_holds(run, reading);
    run.previous = reading.timestamp;
    return true;
}

// The most readings that trail the held reading of the reach variant.
inline constexpr std::size_t longest_trail = std::size_t{1} << 16;

// The reach variant's readings after the held reading (the last
// candidate), in order: data[first, walked) are taken into the segment,
// data[walked, last) wait to be walked.  The owner gives room for
// `capacity` readings: every reading it appends, or at least
// 2 x longest_trail + 2 (the trail then moves to the front when it reaches
// the end).
struct door_trail {
    door_point *data;
    std::size_t capacity;
    std::size_t first;
    std::size_t walked;
    std::size_t last;

    bool empty() const noexcept { return first == last; }
    std::size_t length() const noexcept { return last - first; }
};

// Make room at the end of the trail for one reading.
void make_trail_room(door_trail &trail) noexcept;

// The segment ends at the held reading: it is kept and the trail waits to
// be walked again from it.
void reach_end_segment(door_state &state, door_trail &trail, door_sink &sink) noexcept;

// Walk the trail's waiting readings, walking again from each new anchor.
void reach_walk(const door_settings &settings, door_state &state, door_trail &trail, door_sink &sink) noexcept;

// The reach variant's door_take: positions made final go to `sink` (any
// number of the trail's readings, and the reading itself).
inline void reach_take(const door_settings &settings, door_state &state, door_trail &trail, const door_point &reading,
                       door_sink &sink) noexcept
{
    if (!state.started) {
        door_take(settings, state, reading, sink);
        return;
    }
    if (trail.length() >= longest_trail) {
        reach_end_segment(state, trail, sink);
        reach_walk(settings, state, trail, sink);
    }
    make_trail_room(trail);
    trail.data[trail.last++] = reading;
    reach_walk(settings, state, trail, sink);
}

// The timestamp of the reach variant's last reading taken into the
// segment: the last of the trail, the held reading or the anchor.
inline std::int64_t reach_previous(const door_state &state, const door_trail &trail) noexcept
{
    if (!trail.empty())
        return trail.data[trail.last - 1].timestamp;
    return state.holding ? state.held.timestamp : state.anchor.timestamp;
}

// The reach variant's run, between readings (the trail then is walked to
// its end): whether it takes `reading`, which joins (the run then holds it
// and the trail empties) or trails (appended to the trail), false for a
// reading that reach_take must take.
inline bool reach_run_takes(door_run &run, door_trail &trail, const door_point &reading) noexcept
{
    double tau;
    double d;
    if (trail.length() >= longest_trail || !run_judges(run, reading, tau, d))
        return false;
    const double slope = d / tau;
    const bool candidate = run.lower <= slope && slope <= run.upper;
    const double narrowed_lower = narrower_lower(run.lower, (d - run.deviation) / tau);
    const double narrowed_upper = narrower_upper(run.upper, (d + run.deviation) / tau);
    if (!candidate && narrowed_lower > narrowed_upper)
        return false;
    run.lower = narrowed_lower;
    run.upper = narrowed_upper;
    run.previous = reading.timestamp;
    if (candidate) {
        door_run_holds(run, reading);
        trail.first = trail.last;
        trail.walked = trail.last;
        return true;
    }
    if (trail.last == trail.capacity)
        make_trail_room(trail);
    trail.data[trail.last++] = reading;
    trail.walked = trail.last;
    return true;
}

// End of input for the reach variant: the segment ends at the last
// candidate, the trail is walked again from it until it is empty, and the
// last reading is kept as by door_finish.
void reach_finish(const door_settings &settings, door_state &state, door_trail &trail, door_sink &sink) noexcept;

}  // namespace dead_band

#endif
