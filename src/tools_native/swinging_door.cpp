/*
 * Runs a swinging-door selection over one series, chunk by chunk, and reports which row positions
 * are finally kept. swinging_door_rows checks the arguments, turns the state tuple into a
 * carried_door and allocates the output while it holds the interpreter lock. It then releases the
 * lock and walks the readings through walk_variant, which picks the strict, classic or reach loop.
 * State, trail and sink pass by reference from block to block, so a long walk can pause for
 * signals and resume. On success the state is packed into a new tuple for the caller to pass with
 * the next chunk; on failure no state is returned.
 */
#include "tools_native/swinging_door.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "capi/column_view.h"
#include "capi/limit_objects.h"
#include "capi/owned_ref.h"
#include "capi/released_lock.h"
#include "core/swinging_door.h"
#include "tools_native/held_columns.h"
#include "tools_native/row_indices.h"
#include "tools_native/timestamp_units.h"

namespace tools_native {

// CPython splits this text at the ")\n--\n\n" marker: what comes before it becomes
// __text_signature__, the rest __doc__. An edit has to keep the marker and leave no blank line
// inside the signature.
const char swinging_door_doc[] =
    "swinging_door(timestamps, values, qualities, value_mask, quality_mask, settings, state, unit,\n"
    "              rows, finish, /)\n--\n\n"
    "Walk the rows; return (RowIndices of the rows whose keeping became final, new state).\n\n"
    "Columns, masks and unit as for select; settings is\n"
    "(deviation, min_time_ms, max_time_ms, variant), variant 0 strict, 1 classic, 2 reach;\n"
    "state is None or (rows, anchor, held, passed, lower, upper, trail), each reading\n"
    "(timestamp_ms, value, quality, position) or None, trail a tuple of readings\n"
    "(six items: no trail).  rows is None or the int64 positions to walk, in their\n"
    "order, for a whole series only (state None).  With finish true the last\n"
    "reading is kept unless it is the anchor.";

namespace {

using dead_band::door_point;
using dead_band::door_settings;
using dead_band::door_sink;
using dead_band::door_state;
using dead_band::ref;

/* ---- arguments ---- */

int check_limit(PyObject *limit, const char *name) noexcept
{
    // The exact checks refuse subclasses too, so True is no limit although bool derives from int.
    if (PyLong_CheckExact(limit) || PyFloat_CheckExact(limit))
        return 0;
    PyErr_Format(PyExc_TypeError, "%s must be an exact int or float, not %.200s", name, Py_TYPE(limit)->tp_name);
    return -1;
}

int parse_variant(PyObject *variant, dead_band::door_variant &parsed) noexcept
{
    // Anything but an int becomes -1 with no exception set, so it falls through to the range check
    // and raises ValueError, as a real -1 does. An int too large for a C long has OverflowError
    // set already, and that one is passed on.
    const long code = PyLong_Check(variant) ? PyLong_AsLong(variant) : -1;
    if (code == -1 && PyErr_Occurred())
        return -1;
    if (code < 0 || code > 2) {
        PyErr_SetString(PyExc_ValueError, "the variant must be 0 (strict), 1 (classic) or 2 (reach)");
        return -1;
    }
    parsed = code == 0 ? dead_band::door_variant::strict
        : code == 1    ? dead_band::door_variant::classic
                       : dead_band::door_variant::reach;
    return 0;
}

// (deviation, min_time_ms, max_time_ms, variant); the Python package has
// checked the ranges of the times.
int parse_settings(PyObject *settings, door_settings &parsed) noexcept
{
    if (!PyTuple_Check(settings) || PyTuple_GET_SIZE(settings) != 4) {
        PyErr_SetString(PyExc_TypeError, "settings must be a tuple (deviation, min_time_ms, max_time_ms, variant)");
        return -1;
    }
    PyObject *deviation = PyTuple_GET_ITEM(settings, 0);
    PyObject *min_time = PyTuple_GET_ITEM(settings, 1);
    PyObject *max_time = PyTuple_GET_ITEM(settings, 2);
    // An int such as 1 is refused here. PyFloat_AS_DOUBLE below reads the object's memory without
    // a check of its own, so this test has to come first.
    if (!PyFloat_CheckExact(deviation)) {
        PyErr_Format(PyExc_TypeError, "deviation must be a float, not %.200s", Py_TYPE(deviation)->tp_name);
        return -1;
    }
    if (check_limit(min_time, "min_time") < 0 || check_limit(max_time, "max_time") < 0)
        return -1;
    dead_band::door_variant variant;
    if (parse_variant(PyTuple_GET_ITEM(settings, 3), variant) < 0)
        return -1;
    const double value = PyFloat_AS_DOUBLE(deviation);
    // Written as a negated "at least" so that NaN is refused: NaN compares false with everything,
    // while "value < smallest" would let it through. Infinity passes the comparison and is caught
    // by isfinite.
    if (!(value >= dead_band::smallest_deviation && std::isfinite(value))) {
        PyErr_SetString(PyExc_ValueError, "deviation must be a finite number of at least 2**-900");
        return -1;
    }
    parsed = door_settings{value, dead_band::make_time_limit(min_time).threshold,
                           dead_band::make_time_limit(max_time).threshold, variant};
    return 0;
}

int parse_int64(PyObject *item, const char *name, std::int64_t &parsed) noexcept
{
    if (!PyLong_Check(item)) {
        PyErr_Format(PyExc_TypeError, "the state's %s must be an int, not %.200s", name, Py_TYPE(item)->tp_name);
        return -1;
    }
    // -1 is both a valid value and the error mark, so only a pending exception tells them apart.
    // Ints outside the 64-bit range end in OverflowError.
    const long long value = PyLong_AsLongLong(item);
    if (value == -1 && PyErr_Occurred())
        return -1;
    parsed = value;
    return 0;
}

// None, or (timestamp_ms, value, quality, position).
int parse_point(PyObject *item, const char *name, bool &present, door_point &point) noexcept
{
    // For None the function succeeds and leaves `point` as it was, so callers go by `present`
    // before they use the point.
    present = item != Py_None;
    if (!present)
        return 0;
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 4 || !PyFloat_Check(PyTuple_GET_ITEM(item, 1))) {
        PyErr_Format(PyExc_TypeError, "the state's %s must be None or (timestamp_ms, value, quality, position)", name);
        return -1;
    }
    point.value = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(item, 1));
    return parse_int64(PyTuple_GET_ITEM(item, 0), "timestamp", point.timestamp) < 0
            || parse_int64(PyTuple_GET_ITEM(item, 2), "quality", point.quality) < 0
            || parse_int64(PyTuple_GET_ITEM(item, 3), "position", point.position) < 0
        ? -1
        : 0;
}

