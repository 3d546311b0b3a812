#include "core/swinging_door.h"

namespace dead_band {

door_state empty_door_state() noexcept
{
    const door_point none{0, 0.0, 0, -1};
    return door_state{false, false, none, none, none, no_lower_slope, no_upper_slope};
}

void door_finish(door_state &state, door_sink &sink) noexcept
{
    if (!state.started || state.latest.position == state.anchor.position)
        return;
    sink.keep(state.latest.position);
    anchor_at(state, state.latest);
}

}  // namespace dead_band
