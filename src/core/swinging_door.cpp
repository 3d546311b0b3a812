/*
 * Walks readings through a segment that runs from an anchor: each is judged against the state,
 * then held as the candidate end, passed over, left in the trail behind the candidate, or made the
 * end of the segment. Ending a segment at the held candidate moves the anchor there and sends the
 * trail back to be judged again. At the end of the input, reach_finish repeats this until the
 * trail is empty or no candidate is held, then door_finish keeps the last reading.
 */
#include "core/swinging_door.h"

#include <cstring>

namespace dead_band {

door_state empty_door_state() noexcept
{
    const door_point none{0, 0.0, 0, -1};
    // With all the flags false, door_finish keeps nothing for a series without readings.
    return door_state{false, false, false, none, none, none, no_lower_slope, no_upper_slope};
}

void door_finish(door_state &state, door_sink &sink) noexcept
{
    // The last reading is the held one, or one passed over, or the anchor.
    if (!state.holding && !state.passing)
        return;
    const door_point last = state.holding ? state.held : state.passed;
    sink.keep(last.position);
    anchor_at(state, last);
}

namespace {

// Where the reading at data[walked] follows in the segment.
std::int64_t previous_timestamp(const door_state &state, const door_trail &trail) noexcept
{
    if (trail.walked > trail.first)
        return trail.data[trail.walked - 1].timestamp;
    return state.holding ? state.held.timestamp : state.anchor.timestamp;
}

// The trail's readings up to and including data[walked] leave it.
void drop_through_walked(door_trail &trail) noexcept
{
    trail.first = trail.walked + 1;
    trail.walked = trail.first;
}

}  // namespace

void reach_end_segment(door_state &state, door_trail &trail, door_sink &sink) noexcept
{
    sink.keep(state.held.position);
    anchor_at(state, state.held);
    // The trailing readings were judged from the old anchor, so the walk starts over at the first
    // of them.
    trail.walked = trail.first;
}

void make_trail_room(door_trail &trail) noexcept
{
    if (trail.last < trail.capacity)
        return;
    const std::size_t length = trail.length();
    std::memmove(trail.data, trail.data + trail.first, length * sizeof *trail.data);
    // Moved before `first` is cleared, as it needs the old value: first 3, walked 6, last 8 become
    // 0, 3, 5.
    trail.walked -= trail.first;
    trail.first = 0;
    trail.last = length;
}

void reach_walk(const door_settings &settings, door_state &state, door_trail &trail, door_sink &sink) noexcept
{
    while (trail.walked < trail.last) {
        const door_point reading = trail.data[trail.walked];
        switch (judge_after(settings, state, reading, previous_timestamp(state, trail))) {
        case door_verdict::joins:
            state.held = reading;
            state.holding = true;
            state.passing = false;
            // Readings that trailed the former candidate leave too, since the new one lies beyond
            // them.
            drop_through_walked(trail);
            break;
        case door_verdict::trails:
            ++trail.walked;
            break;
        case door_verdict::passed_over:
            state.passed = reading;
            state.passing = true;
            drop_through_walked(trail);
            break;
        case door_verdict::ends:
            if (state.holding) {
                // The reading that ended the segment stays in the trail and is judged again from
                // the new anchor.
                reach_end_segment(state, trail, sink);
                break;
            }
            [[fallthrough]];
        case door_verdict::ends_after_run:
            sink.keep(reading.position);
            anchor_at(state, reading);
            drop_through_walked(trail);
            break;
        }
    }
}

void reach_finish(const door_settings &settings, door_state &state, door_trail &trail, door_sink &sink) noexcept
{
    // Readings trail only a held candidate, and each round keeps one.
    while (!trail.empty() && state.holding) {
        reach_end_segment(state, trail, sink);
        reach_walk(settings, state, trail, sink);
    }
    door_finish(state, sink);
}

}  // namespace dead_band
