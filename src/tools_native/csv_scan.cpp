// scan_csv_records and copy_records: the CSV record scanner of the core
// over buffers, for the command line's CSV reading.
//
// The text is any contiguous buffer (bytes, a memoryview slice of one); the
// record ends and field counts go to int64 arrays the caller owns and
// reuses, so that a scan creates no object per record.  Both run without
// the interpreter lock while they hold the buffers.
#include "tools_native/csv_scan.h"

#include <cstdint>
#include <string_view>

#include "capi/owned_ref.h"
#include "core/csv_records.h"
#include "tools_native/arguments.h"

namespace tools_native {

namespace {

// A separator or quote: bytes of length one.
int parse_dialect_byte(PyObject *object, const char *name, char &parsed) noexcept
{
    // Only bytes objects pass: a one-character str or a bytearray is a TypeError.
    if (!PyBytes_Check(object) || PyBytes_GET_SIZE(object) != 1) {
        PyErr_Format(PyExc_TypeError, "%s must be one byte (bytes of length 1), not %.200s", name,
                     Py_TYPE(object)->tp_name);
        return -1;
    }
    parsed = PyBytes_AS_STRING(object)[0];
    return 0;
}

// Fills `dialect` one byte at a time, so after a failure it may be half set and must not be used.
int parse_dialect(PyObject *separator, PyObject *quote, dead_band::csv_dialect &dialect) noexcept
{
    if (parse_dialect_byte(separator, "separator", dialect.separator) < 0
        || parse_dialect_byte(quote, "quote", dialect.quote) < 0)
        return -1;
    // One byte cannot play both roles, since a scanner could not tell a field's end from a quote.
    if (dialect.separator == dialect.quote) {
        PyErr_SetString(PyExc_ValueError, "the separator and the quote must differ");
        return -1;
    }
    if (!dead_band::csv_dialect_usable(dialect)) {
        PyErr_SetString(PyExc_ValueError, "neither the separator nor the quote may be a line ending");
        return -1;
    }
    return 0;
}

// Record ends that ascend and stay within the text.
int check_record_ends(const held_int64_array &ends, Py_ssize_t text_size) noexcept
{
    const std::int64_t *data = ends.data();
    // Starting from 0 makes the first end at least 1, so an empty record is refused at the front
    // as it is further on.
    std::int64_t previous = 0;
    for (Py_ssize_t i = 0; i < ends.length(); ++i) {
        // In a text of 12 bytes the ends 5, 12 pass; 5, 5 fails at index 1 because it does not
        // ascend, and 5, 13 because it leaves the text.
        if (data[i] <= previous || data[i] > text_size) {
            PyErr_Format(PyExc_ValueError, "record end %lld at %zd does not follow %lld within a text of %zd bytes",
                         static_cast<long long>(data[i]), i, static_cast<long long>(previous), text_size);
            return -1;
        }
        previous = data[i];
    }
    return 0;
}

// Positions of kept records that ascend and name records of `ends`.
int check_kept(const held_int64_array &kept, Py_ssize_t records) noexcept
{
    const std::int64_t *data = kept.data();
    // Starting from -1 lets record 0 be kept. With 3 records, 0, 2 passes, while 2, 2 and 0, 3
    // both fail at index 1.
    std::int64_t previous = -1;
    for (Py_ssize_t i = 0; i < kept.length(); ++i) {
        if (data[i] <= previous || data[i] >= records) {
            PyErr_Format(PyExc_ValueError, "kept record %lld at %zd does not follow %lld among %zd records",
                         static_cast<long long>(data[i]), i, static_cast<long long>(previous), records);
            return -1;
        }
        previous = data[i];
    }
    return 0;
}

}  // namespace

// Takes (text, ends, field_counts, separator, quote, at_end), fills the two arrays in place and
// returns the tuple (records, consumed, line_breaks). The plain arguments are settled before any
// buffer is requested.
PyObject *scan_csv_records(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count("scan_csv_records", nargs, 6) < 0)
        return nullptr;
    dead_band::csv_dialect dialect;
    if (parse_dialect(args[3], args[4], dialect) < 0)
        return nullptr;
    // The truth test may run Python code and raise, so it needs the interpreter lock and its own
    // failure check.
    const int at_end = PyObject_IsTrue(args[5]);
    if (at_end < 0)
        return nullptr;
    held_buffer text;
    held_int64_array ends, fields;
    // If a later request fails, the destructors give back the buffers already granted.
    if (text.acquire(args[0]) < 0 || ends.acquire(args[1], "ends", true) < 0
        || fields.acquire(args[2], "field_counts", true) < 0)
        return nullptr;
    // The scanner gets a single capacity for both arrays, so they must have equal lengths.
    if (ends.length() != fields.length()) {
        PyErr_Format(PyExc_ValueError, "ends and field_counts must have the same length (got %zd and %zd)",
                     ends.length(), fields.length());
        return nullptr;
    }
    const std::string_view bytes(static_cast<const char *>(text.view().buf), static_cast<std::size_t>(text.view().len));
    dead_band::csv_scan_result found;
    // No Python object is touched while the lock is released; the held buffers keep the three
    // memory areas valid. `found` is declared before the macro because the macro opens a block
    // that ends at Py_END_ALLOW_THREADS.
    Py_BEGIN_ALLOW_THREADS found = dead_band::scan_csv_records(bytes, dialect, at_end != 0, ends.data(), fields.data(),
                                                               static_cast<std::size_t>(ends.length()));
    Py_END_ALLOW_THREADS return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(found.records),
                                              static_cast<Py_ssize_t>(found.consumed),
                                              static_cast<Py_ssize_t>(found.line_breaks));
}

