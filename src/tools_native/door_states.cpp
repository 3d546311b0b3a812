// DoorStates: the swinging doors of many interleaved series, kept natively
// from chunk to chunk, so that a file with thousands of tags goes through
// the door in one walk per chunk instead of one call per tag and chunk.
//
// Series are added with their door settings and named by their codes 0,
// 1, ...; `push` walks a chunk whose rows carry those codes and each row's
// position, and writes the positions (and codes) of the rows whose keeping
// became final.  A door decides a reading late: the held reading of a
// series is kept or dropped as that series' later readings come, so a push
// may keep rows of earlier chunks.  `undecided` lists the rows still open,
// `finish` closes every series.  For two stages the push also takes the
// rows that the first stage (the dead band) keeps, see core/door_series.h.
// A walk that stops on a bad row has already moved the series before it,
// so the states refuse further pushes.
//
// Series of the reach variant keep their trails (the readings after their
// last candidates) here too, each in storage of its own that follows the
// trail's length (core/door_series.h); the array of trails exists once a
// reach series is added.  The trails' readings are undecided rows as the
// held ones are, so the room that push, undecided and finish need grows by
// `trailing()`, the readings that trail in all series.
#include "tools_native/door_states.h"

#include <cstdint>

#include "capi/column_view.h"
#include "capi/cxx_boundary.h"
#include "core/door_series.h"
#include "core/row_walk.h"
#include "core/tuning.h"
#include "tools_native/arguments.h"
#include "tools_native/held_columns.h"
#include "tools_native/swinging_door.h"
#include "tools_native/timestamp_units.h"
#include "tools_native/typed_columns.h"

namespace tools_native {

namespace {

using dead_band::column_view;
using dead_band::door_point;
using dead_band::door_settings;
using dead_band::door_sink;
using dead_band::door_trail;
using dead_band::series_door;

struct door_states {
    PyObject_HEAD door_settings *settings;
    series_door *doors;
    // Null without reach series; else one a series, used by the reach ones.
    door_trail *trails;
    Py_ssize_t count;
    Py_ssize_t capacity;
    // Every series has the settings of the first: the walk reads them once.
    bool uniform;
    bool broken;
    // A call is walking without the interpreter lock: the arrays must stay.
    bool walking;
};

door_states *as_states(PyObject *object) noexcept
{
    return reinterpret_cast<door_states *>(object);
}

PyObject *states_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "DoorStates() takes no arguments");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr)
        return nullptr;
    door_states *states = as_states(self);
    states->settings = nullptr;
    states->doors = nullptr;
    states->trails = nullptr;
    states->count = 0;
    states->capacity = 0;
    states->uniform = true;
    states->broken = false;
    states->walking = false;
    return self;
}

void release_trails(door_states *states) noexcept
{
    if (states->trails == nullptr)
        return;
    for (Py_ssize_t series = 0; series < states->count; ++series)
        dead_band::release_trail(states->trails[series]);
    PyMem_Free(states->trails);
    states->trails = nullptr;
}

void states_dealloc(PyObject *self) noexcept
{
    PyTypeObject *type = Py_TYPE(self);
    release_trails(as_states(self));
    PyMem_Free(as_states(self)->settings);
    PyMem_Free(as_states(self)->doors);
    type->tp_free(self);
    Py_DECREF(type);
}

// 0, or -1 with a RuntimeError when another thread walks these states or an
// earlier push broke them.
int check_usable(const door_states *states) noexcept
{
    if (states->walking) {
        PyErr_SetString(PyExc_RuntimeError, "these door states are in use by a call in another thread");
        return -1;
    }
    if (states->broken) {
        PyErr_SetString(PyExc_RuntimeError,
                        "an earlier push stopped on a bad row: these door states no longer follow their series");
        return -1;
    }
    return 0;
}

