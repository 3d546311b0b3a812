// The swinging door of one series among many, as a many-series walk carries
// it from chunk to chunk: the door's own state and, for two stages (dead
// band, then swinging door), the reading that waits for the first stage.
//
// The first stage passes on its exceptions, the reading just before each
// exception and the series' last reading.  Whether a reading that is no
// exception goes on is told only by the series' next reading, so it waits:
// the next reading replaces it when that is no exception either, and sends
// it on first when it is one.  The end of the input sends on the last one.
//
// A series of the reach variant also has its trail (the readings after its
// last candidate, see core/swinging_door.h) in storage of its own, which
// grows and shrinks with the trail: room for at most four times the trail's
// readings (and never less than `smallest_trail_room`), and none before the
// series' first reading or after its end.
#ifndef DEAD_BAND_CORE_DOOR_SERIES_H
#define DEAD_BAND_CORE_DOOR_SERIES_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/swinging_door.h"

namespace dead_band {

struct series_door {
    door_state door;
    bool waiting;
    door_point waited;
};

inline series_door empty_series_door() noexcept
{
    return series_door{empty_door_state(), false, door_point{0, 0.0, 0, -1}};
}

/* ---- the reach variant's trail storage ---- */

inline constexpr std::size_t smallest_trail_room = 8;

inline door_trail empty_trail() noexcept
{
    return door_trail{nullptr, 0, 0, 0, 0};
}

// The trail's readings moved into storage of `capacity` readings (at least
// its length), starting at the front; false, the trail untouched, when
// there is no memory for it.
inline bool move_trail(door_trail &trail, std::size_t capacity) noexcept
{
    const std::size_t length = trail.length();
    if (trail.first > 0)
        std::memmove(trail.data, trail.data + trail.first, length * sizeof *trail.data);
    trail.walked -= trail.first;
    trail.first = 0;
    trail.last = length;
    if (capacity == trail.capacity)
        return true;
    void *moved = std::realloc(trail.data, capacity * sizeof *trail.data);
    if (moved == nullptr)
        return false;
    trail.data = static_cast<door_point *>(moved);
    trail.capacity = capacity;
    return true;
}

// Room for one more reading at the end: the trail moves to the front when
// that frees at least half the storage, else the storage doubles.  False
// when there is no memory.
inline bool room_for_one(door_trail &trail) noexcept
{
    if (trail.last < trail.capacity)
        return true;
    if (trail.length() <= trail.capacity / 2 && trail.capacity > 0)
        return move_trail(trail, trail.capacity);
    return move_trail(trail, trail.capacity == 0 ? smallest_trail_room : 2 * trail.capacity);
}

// After a walk: an empty trail starts again at the front; storage four
// times the trail's length is halved (a failed shrink keeps the storage).
inline void fit_trail(door_trail &trail) noexcept
{
    if (trail.empty()) {
        trail.first = trail.walked = trail.last = 0;
    }
    if (trail.capacity > smallest_trail_room && trail.length() <= trail.capacity / 4)
        move_trail(trail, trail.capacity / 2);
}

inline void release_trail(door_trail &trail) noexcept
{
    std::free(trail.data);
    trail = empty_trail();
}

/* ---- taking readings ---- */

// One reading into the door of one of the variants: `trail` is the series'
// trail for the reach variant and null for the others.  False, with the
// door untouched, when the trail has no memory to grow.
inline bool door_take_any(const door_settings &settings, door_state &door, door_trail *trail, const door_point &reading,
                          door_sink &sink) noexcept
{
    if (trail == nullptr) {
        door_take(settings, door, reading, sink);
        return true;
    }
    if (!room_for_one(*trail))
        return false;
    reach_take(settings, door, *trail, reading, sink);
    fit_trail(*trail);
    return true;
}

// One stage: every reading goes to the door.
inline bool series_take(const door_settings &settings, series_door &series, door_trail *trail,
                        const door_point &reading, door_sink &sink) noexcept
{
    return door_take_any(settings, series.door, trail, reading, sink);
}

// Two stages: `exception` tells whether the first stage keeps the reading.
// False when a trail has no memory to grow; the series then no longer
// follows its readings.
inline bool series_take_passed_on(const door_settings &settings, series_door &series, door_trail *trail,
                                  const door_point &reading, bool exception, door_sink &sink) noexcept
{
    if (!exception) {
        series.waiting = true;
        series.waited = reading;
        return true;
    }
    if (series.waiting) {
        series.waiting = false;
        if (!door_take_any(settings, series.door, trail, series.waited, sink))
            return false;
    }
    return door_take_any(settings, series.door, trail, reading, sink);
}

// The positions of the readings whose keeping later readings decide: the
// door's held or passed reading, the trail's readings and the waiting one.
// At most two and the trail's length.
template <class Out>
void series_undecided(const series_door &series, const door_trail *trail, Out &&out) noexcept
{
    const door_state &door = series.door;
    if (door.holding)
        out(door.held.position);
    else if (door.passing)
        out(door.passed.position);
    if (trail != nullptr) {
        for (std::size_t k = trail->first; k < trail->last; ++k)
            out(trail->data[k].position);
    }
    if (series.waiting)
        out(series.waited.position);
}

// End of input: the waiting reading goes on, and the door keeps the last
// reading unless it is the anchor (for reach, after walking its trail to
// the end, which then gives back its storage).  At most two positions and
// the trail's length.  False when a trail has no memory to grow.
inline bool series_finish(const door_settings &settings, series_door &series, door_trail *trail,
                          door_sink &sink) noexcept
{
    if (series.waiting) {
        series.waiting = false;
        if (!door_take_any(settings, series.door, trail, series.waited, sink))
            return false;
    }
    if (trail == nullptr) {
        door_finish(series.door, sink);
        return true;
    }
    reach_finish(settings, series.door, *trail, sink);
    release_trail(*trail);
    return true;
}

}  // namespace dead_band

#endif
