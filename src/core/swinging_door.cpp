#include "core/swinging_door.h"

namespace dead_band {

door_state empty_door_state() noexcept
{
    const door_point none{0, 0.0, 0, -1};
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

}  // namespace dead_band