// Room for `more` series; the arrays grow together.
int reserve(door_states *states, Py_ssize_t more) noexcept
{
    if (more <= states->capacity - states->count)
        return 0;
    const Py_ssize_t largest = PY_SSIZE_T_MAX / 2 / static_cast<Py_ssize_t>(sizeof(series_door));
    if (more > largest - states->count) {
        PyErr_NoMemory();
        return -1;
    }
    Py_ssize_t wanted = states->capacity < 16 ? 16 : states->capacity;
    while (wanted < states->count + more)
        wanted = wanted > largest / 2 ? largest : wanted * 2;
    // Each array is replaced only once its larger copy exists: a failure
    // leaves the states as they were (one array merely larger).
    void *settings = PyMem_Realloc(states->settings, static_cast<std::size_t>(wanted) * sizeof(door_settings));
    if (settings == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    states->settings = static_cast<door_settings *>(settings);
    void *doors = PyMem_Realloc(states->doors, static_cast<std::size_t>(wanted) * sizeof(series_door));
    if (doors == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    states->doors = static_cast<series_door *>(doors);
    if (states->trails != nullptr) {
        void *trails = PyMem_Realloc(states->trails, static_cast<std::size_t>(wanted) * sizeof(door_trail));
        if (trails == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        states->trails = static_cast<door_trail *>(trails);
    }
    states->capacity = wanted;
    return 0;
}

// The array of trails, made when the first reach series comes: an empty
// trail for every series there is room for.
int make_trails(door_states *states) noexcept
{
    if (states->trails != nullptr || states->capacity == 0)
        return 0;
    void *trails = PyMem_Malloc(static_cast<std::size_t>(states->capacity) * sizeof(door_trail));
    if (trails == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    states->trails = static_cast<door_trail *>(trails);
    for (Py_ssize_t series = 0; series < states->capacity; ++series)
        states->trails[series] = dead_band::empty_trail();
    return 0;
}

// The readings that trail the held ones, over all series.
Py_ssize_t trailing_readings(const door_states *states) noexcept
{
    if (states->trails == nullptr)
        return 0;
    std::size_t trailing = 0;
    for (Py_ssize_t series = 0; series < states->count; ++series)
        trailing += states->trails[series].length();
    return static_cast<Py_ssize_t>(trailing);
}

// The series' trail for the reach variant, null for the others.
door_trail *trail_of(const door_settings &settings, door_trail *trails, std::size_t series) noexcept
{
    return settings.variant == dead_band::door_variant::reach ? &trails[series] : nullptr;
}

bool same_threshold(const dead_band::time_threshold &one, const dead_band::time_threshold &other) noexcept
{
    return one.always == other.always && one.above == other.above;
}

// A new variant only needs to compare equal to itself here.
bool same_settings(const door_settings &one, const door_settings &other) noexcept
{
    return one.deviation == other.deviation && one.variant == other.variant
        && same_threshold(one.min_time, other.min_time) && same_threshold(one.max_time, other.max_time);
}

// add(settings, count=1): `count` series with the same settings, parsed once.
PyObject *states_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "add() takes 1 or 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    Py_ssize_t count = 1;
    if (nargs == 2) {
        count = PyNumber_AsSsize_t(args[1], PyExc_OverflowError);
        if (count == -1 && PyErr_Occurred())
            return nullptr;
        if (count < 0) {
            PyErr_SetString(PyExc_ValueError, "count must be 0 or more");
            return nullptr;
        }
    }
    door_states *states = as_states(self);
    if (check_usable(states) < 0)
        return nullptr;
    door_settings parsed;
    if (parse_door_settings(args[0], parsed) < 0)
        return nullptr;
    if (reserve(states, count) < 0)
        return nullptr;
    if (parsed.variant == dead_band::door_variant::reach && make_trails(states) < 0)
        return nullptr;
    const Py_ssize_t first = states->count;
    if (count > 0 && first > 0)
        states->uniform = states->uniform && same_settings(parsed, states->settings[0]);
    for (Py_ssize_t added = 0; added < count; ++added) {
        states->settings[first + added] = parsed;
        states->doors[first + added] = dead_band::empty_series_door();
        if (states->trails != nullptr)
            states->trails[first + added] = dead_band::empty_trail();
    }
    states->count = first + count;
    return PyLong_FromSsize_t(first);
}

/* ---- push ---- */

// The chunk's rows: their columns as swinging_door takes them, each row's
// code and position and, for two stages, the first stage's kept rows.
struct push_columns {
    held_columns rows;
    column_view codes;
    column_view positions;
    // The first stage's kept rows of the chunk, ascending; absent for one stage.
    column_view exceptions;
    bool two_stages;

    Py_ssize_t length() const noexcept { return rows.rows(); }
};

// args[0:5] the columns, args[5] codes, args[6] positions, args[7]
// exceptions (or None).
int acquire_push_columns(PyObject *const *args, const time_unit &unit, push_columns &columns) noexcept
{
    if (acquire_held_columns(args, unit, columns.rows) < 0
        || acquire_column(args[5], dead_band::long_long_element, "codes", columns.codes) < 0
        || acquire_column(args[6], dead_band::long_long_element, "positions", columns.positions) < 0)
        return -1;
    columns.two_stages = args[7] != Py_None;
    if (columns.two_stages
        && acquire_column(args[7], dead_band::long_long_element, "exceptions", columns.exceptions) < 0)
        return -1;
    const Py_ssize_t rows = columns.length();
    if (columns.codes.length != rows || columns.positions.length != rows) {
        PyErr_Format(PyExc_ValueError, "codes and positions must have one element a row (%zd rows, got %zd and %zd)",
                     rows, columns.codes.length, columns.positions.length);
        return -1;
    }
    return 0;
}

// Where the positions (and codes) of the kept rows go.
struct coded_sink {
    door_sink positions;
    std::int64_t *codes;
};

int acquire_outputs(PyObject *kept, PyObject *kept_codes, Py_ssize_t room, held_int64_array &positions,
                    held_int64_array &codes) noexcept
{
    if (positions.acquire(kept, "kept", true) < 0 || codes.acquire(kept_codes, "kept_codes", true) < 0)
        return -1;
    if (positions.length() < room || codes.length() < room) {
        PyErr_Format(PyExc_ValueError, "kept and kept_codes need room for %zd positions (have %zd and %zd)", room,
                     positions.length(), codes.length());
        return -1;
    }
    return 0;
}

// Settings that every series shares, indexed as the array of each series'
// settings is.
struct shared_settings {
    door_settings settings;

    const door_settings &operator[](std::size_t) const noexcept { return settings; }
};

enum class push_stop { end, unknown_series, unreadable_row, misplaced_exception, no_memory };

struct push_outcome {
    push_stop stop;
    Py_ssize_t row;
};

// The first stage's kept rows, read once each, in step with the walk.
struct exception_cursor {
    const column_view &rows;
    Py_ssize_t next;
    bool more;
    std::int64_t row;

    explicit exception_cursor(const column_view &listed) noexcept : rows(listed), next(0), more(false), row(0)
    {
        advance();
    }

    void advance() noexcept
    {
        more = next < rows.length;
        if (more)
            row = dead_band::view_int64_at(rows, next++);
    }

    // Which of the listed rows is the current one.
    Py_ssize_t index() const noexcept { return next - 1; }
};

// A series' door spans a few cache lines, all of which its next reading
// reads: thousands of interleaved series do not fit the nearest caches.
void fetch_ahead(const series_door &door) noexcept
{
    const char *bytes = reinterpret_cast<const char *>(&door);
    for (std::size_t line = 0; line < sizeof(series_door); line += 64)
        __builtin_prefetch(bytes + line);
}

template <bool TwoStages, class Rows, class Settings>
push_outcome walk_chunk(const Rows &rows, const push_columns &columns, const Settings &settings, series_door *doors,
                        door_trail *trails, Py_ssize_t count, coded_sink &sink) noexcept
{
    const Py_ssize_t length = columns.length();
    exception_cursor exceptions(columns.exceptions);
    door_sink out = sink.positions;
    push_outcome outcome{push_stop::end, length};
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (length - i > dead_band::tuning::rows_fetched_ahead) {
            const std::int64_t ahead =
                dead_band::view_int64_at(columns.codes, i + dead_band::tuning::rows_fetched_ahead);
            if (ahead >= 0 && ahead < count)
                fetch_ahead(doors[ahead]);
        }
        const std::int64_t code = dead_band::view_int64_at(columns.codes, i);
        if (code < 0 || code >= count) {
            outcome = push_outcome{push_stop::unknown_series, i};
            break;
        }
        dead_band::native_row read;
        if (!rows.read(i, read)) {
            outcome = push_outcome{push_stop::unreadable_row, i};
            break;
        }
        const door_point reading{read.timestamp, read.value, read.quality,
                                 dead_band::view_int64_at(columns.positions, i)};
        const std::int64_t before = out.count;
        const auto series = static_cast<std::size_t>(code);
        const door_settings &own = settings[series];
        door_trail *trail = trail_of(own, trails, series);
        bool taken;
        if constexpr (TwoStages) {
            if (exceptions.more && exceptions.row < i) {
                outcome = push_outcome{push_stop::misplaced_exception, exceptions.index()};
                break;
            }
            const bool exception = exceptions.more && exceptions.row == i;
            if (exception)
                exceptions.advance();
            taken = dead_band::series_take_passed_on(own, doors[series], trail, reading, exception, out);
        }
        else {
            taken = dead_band::series_take(own, doors[series], trail, reading, out);
        }
        if (!taken) {
            outcome = push_outcome{push_stop::no_memory, i};
            break;
        }
        for (std::int64_t k = before; k < out.count; ++k)
            sink.codes[k] = code;
    }
    // Exceptions past the chunk's rows (or a negative one left over).
    if constexpr (TwoStages) {
        if (outcome.stop == push_stop::end && exceptions.more)
            outcome = push_outcome{push_stop::misplaced_exception, exceptions.index()};
    }
    sink.positions = out;
    return outcome;
}

void raise_stop(const push_outcome &outcome, const push_columns &columns, row_fault fault) noexcept
{
    switch (outcome.stop) {
    case push_stop::end:
        return;
    case push_stop::unknown_series:
        PyErr_Format(PyExc_IndexError, "code %lld at row %zd names no series of these door states",
                     static_cast<long long>(dead_band::view_int64_at(columns.codes, outcome.row)), outcome.row);
        return;
    case push_stop::misplaced_exception:
        PyErr_Format(PyExc_ValueError,
                     "exceptions[%zd] is out of order or names no row of the chunk's %zd: exceptions must be "
                     "the chunk's rows, ascending",
                     outcome.row, columns.length());
        return;
    case push_stop::unreadable_row:
        raise_unreadable_row(fault, columns.rows, outcome.row);
        return;
    case push_stop::no_memory:
        PyErr_NoMemory();
        return;
    }
}

template <class Settings>
push_outcome walk_with(const push_columns &columns, const time_unit &unit, const Settings &settings,
                       door_states *states, coded_sink &sink, row_fault &fault) noexcept
{
    push_outcome outcome{push_stop::end, 0};
    const walk_result walked = walk_columns(columns.rows, unit, [&](const auto &rows) {
        outcome = columns.two_stages
            ? walk_chunk<true>(rows, columns, settings, states->doors, states->trails, states->count, sink)
            : walk_chunk<false>(rows, columns, settings, states->doors, states->trails, states->count, sink);
        return dead_band::walk_outcome{dead_band::walk_stop::end, 0};
    });
    fault = walked.fault;
    return outcome;
}

// push(timestamps, values, qualities, value_mask, quality_mask, codes, positions, exceptions, unit, kept,
//      kept_codes)
PyObject *states_push(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count("push", nargs, 11) < 0)
        return nullptr;
    door_states *states = as_states(self);
    if (check_usable(states) < 0)
        return nullptr;
    time_unit unit;
    if (parse_unit(args[8], unit) < 0)
        return nullptr;
    push_columns columns;
    if (acquire_push_columns(args, unit, columns) < 0)
        return nullptr;
    const Py_ssize_t rows = columns.length();
    // Each row is kept at most once, and so is, for each row, a reading of
    // an earlier chunk it decides: the series' held and its waiting one, and
    // the readings that trail.
    const Py_ssize_t trailing = trailing_readings(states);
    if (rows > (PY_SSIZE_T_MAX - trailing) / 3) {
        PyErr_SetString(PyExc_OverflowError, "too many rows for one push");
        return nullptr;
    }
    held_int64_array kept;
    held_int64_array kept_codes;
    if (acquire_outputs(args[9], args[10], 3 * rows + trailing, kept, kept_codes) < 0)
        return nullptr;

    coded_sink sink{door_sink{kept.data(), 0}, kept_codes.data()};
    push_outcome outcome;
    row_fault fault = row_fault::timestamp;
    states->walking = true;
    const bool shared = states->uniform && states->count > 0;
    const auto walk = [&] {
        return shared
            ? walk_with(columns, unit, shared_settings{states->settings[0]}, states, sink, fault)
            : walk_with(columns, unit, static_cast<const door_settings *>(states->settings), states, sink, fault);
    };
    if (rows < dead_band::tuning::door_rows_walked_with_the_lock) {
        outcome = walk();
    }
    else {
        Py_BEGIN_ALLOW_THREADS outcome = walk();
        Py_END_ALLOW_THREADS
    }
    states->walking = false;
    if (outcome.stop != push_stop::end) {
        states->broken = true;
        raise_stop(outcome, columns, fault);
        return nullptr;
    }
    return PyLong_FromSsize_t(static_cast<Py_ssize_t>(sink.positions.count));
}

/* ---- undecided, finish ---- */

// Room for two positions a series and the readings that trail.
int acquire_series_room(PyObject *out, const char *name, const door_states *states, held_int64_array &held) noexcept
{
    if (held.acquire(out, name, true) < 0)
        return -1;
    const Py_ssize_t trailing = trailing_readings(states);
    if (held.length() / 2 < states->count || held.length() - 2 * states->count < trailing) {
        PyErr_Format(PyExc_ValueError, "%s needs room for %zd positions (two a series and %zd that trail), not %zd",
                     name, 2 * states->count + trailing, trailing, held.length());
        return -1;
    }
    return 0;
}

// undecided(out): the positions of the readings whose keeping later
// readings decide, series by series.
PyObject *states_undecided(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count("undecided", nargs, 1) < 0)
        return nullptr;
    door_states *states = as_states(self);
    if (check_usable(states) < 0)
        return nullptr;
    held_int64_array out;
    if (acquire_series_room(args[0], "out", states, out) < 0)
        return nullptr;
    std::int64_t *data = out.data();
    Py_ssize_t found = 0;
    for (Py_ssize_t series = 0; series < states->count; ++series) {
        const door_trail *trail = trail_of(states->settings[series], states->trails, static_cast<std::size_t>(series));
        dead_band::series_undecided(states->doors[series], trail,
                                    [&](std::int64_t position) { data[found++] = position; });
    }
    return PyLong_FromSsize_t(found);
}

