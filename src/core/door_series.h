// The swinging door of one series among many, as a many-series walk carries
// it from chunk to chunk: the door's own state and, for two stages (dead
// band, then swinging door), the reading that waits for the first stage.
//
// The first stage passes on its exceptions, the reading just before each
// exception and the series' last reading.  Whether a reading that is no
// exception goes on is told only by the series' next reading, so it waits:
// the next reading replaces it when that is no exception either, and sends
// it on first when it is one.  The end of the input sends on the last one.
#ifndef DEAD_BAND_CORE_DOOR_SERIES_H
#define DEAD_BAND_CORE_DOOR_SERIES_H

#include <cstdint>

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

// One stage: every reading goes to the door.
inline void series_take(const door_settings &settings, series_door &series, const door_point &reading,
                        door_sink &sink) noexcept
{
    door_take(settings, series.door, reading, sink);
}

// Two stages: `exception` tells whether the first stage keeps the reading.
inline void series_take_passed_on(const door_settings &settings, series_door &series, const door_point &reading,
                                  bool exception, door_sink &sink) noexcept
{
    if (!exception) {
        series.waited = reading;
        series.waiting = true;
        return;
    }
    if (series.waiting) {
        series.waiting = false;
        door_take(settings, series.door, series.waited, sink);
    }
    door_take(settings, series.door, reading, sink);
}

// The positions of the readings whose keeping later readings decide: the
// door's held or passed reading, and the waiting one.  At most two.
template <class Out>
void series_undecided(const series_door &series, Out &&out) noexcept
{
    const door_state &door = series.door;
    if (door.holding)
        out(door.held.position);
    else if (door.passing)
        out(door.passed.position);
    if (series.waiting)
        out(series.waited.position);
}

// End of input: the waiting reading goes on, and the door keeps the last
// reading unless it is the anchor.  At most two positions.
inline void series_finish(const door_settings &settings, series_door &series, door_sink &sink) noexcept
{
    if (series.waiting) {
        series.waiting = false;
        door_take(settings, series.door, series.waited, sink);
    }
    door_finish(series.door, sink);
}

}  // namespace dead_band

#endif
