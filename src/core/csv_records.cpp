// Finding the records of CSV text: one pass, left to right, over bytes that
// are never copied.
//
// Where the processor has AVX2, the text is read 64 bytes at a time into
// bit masks of its quotes, separators and line endings; the quoted parts
// follow from the quotes by a prefix XOR, and a window's records from its
// line endings outside them, with no branch per byte.  That reading holds
// while every quote that opens a quoted part is a field's first byte; a
// window where one is not (a quote inside an unquoted field), and the last
// bytes of the text, go to the record-at-a-time scan below, which follows
// the rules byte by byte: a quoted part is skipped with memchr for its
// closing quote, unquoted text up to the next byte that can end a field
// there (a separator or a line ending), eight bytes at a time.
#include "core/csv_records.h"

#include <bit>
#include <cstring>

#include "core/cpu_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DEAD_BAND_WIDE_CSV_SCAN 1
#endif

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

#ifdef DEAD_BAND_WIDE_CSV_SCAN

// One window of 64 bytes as bit masks, bit i for byte i.
struct window_bytes {
    std::uint64_t quotes;
    std::uint64_t separators;
    std::uint64_t line_feeds;
    std::uint64_t carriage_returns;
};

[[gnu::target("avx2")]] inline std::uint64_t equal_bytes(__m256i low, __m256i high, __m256i byte) noexcept
{
    const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, byte)));
    const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, byte)));
    return low_bits | (static_cast<std::uint64_t>(high_bits) << 32);
}

[[gnu::target("avx2")]] inline window_bytes read_window(const char *p, csv_dialect dialect) noexcept
{
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    return {equal_bytes(low, high, _mm256_set1_epi8(dialect.quote)),
            equal_bytes(low, high, _mm256_set1_epi8(dialect.separator)), equal_bytes(low, high, _mm256_set1_epi8('\n')),
            equal_bytes(low, high, _mm256_set1_epi8('\r'))};
}

// Bit i set when an odd number of bits 0 .. i of `bits` are.
constexpr std::uint64_t prefix_xor(std::uint64_t bits) noexcept
{
    for (int shift = 1; shift < 64; shift <<= 1)
        bits ^= bits << shift;
    return bits;
}

// Bits `from` .. 63.
constexpr std::uint64_t bits_from(unsigned from) noexcept
{
    return from >= 64 ? 0 : ~std::uint64_t{0} << from;
}

// The records that windows of 64 bytes can tell, from the record that
// starts at `p` on; returns the start of the first record they leave to the
// record-at-a-time scan (or the end of the last one, at `capacity`), and
// sets `unreadable_end` past a window they could not read.  Each window
// needs the byte after it, to tell a CRLF from a lone CR there.
[[gnu::target("avx2,popcnt,bmi")]] const char *scan_windows(const char *begin, const char *p, const char *end,
                                                            csv_dialect dialect, std::int64_t *ends,
                                                            std::int64_t *field_counts, std::size_t capacity,
                                                            csv_scan_result &result,
                                                            const char *&unreadable_end) noexcept
{
    constexpr std::ptrdiff_t window = 64;
    // Of the record under way: separators and line breaks counted so far.
    std::size_t fields = 1;
    std::size_t breaks = 0;
    // All ones while the window starts inside a quoted part.
    std::uint64_t quoted_before = 0;
    // Whether the byte before the window leaves a field's start after it.
    std::uint64_t starts_field_before = 1;
    for (const char *w = p; end - w > window; w += window) {
        const window_bytes bytes = read_window(w, dialect);
        std::uint64_t quoted = quoted_before;
        if (bytes.quotes != 0) {
            quoted ^= prefix_xor(bytes.quotes);
            // A quote that opens a quoted part must start a field (or
            // double a quote that just closed one).
            const std::uint64_t openings = bytes.quotes & quoted;
            const std::uint64_t field_starts =
                ((bytes.separators | bytes.line_feeds | bytes.carriage_returns | bytes.quotes) << 1)
                | starts_field_before;
            if ((openings & ~field_starts) != 0) {
                unreadable_end = w + window;
                return p;
            }
        }
        const std::uint64_t next_is_line_feed = w[window] == '\n' ? std::uint64_t{1} << 63 : 0;
        const std::uint64_t lone_carriage_returns =
            bytes.carriage_returns & ~((bytes.line_feeds >> 1) | next_is_line_feed);
        const std::uint64_t line_breaks = bytes.line_feeds | lone_carriage_returns;
        const std::uint64_t separators = bytes.separators & ~quoted;
        std::uint64_t record_ends = line_breaks & ~quoted;
        unsigned from = 0;
        while (record_ends != 0) {
            const auto last = static_cast<unsigned>(std::countr_zero(record_ends));
            const std::uint64_t record_bits = bits_from(from) & ~bits_from(last + 1);
            fields += static_cast<std::size_t>(std::popcount(separators & record_bits));
            breaks += static_cast<std::size_t>(std::popcount(line_breaks & record_bits));
            p = w + last + 1;
            ends[result.records] = static_cast<std::int64_t>(p - begin);
            field_counts[result.records] = static_cast<std::int64_t>(fields);
            result.line_breaks += breaks;
            if (++result.records == capacity)
                return p;
            fields = 1;
            breaks = 0;
            from = last + 1;
            record_ends &= record_ends - 1;
        }
        fields += static_cast<std::size_t>(std::popcount(separators & bits_from(from)));
        breaks += static_cast<std::size_t>(std::popcount(line_breaks & bits_from(from)));
        quoted_before = static_cast<std::uint64_t>(-static_cast<std::int64_t>(quoted >> 63));
        const std::uint64_t ends_field = bytes.separators | bytes.line_feeds | bytes.carriage_returns | bytes.quotes;
        starts_field_before = ends_field >> 63;
    }
    return p;
}

#else

const char *scan_windows(const char *, const char *p, const char *, csv_dialect, std::int64_t *, std::int64_t *,
                         std::size_t, csv_scan_result &, const char *&) noexcept
{
    return p;
}

#endif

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
    const bool wide = cpu_has_avx2_popcnt_bmi();
    // The windows are tried again only past one they could not read.
    const char *unreadable_end = begin;
    while (result.records < capacity && p < end) {
        if (wide && p >= unreadable_end) {
            p = scan_windows(begin, p, end, dialect, ends, field_counts, capacity, result, unreadable_end);
            if (result.records == capacity || p == end)
                break;
        }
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

bool copy_kept_records(const kept_records_copy &copy) noexcept
{
    const auto records = static_cast<std::int64_t>(copy.records);
    const auto text_size = static_cast<std::int64_t>(copy.text.size());
    char *out = copy.out;
    std::size_t room = copy.room;
    std::size_t i = 0;
    while (i < copy.count) {
        // Consecutive kept records are one run of bytes: one copy.
        const std::int64_t first = copy.kept[i];
        if (first < 0 || first >= records)
            return false;
        std::int64_t last = first;
        for (++i; i < copy.count && last + 1 < records && copy.kept[i] == last + 1; ++i)
            ++last;
        const std::int64_t start = first == 0 ? 0 : copy.ends[first - 1];
        const std::int64_t end = copy.ends[last];
        if (start < 0 || end < start || end > text_size || static_cast<std::uint64_t>(end - start) > room)
            return false;
        const auto length = static_cast<std::size_t>(end - start);
        std::memcpy(out, copy.text.data() + start, length);
        out += length;
        room -= length;
    }
    return room == 0;
}

}  // namespace dead_band