// Declared ahead because build_trail calls it before its definition below.
PyObject *build_point(bool present, const door_point &point) noexcept;

// What is carried between chunks: the rows of the earlier chunks (so that
// positions count in the whole series), the door's state and the reach
// variant's trail (a tuple of readings).
struct carried_door {
    std::int64_t rows;
    door_state state;
    // The state tuple among the call's arguments keeps the trail alive, so no reference is taken
    // or dropped here.
    PyObject *trail;  // borrowed, or null for none
};

Py_ssize_t trail_length(const carried_door &carried) noexcept
{
    return carried.trail == nullptr ? 0 : PyTuple_GET_SIZE(carried.trail);
}

// Reads state.holding, so the held reading must have been parsed before. An empty trail is
// accepted without one. The items themselves are checked later, by unpack_trail.
int parse_trail(PyObject *trail, carried_door &parsed) noexcept
{
    if (!PyTuple_Check(trail)) {
        PyErr_SetString(PyExc_TypeError, "the state's trail must be a tuple of readings");
        return -1;
    }
    if (PyTuple_GET_SIZE(trail) > 0 && !parsed.state.holding) {
        PyErr_SetString(PyExc_ValueError, "the state has a trail without a held reading");
        return -1;
    }
    parsed.trail = trail;
    return 0;
}

