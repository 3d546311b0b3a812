#include "core/reconstruction_errors.h"

#include <cmath>

#include "core/tuning.h"

namespace dead_band {

namespace {

// Differences and products of times as numpy computes them on int64: modulo
// 2^64, never undefined.
std::int64_t wrapped_difference(std::int64_t later, std::int64_t earlier) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier));
}

std::int64_t wrapped_product(std::int64_t time, std::int64_t factor) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(time) * static_cast<std::uint64_t>(factor));
}

using tuning::compact_after;

}  // namespace

// The readings between the last kept row and the next one.  The line joins
// the two only where time moves forward from the last kept row to both;
// elsewhere it holds, as the reconstruction of the in-memory API does.  The
// figures are summed in locals: stores to them could otherwise alias the
// readings, and be reloaded each row.
void reconstruction_errors::measure_before(series_state &state, const timed_reading *readings, std::size_t count,
                                           const timed_reading &next_kept) noexcept
{
    // Nothing to reconstruct from before the first kept row: no reading is compared.
    if (!state.has_last)
        return;
    error_figures hold = state.hold;
    error_figures linear = state.linear;
    const timed_reading last = state.last;
    const bool forward = next_kept.time > last.time;
    const double span = static_cast<double>(wrapped_difference(next_kept.time, last.time));
    const double rise = next_kept.value - last.value;
    for (std::size_t i = 0; i < count; ++i) {
        const timed_reading reading = readings[i];
        double line = last.value;
        if (forward && reading.time > last.time)
            line = last.value + static_cast<double>(wrapped_difference(reading.time, last.time)) / span * rise;
        hold.add(std::fabs(reading.value - last.value));
        linear.add(std::fabs(reading.value - line));
    }
    state.hold = hold;
    state.linear = linear;
}

void reconstruction_errors::drop_measured(series_state &state) noexcept
{
    std::vector<timed_reading> &waiting = state.waiting;
    if (state.first == waiting.size()) {
        waiting.clear();
        state.first = 0;
        return;
    }
    if (state.first < compact_after || 2 * state.first < waiting.size())
        return;
    // Moving within the buffer allocates nothing.
    const auto measured = static_cast<std::ptrdiff_t>(state.first);
    waiting.erase(waiting.begin(), waiting.begin() + measured);
    state.first = 0;
}

bool reconstruction_errors::keep(std::size_t code, std::int64_t position) noexcept
{
    if (code >= states_.size())
        return false;
    series_state &state = states_[code];
    const std::size_t waiting = state.waiting.size() - state.first;
    if (position < state.first_position
        || static_cast<std::uint64_t>(position - state.first_position) >= static_cast<std::uint64_t>(waiting))
        return false;
    const std::size_t at = state.first + static_cast<std::size_t>(position - state.first_position);
    const timed_reading kept_reading = state.waiting[at];
    measure_before(state, state.waiting.data() + state.first, at - state.first, kept_reading);
    // Both reconstructions give a kept reading its own value.
    state.hold.add(std::fabs(kept_reading.value - kept_reading.value));
    state.linear.add(std::fabs(kept_reading.value - kept_reading.value));
    state.last = kept_reading;
    state.has_last = true;
    ++state.kept;
    state.first = at + 1;
    state.first_position = position + 1;
    drop_measured(state);
    return true;
}

void reconstruction_errors::finish() noexcept
{
    for (series_state &state : states_) {
        const double held = state.has_last ? state.last.value : std::numeric_limits<double>::quiet_NaN();
        for (std::size_t i = state.first; i < state.waiting.size(); ++i) {
            const double error = std::fabs(state.waiting[i].value - held);
            state.hold.add(error);
            state.linear.add(error);
        }
        state.first_position += static_cast<std::int64_t>(state.waiting.size() - state.first);
        state.first = state.waiting.size();
        drop_measured(state);
    }
}

void reconstruction_errors::rescale(std::int64_t factor) noexcept
{
    for (series_state &state : states_) {
        state.last.time = wrapped_product(state.last.time, factor);
        for (std::size_t i = state.first; i < state.waiting.size(); ++i)
            state.waiting[i].time = wrapped_product(state.waiting[i].time, factor);
    }
}

}  // namespace dead_band