// finish(kept, kept_codes): every series ends; the positions (and codes)
// that the end keeps.  The series may go on from there.
PyObject *states_finish(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count("finish", nargs, 2) < 0)
        return nullptr;
    door_states *states = as_states(self);
    if (check_usable(states) < 0)
        return nullptr;
    held_int64_array kept;
    held_int64_array kept_codes;
    if (acquire_series_room(args[0], "kept", states, kept) < 0
        || acquire_series_room(args[1], "kept_codes", states, kept_codes) < 0)
        return nullptr;
    door_sink sink{kept.data(), 0};
    std::int64_t *codes = kept_codes.data();
    for (Py_ssize_t series = 0; series < states->count; ++series) {
        const std::int64_t before = sink.count;
        const door_settings &settings = states->settings[series];
        door_trail *trail = trail_of(settings, states->trails, static_cast<std::size_t>(series));
        const bool finished = dead_band::series_finish(settings, states->doors[series], trail, sink);
        for (std::int64_t k = before; k < sink.count; ++k)
            codes[k] = series;
        if (!finished) {
            states->broken = true;
            PyErr_NoMemory();
            return nullptr;
        }
    }
    return PyLong_FromSsize_t(static_cast<Py_ssize_t>(sink.count));
}

// trailing(): the readings that trail the held ones (the reach variant's),
// over all series: the room push, undecided and finish need beyond theirs.
PyObject *states_trailing(PyObject *self, PyObject *const *, Py_ssize_t nargs)
{
    if (check_argument_count("trailing", nargs, 0) < 0)
        return nullptr;
    door_states *states = as_states(self);
    if (check_usable(states) < 0)
        return nullptr;
    return PyLong_FromSsize_t(trailing_readings(states));
}