// The carried trail's readings, then room for `count` more (see
// door_trail: at most twice the longest trail).
int unpack_trail(const carried_door &carried, Py_ssize_t count, std::vector<door_point> &trail)
{
    const Py_ssize_t carried_length = trail_length(carried);
    const std::size_t most = 2 * dead_band::longest_trail + 2;
    const std::size_t room = static_cast<std::size_t>(carried_length) + static_cast<std::size_t>(count);
    // With 3 carried readings and 5 new ones, 8 places do, unless `most` is smaller. The caller
    // has already refused trails beyond longest_trail, so the carried readings fit under either
    // bound. The resize may throw std::bad_alloc, which passes out through swinging_door_rows;
    // neither function is noexcept.
    trail.resize(room < most ? room : most);
    for (Py_ssize_t k = 0; k < carried_length; ++k) {
        bool present;
        if (parse_point(PyTuple_GET_ITEM(carried.trail, k), "trail reading", present,
                        trail[static_cast<std::size_t>(k)])
            < 0)
            return -1;
        // parse_point takes None as an absent reading, which is fine for an anchor but would leave
        // a gap in a trail.
        if (!present) {
            PyErr_SetString(PyExc_TypeError, "the state's trail holds None");
            return -1;
        }
    }
    return 0;
}

// Packs readings first .. last - 1 into a tuple counted from 0: with first 4 and last 7,
// readings[4] becomes item 0 of three. When the two are equal the result is an empty tuple, as for
// the variants without a trail.
PyObject *build_trail(const std::vector<door_point> &readings, const dead_band::door_trail &trail) noexcept
{
    ref built = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(trail.last - trail.first)));
    if (!built)
        return nullptr;
    for (std::size_t k = trail.first; k < trail.last; ++k) {
        // If this fails midway, `built` drops the half-filled tuple; tuple deallocation copes with
        // the items still null.
        PyObject *point = build_point(true, readings[k]);
        if (point == nullptr)
            return nullptr;
        // Takes over the reference to `point`, so it must not be released here as well.
        PyTuple_SET_ITEM(built.get(), static_cast<Py_ssize_t>(k - trail.first), point);
    }
    return built.release();
}

int parse_state(PyObject *carried, carried_door &parsed) noexcept
{
    // Starting from the empty state makes None mean a new series, and leaves the trail null for a
    // tuple of six items.
    parsed = carried_door{0, dead_band::empty_door_state(), nullptr};
    if (carried == Py_None)
        return 0;
    // Without a trail (six items) the state is one of strict or classic.
    if (!PyTuple_Check(carried) || (PyTuple_GET_SIZE(carried) != 7 && PyTuple_GET_SIZE(carried) != 6)) {
        PyErr_SetString(PyExc_TypeError,
                        "state must be None or a tuple (rows, anchor, held, passed, lower, upper[, trail])");
        return -1;
    }
    PyObject *lower = PyTuple_GET_ITEM(carried, 4);
    PyObject *upper = PyTuple_GET_ITEM(carried, 5);
    if (!PyFloat_Check(lower) || !PyFloat_Check(upper)) {
        PyErr_SetString(PyExc_TypeError, "the state's slopes must be floats");
        return -1;
    }
    door_state &state = parsed.state;
    if (parse_int64(PyTuple_GET_ITEM(carried, 0), "rows", parsed.rows) < 0
        || parse_point(PyTuple_GET_ITEM(carried, 1), "anchor", state.started, state.anchor) < 0
        || parse_point(PyTuple_GET_ITEM(carried, 2), "held", state.holding, state.held) < 0
        || parse_point(PyTuple_GET_ITEM(carried, 3), "passed", state.passing, state.passed) < 0)
        return -1;
    // The rules a state must keep: a held or a passed reading needs an anchor, and the two exclude
    // each other. A negative row count is refused here too, since it is added to the row numbers
    // to form positions.
    if (parsed.rows < 0 || ((state.holding || state.passing) && !state.started) || (state.holding && state.passing)) {
        PyErr_SetString(PyExc_ValueError, "the state holds a held or passed reading without an anchor, or both");
        return -1;
    }
    state.lower = PyFloat_AS_DOUBLE(lower);
    state.upper = PyFloat_AS_DOUBLE(upper);
    // Comes last because parse_trail compares the trail with the held reading parsed above.
    return PyTuple_GET_SIZE(carried) == 7 ? parse_trail(PyTuple_GET_ITEM(carried, 6), parsed) : 0;
}