// Takes (text, ends, kept) and returns a new bytes object with the kept records. It works in two
// passes: the first computes the size, the second copies into an object of exactly that size.
PyObject *copy_records(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (check_argument_count("copy_records", nargs, 3) < 0)
        return nullptr;
    held_buffer text;
    held_int64_array ends, kept;
    if (text.acquire(args[0]) < 0 || ends.acquire(args[1], "ends", false) < 0
        || kept.acquire(args[2], "kept", false) < 0)
        return nullptr;
    // The ends are checked first, then the kept positions against their count, so the sizing below
    // starts from indexes and offsets that were in range.
    if (check_record_ends(ends, text.view().len) < 0 || check_kept(kept, ends.length()) < 0)
        return nullptr;
    const std::size_t count = static_cast<std::size_t>(kept.length());
    const std::size_t size = dead_band::kept_records_size(ends.data(), kept.data(), count);
    // A null source leaves the bytes uninitialised; the copy below fills them. Writing into a
    // bytes object is allowed only because it is new and no other code has a reference to it yet.
    dead_band::ref copied = dead_band::ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!copied)
        return nullptr;
    const dead_band::kept_records_copy copy{
        std::string_view(static_cast<const char *>(text.view().buf), static_cast<std::size_t>(text.view().len)),
        ends.data(),
        static_cast<std::size_t>(ends.length()),
        kept.data(),
        count,
        PyBytes_AS_STRING(copied.get()),
        size};
    bool copied_whole;
    // With the lock released, other threads can run and write to the caller's arrays, so the
    // earlier checks may no longer hold. The copy therefore receives the array lengths and the
    // output size too, and reports whether it completed.
    Py_BEGIN_ALLOW_THREADS copied_whole = dead_band::copy_kept_records(copy);
    Py_END_ALLOW_THREADS if (!copied_whole)
    {
        // The partly filled bytes object is never returned: `copied` still owns it and drops it on
        // this path.
        PyErr_SetString(PyExc_ValueError, "ends or kept changed while the records were copied");
        return nullptr;
    }
    return copied.release();
}

}  // namespace tools_native