Py_ssize_t states_length(PyObject *self) noexcept
{
    return as_states(self)->count;
}

PyMethodDef states_methods[] = {
    {"add", dead_band::guarded_method<states_add>(), METH_FASTCALL,
     PyDoc_STR("add(settings, count=1, /)\n--\n\nAdd count series with door settings (deviation, min_time_ms, "
               "max_time_ms, variant) as swinging_door takes them, variant 0, 1 or 2; return the code of the\n"
               "first.")},
    {"push", dead_band::guarded_method<states_push>(), METH_FASTCALL,
     PyDoc_STR("push(timestamps, values, qualities, value_mask, quality_mask, codes, positions, exceptions,\n"
               "     unit, kept, kept_codes, /)\n--\n\n"
               "Walk a chunk (columns, masks and unit as for swinging_door) whose rows name their series by\n"
               "code and carry their positions; exceptions\n"
               "is None (one stage) or the chunk's rows that the first stage keeps, ascending.  Write the\n"
               "positions and codes of the rows whose keeping became final to kept and kept_codes (int64,\n"
               "room for three a row and trailing()) and return how many.")},
    {"undecided", dead_band::guarded_method<states_undecided>(), METH_FASTCALL,
     PyDoc_STR("undecided(out, /)\n--\n\nWrite the positions of the rows whose keeping later rows decide to out\n"
               "(int64, room for two a series and trailing()), series by series; return how many.")},
    {"finish", dead_band::guarded_method<states_finish>(), METH_FASTCALL,
     PyDoc_STR("finish(kept, kept_codes, /)\n--\n\nEnd every series: write the positions and codes that the end\n"
               "keeps (room for two a series and trailing()) and return how many.")},
    {"trailing", dead_band::guarded_method<states_trailing>(), METH_FASTCALL,
     PyDoc_STR("trailing()\n--\n\nHow many readings trail the held ones of the reach variant, over all series:\n"
               "the room that push, undecided and finish need beyond their own.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot states_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("DoorStates()\n--\n\nThe swinging doors of many series, carried from chunk to chunk.")},
    {Py_tp_new, dead_band::guarded_slot<states_new>()},
    {Py_tp_dealloc, reinterpret_cast<void *>(states_dealloc)},
    {Py_tp_methods, states_methods},
    {Py_sq_length, reinterpret_cast<void *>(states_length)},
    {0, nullptr},
};

}  // namespace

PyType_Spec door_states_spec = {
    "dead_band_tools._native.DoorStates",          sizeof(door_states), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, states_slots,
};

}  // namespace tools_native