// The counterpart of parse_point: same four items in the same order, None for an absent reading.
// The casts matter because "L" reads a long long from the variable arguments, and int64_t may be
// another type.
PyObject *build_point(bool present, const door_point &point) noexcept
{
    if (!present)
        Py_RETURN_NONE;
    return Py_BuildValue("(LdLL)", static_cast<long long>(point.timestamp), point.value,
                         static_cast<long long>(point.quality), static_cast<long long>(point.position));
}

// Writes seven items whatever the variant, in the order parse_state reads them. "O" takes a
// reference of its own, so the local refs can release theirs on return.
PyObject *build_state(const carried_door &carried, PyObject *trail) noexcept
{
    const door_state &state = carried.state;
    ref anchor = ref::steal(build_point(state.started, state.anchor));
    if (!anchor)
        return nullptr;
    ref held = ref::steal(build_point(state.holding, state.held));
    if (!held)
        return nullptr;
    ref passed = ref::steal(build_point(state.passing, state.passed));
    if (!passed)
        return nullptr;
    return Py_BuildValue("(LOOOddO)", static_cast<long long>(carried.rows), anchor.get(), held.get(), passed.get(),
                         state.lower, state.upper, trail);
}

int check_argument_count(Py_ssize_t nargs) noexcept
{
    // The entry point indexes args[5] to args[9] directly, relying on this exact count.
    if (nargs == 10)
        return 0;
    PyErr_Format(PyExc_TypeError, "swinging_door() takes exactly 10 arguments (%zd given)", nargs);
    return -1;
}

/* ---- the listed rows ---- */

// rows is None (every row, in order) or int64 positions of the columns'
// rows.  The positions are checked as the walk reads them, each read once:
// another thread may rewrite them while the walk runs without the lock.
int acquire_listed_rows(PyObject *listed, dead_band::column_view &view) noexcept
{
    return dead_band::acquire_column_view(listed, dead_band::long_long_element, view);
}

// Shows the position as the walk copied it, not read again from the list, so the message names the
// value that was refused even if the list has changed since.
void raise_unlisted_row(Py_ssize_t k, std::int64_t position, Py_ssize_t rows) noexcept
{
    PyErr_Format(PyExc_IndexError, "rows[%zd] = %lld is no row of columns of %zd rows", k,
                 static_cast<long long>(position), rows);
}

/* ---- the walk, without the interpreter lock ---- */

// Which row the k-th reading is: row k, or the k-th of a list of positions,
// false for a position outside the columns (`position` then holds it).
struct all_rows {
    bool row_of(Py_ssize_t k, Py_ssize_t &row, std::int64_t &) const noexcept
    {
        // Leaves the position argument alone and cannot fail: k already runs within the columns.
        row = k;
        return true;
    }
};

struct listed_rows {
    const char *data;
    Py_ssize_t stride;
    Py_ssize_t rows;

    bool row_of(Py_ssize_t k, Py_ssize_t &row, std::int64_t &position) const noexcept
    {
        // The stride is in bytes, and memcpy also reads elements that are not aligned. Both the
        // row and the range check use this one copy, so a concurrent write cannot slip a different
        // value in between them. `row` is of use only when the result is true.
        std::memcpy(&position, data + k * stride, sizeof position);
        row = static_cast<Py_ssize_t>(position);
        return position >= 0 && position < rows;
    }
};

// Where a walk of the door stopped: at the k-th reading, whose listed
// position named no row, or at a row that could not be read.
struct door_outcome {
    // The outcome's row depends on the stop: the index k into the list for unknown_series, the row
    // of the columns for unreadable_row. `position` has a meaning for the former only.
    dead_band::walk_outcome walked;
    std::int64_t position;
};

