// Finding the records of CSV text without parsing their fields: where each
// record ends (its line ending included) and how many fields it has.  Plain
// C++: no interpreter calls, no allocation, no throw, so that it can be
// unit-tested and fuzzed on its own.
//
// The rules are those of pyarrow's CSV reader with its defaults
// (double_quote, no escape character, newlines allowed in quoted values,
// empty lines not skipped), so that the records found here are the rows it
// parses, one for one:
// - a record ends at LF, CRLF or a lone CR outside a quoted part;
// - a quote opens a quoted part only as the first character of a field; in
//   a quoted part, a doubled quote stands for one quote and a single quote
//   closes the part, after which the field goes on unquoted;
// - a separator outside a quoted part ends a field, so a record has one
//   field more than it has such separators (an empty line has one field).
#ifndef DEAD_BAND_CSV_RECORDS_H
#define DEAD_BAND_CSV_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dead_band {

struct csv_dialect {
    char separator = ',';
    char quote = '"';
};

// Whether the scanner can tell the dialect's characters apart: the separator
// and the quote differ, and neither is a line ending.
bool csv_dialect_usable(csv_dialect dialect) noexcept;

// What one scan found: `records` complete records, the first at offset 0,
// record i ending (past its line ending) at ends[i]; together they take the
// first `consumed` bytes, and the next scan starts after them.  Those bytes
// hold `line_breaks` line breaks (LF, CRLF or a lone CR, quoted ones too),
// so that the caller can number lines without reading them again.
struct csv_scan_result {
    std::size_t records = 0;
    std::size_t consumed = 0;
    std::size_t line_breaks = 0;
};

// Scans `text` for complete records and writes the end offset and field
// count of each to ends[i] and field_counts[i], stopping after `capacity`
// records.  (int64, as the arrays of the Python side hold them: a text is
// never larger than PY_SSIZE_T_MAX bytes.)  A record is complete when its line ending is in `text`; with
// `at_end` (the text runs to the end of the input) a last record without
// one is complete too, unless a quoted part is still open.  A CR that is
// the last byte of `text` before the end of the input ends no record yet,
// since an LF may follow it.  Reads no byte outside `text`; an unusable
// dialect finds no record.
csv_scan_result scan_csv_records(std::string_view text, csv_dialect dialect, bool at_end, std::int64_t *ends,
                                 std::int64_t *field_counts, std::size_t capacity) noexcept;

// Bytes of the records kept[0] .. kept[count - 1] of a text whose record i
// ends at ends[i] (and starts where record i - 1 ends, or at 0).  The caller
// has checked that `kept` ascends and names records of `ends`.
std::size_t kept_records_size(const std::int64_t *ends, const std::int64_t *kept, std::size_t count) noexcept;

// The records to copy and where they go.  Both arrays may be rewritten by
// another thread while the copy runs: each position is read once and checked
// as it is read.
struct kept_records_copy {
    std::string_view text;
    const std::int64_t *ends;
    std::size_t records;
    const std::int64_t *kept;
    std::size_t count;
    char *out;
    std::size_t room;
};

// Copies those records, one after the other and as they are, to `out`.
// False, with `out` only partly written, when a kept position names no
// record of `ends`, a record lies outside the text, or the records do not
// fill `room` bytes exactly; no byte outside the text or `out` is touched.
bool copy_kept_records(const kept_records_copy &copy) noexcept;

}  // namespace dead_band

#endif
