// Finding the records of CSV text: one pass, left to right, over bytes that
// are never copied.  A quoted part is skipped with memchr for its closing
// quote, so that long quoted values cost little; unquoted text is skipped
// up to the next byte that can end a field there (a separator or a line
// ending), eight bytes at a time.
#include "core/csv_records.h"

#include <bit>
#include <cstring>

namespace dead_band {
namespace {

enum byte_class : unsigned char { ordinary, separator, line_feed, carriage_return };

// The class of every byte value for one dialect.  The quote is ordinary
// here: it opens a quoted part only as a field's first byte, which the
// scan checks on its own.
struct byte_classes {
    byte_class of[256];

    explicit byte_classes(char separator_byte) noexcept
    {
        for (byte_class &entry : of)
            entry = ordinary;
        of[static_cast<unsigned char>(separator_byte)] = separator;
        of[static_cast<unsigned char>('\n')] = line_feed;
        of[static_cast<unsigned char>('\r')] = carriage_return;
    }

    byte_class operator()(char c) const noexcept { return of[static_cast<unsigned char>(c)]; }
};

// Every byte of a word set to `byte`.
constexpr std::uint64_t repeated(char byte) noexcept
{
    return 0x0101010101010101ULL * static_cast<unsigned char>(byte);
}

// The high bit of each byte of `word` that is zero; bits above the first
// such byte may be set wrongly (a borrow runs on), the lowest set bit never.
constexpr std::uint64_t zero_bytes(std::uint64_t word) noexcept
{
    return (word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL;
}

// The first byte at or after `p` that is not ordinary, or `end`.
const char *skip_ordinary(const char *p, const char *end, const byte_classes &classes,
                          std::uint64_t separators) noexcept
{
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t line_feeds = repeated('\n');
        constexpr std::uint64_t carriage_returns = repeated('\r');
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            const std::uint64_t found =
                zero_bytes(word ^ separators) | zero_bytes(word ^ line_feeds) | zero_bytes(word ^ carriage_returns);
            // The lowest set bit is the first such byte in memory.
            if (found != 0)
                return p + (std::countr_zero(found) >> 3);
            p += 8;
        }
    }
    while (p < end && classes(*p) == ordinary)
        ++p;
    return p;
}

// The end of one record, or `complete` false when the text stops first.
struct record_end {
    const char *next = nullptr;
    std::size_t fields = 0;
    std::size_t line_breaks = 0;
    bool complete = false;
};

// LF, CRLF and a lone CR in [p, end), one each.
std::size_t count_line_breaks(const char *p, const char *end) noexcept
{
    std::size_t count = 0;
    for (; p < end; ++p) {
        if (*p == '\n')
            ++count;
        else if (*p == '\r' && (p + 1 == end || p[1] != '\n'))
            ++count;
    }
    return count;
}

// Past the quote that closes the quoted part starting at `p` (just after
// its opening quote), doubled quotes being part of the value; nullptr when
// the text ends inside it.  The part's line breaks are added to `breaks`.
const char *skip_quoted_part(const char *p, const char *end, char quote, std::size_t &breaks) noexcept
{
    const char *const begin = p;
    while (p < end) {
        const void *found = std::memchr(p, quote, static_cast<std::size_t>(end - p));
        if (found == nullptr)
            return nullptr;
        const char *closing = static_cast<const char *>(found) + 1;
        if (closing == end || *closing != quote) {
            breaks += count_line_breaks(begin, closing);
            return closing;
        }
        p = closing + 1;
    }
    return nullptr;
}

// The record ends with the CR just before `p`, and with the LF at `p` too if
// there is one.  A CR as the last byte of the text waits for the next text.
record_end end_after_cr(const char *p, const char *end, bool at_end, std::size_t fields, std::size_t breaks) noexcept
{
    if (p < end) {
        if (*p == '\n')
            ++p;
        return {p, fields, breaks + 1, true};
    }
    if (at_end)
        return {p, fields, breaks + 1, true};
    return {};
}

// The record that starts at `start`, with start < end.
record_end scan_record(const char *start, const char *end, const byte_classes &classes, std::uint64_t separators,
                       char quote, bool at_end) noexcept
{
    std::size_t fields = 1;
    std::size_t breaks = 0;
    const char *p = start;
    while (p < end) {
        // At the start of a field.
        if (*p == quote) {
            p = skip_quoted_part(p + 1, end, quote, breaks);
            if (p == nullptr)
                return {};
        }
        p = skip_ordinary(p, end, classes, separators);
        if (p == end)
            break;
        const byte_class found = classes(*p++);
        if (found == separator) {
            ++fields;
            continue;
        }
        if (found == line_feed)
            return {p, fields, breaks + 1, true};
        return end_after_cr(p, end, at_end, fields, breaks);
    }
    // The text ran out outside a quoted part: the input's last record when
    // nothing follows, else the rest of it is still to come.
    if (at_end)
        return {p, fields, breaks, true};
    return {};
}

}  // namespace

bool csv_dialect_usable(csv_dialect dialect) noexcept
{
    const auto line_ending = [](char c) { return c == '\n' || c == '\r'; };
    return dialect.separator != dialect.quote && !line_ending(dialect.separator) && !line_ending(dialect.quote);
}

csv_scan_result scan_csv_records(std::string_view text, csv_dialect dialect, bool at_end, std::int64_t *ends,
                                 std::int64_t *field_counts, std::size_t capacity) noexcept
{
    csv_scan_result result;
    if (!csv_dialect_usable(dialect) || ends == nullptr || field_counts == nullptr)
        return result;
    const byte_classes classes(dialect.separator);
    const std::uint64_t separators = repeated(dialect.separator);
    const char *begin = text.data();
    const char *end = begin + text.size();
    const char *p = begin;
    while (result.records < capacity && p < end) {
        const record_end found = scan_record(p, end, classes, separators, dialect.quote, at_end);
        if (!found.complete)
            break;
        p = found.next;
        result.line_breaks += found.line_breaks;
        ends[result.records] = static_cast<std::int64_t>(p - begin);
        field_counts[result.records] = static_cast<std::int64_t>(found.fields);
        ++result.records;
    }
    result.consumed = static_cast<std::size_t>(p - begin);
    return result;
}

namespace {

std::int64_t record_start(const std::int64_t *ends, std::int64_t record) noexcept
{
    return record == 0 ? 0 : ends[record - 1];
}

}  // namespace

std::size_t kept_records_size(const std::int64_t *ends, const std::int64_t *kept, std::size_t count) noexcept
{
    std::size_t size = 0;
    for (std::size_t i = 0; i < count; ++i)
        size += static_cast<std::size_t>(ends[kept[i]] - record_start(ends, kept[i]));
    return size;
}

void copy_kept_records(const char *text, const std::int64_t *ends, const std::int64_t *kept, std::size_t count,
                       char *out) noexcept
{
    std::size_t i = 0;
    while (i < count) {
        // Consecutive kept records are one run of bytes: one copy.
        std::size_t last = i;
        while (last + 1 < count && kept[last + 1] == kept[last] + 1)
            ++last;
        const std::int64_t start = record_start(ends, kept[i]);
        const std::size_t length = static_cast<std::size_t>(ends[kept[last]] - start);
        std::memcpy(out, text + start, length);
        out += length;
        i = last + 1;
    }
}

}  // namespace dead_band