// Readings first .. last - 1, each at the row `order` names, read by
// `rows` (see held_columns.h); `state` and `sink` move on in local copies,
// which the compiler keeps in registers, and the common case goes by the
// door's run (swinging_door.h) in locals too.  Stops at a row that cannot
// be read.
template <dead_band::door_variant Variant, class Rows, class Order>
door_outcome walk_door(const Rows &rows_read, const Order &order_read, Py_ssize_t first, Py_ssize_t last,
                       std::int64_t offset, const door_settings &settings, door_state &state, door_sink &sink) noexcept
{
    // Copies: read through the references, the columns' pointers are
    // loaded again after every store of the loop.
    const Rows rows = rows_read;
    const Order order = order_read;
    door_state walking = state;
    door_sink out = sink;
    dead_band::door_run run = dead_band::start_door_run(settings);
    // From here on the run carries the current state of the door, and `walking` lags behind until
    // store_door_run writes it back.
    dead_band::load_door_run(run, walking, walking.held.timestamp);
    // Set up as a complete walk; only a break below replaces it.
    door_outcome outcome{{dead_band::walk_stop::end, last}, 0};
    for (Py_ssize_t k = first; k < last; ++k) {
        Py_ssize_t row;
        if (!order.row_of(k, row, outcome.position)) {
            // The stop for an unknown series code serves here for a listed position outside the
            // columns. It records k, not the position, which is already in the outcome.
            outcome.walked = dead_band::walk_outcome{dead_band::walk_stop::unknown_series, k};
            break;
        }
        dead_band::native_row read;
        if (!rows.read(row, read)) {
            outcome.walked = dead_band::walk_outcome{dead_band::walk_stop::unreadable_row, row};
            break;
        }
        // Positions count in the whole series: with 1000 rows in earlier chunks, row 5 of this one
        // is 1005. For listed rows the offset is 0.
        const door_point reading{read.timestamp, read.value, read.quality, offset + row};
        if (dead_band::door_run_joins<Variant>(run, reading)) [[likely]]
            continue;
        // When the run cannot absorb the reading, the order is store, take, load: door_take must
        // see the readings joined so far, and the run must then start from the state door_take
        // leaves. Without the store those readings would be lost; without the load the run would
        // go on with old bounds.
        dead_band::store_door_run(run, walking);
        dead_band::door_take(settings, walking, reading, out);
        dead_band::load_door_run(run, walking, walking.held.timestamp);
    }
    // Needed after a break as well as after the last reading, since readings joined since the last
    // load exist only in the run.
    dead_band::store_door_run(run, walking);
    state = walking;
    sink = out;
    return outcome;
}

// walk_door for the reach variant, its trail moving on with the state.
template <class Rows, class Order>
door_outcome walk_reach(const Rows &rows_read, const Order &order_read, Py_ssize_t first, Py_ssize_t last,
                        std::int64_t offset, const door_settings &settings, door_state &state,
                        dead_band::door_trail &trail, door_sink &sink) noexcept
{
    const Rows rows = rows_read;
    const Order order = order_read;
    door_state walking = state;
    door_sink out = sink;
    // A copy of the bookkeeping only: the readings stay in the caller's vector, where build_trail
    // later finds them.
    dead_band::door_trail walking_trail = trail;
    dead_band::door_run run = dead_band::start_door_run(settings);
    // Unlike in walk_door, the previous timestamp comes from reach_previous, which looks at the
    // trail as well as the state. It has to be asked again after each reach_take, as both may have
    // moved.
    dead_band::load_door_run(run, walking, dead_band::reach_previous(walking, walking_trail));
    door_outcome outcome{{dead_band::walk_stop::end, last}, 0};
    for (Py_ssize_t k = first; k < last; ++k) {
        Py_ssize_t row;
        if (!order.row_of(k, row, outcome.position)) {
            outcome.walked = dead_band::walk_outcome{dead_band::walk_stop::unknown_series, k};
            break;
        }
        dead_band::native_row read;
        if (!rows.read(row, read)) {
            outcome.walked = dead_band::walk_outcome{dead_band::walk_stop::unreadable_row, row};
            break;
        }
        const door_point reading{read.timestamp, read.value, read.quality, offset + row};
        if (dead_band::reach_run_takes(run, walking_trail, reading)) [[likely]]
            continue;
        dead_band::store_door_run(run, walking);
        dead_band::reach_take(settings, walking, walking_trail, reading, out);
        dead_band::load_door_run(run, walking, dead_band::reach_previous(walking, walking_trail));
    }
    dead_band::store_door_run(run, walking);
    state = walking;
    // Must go back together with the state: the next block, reach_finish and build_trail go by
    // these bounds.
    trail = walking_trail;
    sink = out;
    return outcome;
}

// One walk over readings first .. last - 1 by the settings' variant.
template <class Rows, class Order>
door_outcome walk_variant(const Rows &rows, const Order &order, Py_ssize_t first, Py_ssize_t last, std::int64_t offset,
                          const door_settings &settings, door_state &state, dead_band::door_trail &trail,
                          door_sink &sink) noexcept
{
    // The variant is chosen once per call rather than per reading, as it is a template argument of
    // walk_door. Strict and classic leave the trail untouched; reach leaves the switch for the
    // call below it.
    switch (settings.variant) {
    case dead_band::door_variant::strict:
        return walk_door<dead_band::door_variant::strict>(rows, order, first, last, offset, settings, state, sink);
    case dead_band::door_variant::classic:
        return walk_door<dead_band::door_variant::classic>(rows, order, first, last, offset, settings, state, sink);
    case dead_band::door_variant::reach:
        break;
    }
    return walk_reach(rows, order, first, last, offset, settings, state, trail, sink);
}

void finish_variant(const door_settings &settings, door_state &state, dead_band::door_trail &trail,
                    door_sink &sink) noexcept
{
    if (settings.variant == dead_band::door_variant::reach)
        dead_band::reach_finish(settings, state, trail, sink);
    else
        dead_band::door_finish(state, sink);
}

}  // namespace

// parse_settings is local to this file's unnamed namespace; this wrapper gives the same checks
// external linkage.
int parse_door_settings(PyObject *settings, door_settings &parsed) noexcept
{
    return parse_settings(settings, parsed);
}

// Returns a new tuple, or null with an exception set. Whatever needs the interpreter, such as
// parsing, acquiring columns and allocating the result, happens before or after the walk, never
// during it.
PyObject *swinging_door_rows(PyTypeObject *row_indices_type, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count(nargs) < 0)
        return nullptr;
    PyObject *rows_listed = args[8];
    door_settings settings;
    carried_door carried;
    time_unit unit;
    if (parse_settings(args[5], settings) < 0 || parse_state(args[6], carried) < 0 || parse_unit(args[7], unit) < 0)
        return nullptr;
    const bool listed = rows_listed != Py_None;
    if (listed && args[6] != Py_None) {
        PyErr_SetString(PyExc_ValueError, "rows can only be walked for a whole series (state None)");
        return nullptr;
    }
    // Truth testing may run an object's own __bool__, so it is done while the lock is held; -1
    // means that it raised.
    const int finish = PyObject_IsTrue(args[9]);
    if (finish < 0)
        return nullptr;
    held_columns columns;
    if (acquire_held_columns(args, unit, columns) < 0)
        return nullptr;
    const Py_ssize_t rows = columns.rows();
    dead_band::column_view listed_view;
    if (listed && acquire_listed_rows(rows_listed, listed_view) < 0)
        return nullptr;
    // The number of readings to walk, which for a list may differ from the number of rows:
    // positions 2, 0, 2 over five rows give a count of 3.
    const Py_ssize_t count = listed ? listed_view.length : rows;
    // Compared by subtraction, as the sum itself could overflow. Once this holds, neither `offset
    // + row` in the walk nor the new row total can exceed int64.
    if (carried.rows > std::numeric_limits<std::int64_t>::max() - rows) {
        PyErr_SetString(PyExc_OverflowError, "more rows than int64 positions");
        return nullptr;
    }
    // Each reading is kept at most once, and of the earlier chunks only the
    // held or the passed reading and the trail can be kept now.
    const Py_ssize_t carried_trail = trail_length(carried);
    if (carried_trail > 0 && settings.variant != dead_band::door_variant::reach) {
        PyErr_SetString(PyExc_ValueError, "only the reach variant carries a trail");
        return nullptr;
    }
    // Has to precede unpack_trail, whose vector is sized on the assumption that the carried
    // readings fit.
    if (static_cast<std::size_t>(carried_trail) > dead_band::longest_trail) {
        PyErr_SetString(PyExc_ValueError, "the state's trail is longer than the reach variant keeps");
        return nullptr;
    }
    // The sink is handed a bare pointer and no capacity, so this sum is what keeps its writes
    // inside the block: 100 readings after a trail of 3 get 104 places.
    ref indices = ref::steal(new_row_indices(row_indices_type, count + carried_trail + 1));
    if (!indices)
        return nullptr;
    std::vector<door_point> trail_readings;
    if (settings.variant == dead_band::door_variant::reach && unpack_trail(carried, count, trail_readings) < 0)
        return nullptr;
    // Points into trail_readings, which must therefore not be resized until the trail has been
    // built into a tuple. The carried readings fill its front; for strict and classic it is empty.
    dead_band::door_trail trail{trail_readings.data(), trail_readings.size(), 0,
                                static_cast<std::size_t>(carried_trail), static_cast<std::size_t>(carried_trail)};

    door_sink sink{as_row_indices(indices.get())->data, 0};
    door_state state = carried.state;
    std::int64_t unlisted = 0;
    walk_result result;
    {
        // The braces limit how long the lock is released: it is held again at their end, before
        // the code below raises errors or builds objects.
        dead_band::released_lock unlocked;
        result = walk_columns(columns, unit, [&](const auto &read) {
            // Called for one block after another. State, trail and sink are captured by reference,
            // so each block goes on where the one before stopped.
            const auto walk_block = [&](Py_ssize_t first, Py_ssize_t last) {
                const door_outcome walked = listed
                    ? walk_variant(read, listed_rows{listed_view.data, listed_view.stride, rows}, first, last, 0,
                                   settings, state, trail, sink)
                    : walk_variant(read, all_rows{}, first, last, carried.rows, settings, state, trail, sink);
                // Brought out separately because walk_outcome has no place for the position; read
                // below only after an unknown_series stop.
                unlisted = walked.position;
                return walked.walked;
            };
            // Between blocks the callback lets pending signals be handled, so Ctrl-C can end a
            // long walk. It returns false once a handler has raised.
            const dead_band::walk_outcome walked =
                dead_band::walk_in_blocks(0, count, walk_block, [&] { return unlocked.check_signals() == 0; });
            // Finishing is for a walk that reached its end; after a stop the result is discarded
            // anyway.
            if (walked.stop == dead_band::walk_stop::end && finish)
                finish_variant(settings, state, trail, sink);
            return walked;
        });
    }
    // The signal handler's exception is already set, so nothing is raised here.
    if (result.outcome.stop == dead_band::walk_stop::interrupted)
        return nullptr;
    // Handled apart from the unreadable rows because outcome.row is an index into the list here,
    // not a row of the columns.
    if (result.outcome.stop == dead_band::walk_stop::unknown_series) {
        raise_unlisted_row(result.outcome.row, unlisted, rows);
        return nullptr;
    }
    if (result.outcome.stop != dead_band::walk_stop::end) {
        raise_unreadable_row(result.fault, columns, result.outcome.row);
        return nullptr;
    }
    // May move the positions to another block, so sink.data must not be used from here on; only
    // its count is read.
    finish_row_indices(as_row_indices(indices.get()), static_cast<Py_ssize_t>(sink.count));
    carried.state = state;
    // Adds the length of the columns, not the number of readings walked: a list of 3 positions
    // over five rows adds 5.
    carried.rows += rows;
    ref new_trail = ref::steal(build_trail(trail_readings, trail));
    if (!new_trail)
        return nullptr;
    ref new_state = ref::steal(build_state(carried, new_trail.get()));
    if (!new_state)
        return nullptr;
    // PyTuple_Pack takes its own references, so both refs release theirs on return, whether or not
    // the tuple could be made.
    return PyTuple_Pack(2, indices.get(), new_state.get());
}

}  // namespace tools_native
