// libFuzzer target for the CSV record scanner (src/core/csv_records.cpp).
//
// The first two bytes of an input choose the dialect, the way the text is
// cut for streaming and how many records one scan may return; the third
// chooses whether the rest is taken as raw bytes or mapped onto a small
// alphabet of separators, quotes, CR, LF and a letter, so that inputs dense
// in quoted parts and line endings come often, or onto one where letters
// are most bytes, so that texts read 64 bytes at a time hold several
// records of a few fields and quoted parts that cross from one such window
// to the next.
//
// Besides running clean under AddressSanitizer and UndefinedBehaviorSanitizer
// (every scan gets its text in an allocation of exactly its size, so a read
// past the text is caught), every scan must agree with the plain
// byte-at-a-time scanner below, and count the line breaks of the bytes it
// consumed:
// - the whole text at once, at the end of the input and before it;
// - the text cut in two, the first part scanned before the end of the
//   input, its unfinished record carried over to the second;
// - a few records at a time, each scan starting where the last stopped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/csv_records.h"

namespace {

using dead_band::csv_dialect;
using dead_band::csv_scan_result;
using dead_band::scan_csv_records;

struct record {
    std::size_t end;
    std::size_t fields;
    bool operator==(const record &) const = default;
};

enum class state { field_start, unquoted, quoted, quote_in_quoted };

// The records of `text` by the rules of csv_records.h, one byte at a time.
std::vector<record> reference_records(std::string_view text, csv_dialect dialect, bool at_end)
{
    std::vector<record> found;
    state now = state::field_start;
    std::size_t fields = 1;
    std::size_t start = 0;
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (now == state::quoted) {
            if (c == dialect.quote)
                now = state::quote_in_quoted;
            continue;
        }
        if (now == state::quote_in_quoted) {
            if (c == dialect.quote) {
                now = state::quoted;
                continue;
            }
            now = state::unquoted;
        }
        if (now == state::field_start && c == dialect.quote) {
            now = state::quoted;
            continue;
        }
        now = state::unquoted;
        if (c == dialect.separator) {
            ++fields;
            now = state::field_start;
            continue;
        }
        if (c != '\n' && c != '\r')
            continue;
        if (c == '\r') {
            if (i + 1 == size && !at_end)
                return found;
            if (i + 1 < size && text[i + 1] == '\n')
                ++i;
        }
        found.push_back({i + 1, fields});
        start = i + 1;
        fields = 1;
        now = state::field_start;
    }
    if (at_end && start < size && now != state::quoted)
        found.push_back({size, fields});
    return found;
}

// LF, CRLF and a lone CR, one each, wherever they are.
std::size_t reference_line_breaks(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
            ++count;
    }
    return count;
}

[[noreturn]] void broken(const char *rule, std::size_t size)
{
    std::fprintf(stderr, "CSV record scanner broke a rule: %s (text of %zu bytes)\n", rule, size);
    std::abort();
}

// One scan of `text`, copied to an allocation of exactly its size; the
// records found are appended to `into` with their ends moved by `offset`.
std::size_t scan_exact(std::string_view text, csv_dialect dialect, bool at_end, std::size_t capacity,
                       std::size_t offset, std::vector<record> &into)
{
    std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
    if (!text.empty())
        std::memcpy(copy.get(), text.data(), text.size());
    std::vector<std::int64_t> ends(capacity), fields(capacity);
    const csv_scan_result result = scan_csv_records(std::string_view(copy.get(), text.size()), dialect, at_end,
                                                    ends.data(), fields.data(), capacity);
    if (result.records > capacity || result.consumed > text.size())
        broken("a scan reports more than it was given", text.size());
    if ((result.records == 0) != (result.consumed == 0))
        broken("consumed bytes without records, or records without bytes", text.size());
    if (result.records > 0 && static_cast<std::size_t>(ends[result.records - 1]) != result.consumed)
        broken("the bytes consumed are not those of the records", text.size());
    if (result.line_breaks != reference_line_breaks(text.substr(0, result.consumed)))
        broken("the line breaks counted are not those of the bytes consumed", text.size());
    for (std::size_t i = 0; i < result.records; ++i) {
        const std::int64_t previous = i ? ends[i - 1] : 0;
        if (ends[i] <= previous || fields[i] <= 0)
            broken("record ends are not increasing, or a record has no field", text.size());
        into.push_back({static_cast<std::size_t>(ends[i]) + offset, static_cast<std::size_t>(fields[i])});
    }
    return result.consumed;
}

// Scans `text` a few records at a time until it gives no more.
std::vector<record> scan_in_steps(std::string_view text, csv_dialect dialect, std::size_t capacity)
{
    std::vector<record> found;
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t consumed = scan_exact(text.substr(done), dialect, true, capacity, done, found);
        if (consumed == 0)
            break;
        done += consumed;
    }
    return found;
}

// Scans `text` cut at `cut`: the first part before the end of the input,
// then what it left with the second part, at the end of the input.
std::vector<record> scan_cut(std::string_view text, csv_dialect dialect, std::size_t cut)
{
    std::vector<record> found;
    const std::size_t capacity = text.size() + 1;
    const std::size_t consumed = scan_exact(text.substr(0, cut), dialect, false, capacity, 0, found);
    scan_exact(text.substr(consumed), dialect, true, capacity, consumed, found);
    return found;
}

constexpr char separators[] = {',', ';', '\t', '|'};
constexpr char quotes[] = {'"', '\''};

std::string mapped_text(const std::uint8_t *data, std::size_t size, csv_dialect dialect, bool sparse)
{
    const char dense[] = {dialect.separator, dialect.quote, '\r', '\n', 'a', dialect.quote, '\n', 'b'};
    const char mostly_letters[] = {dialect.separator,
                                   dialect.separator,
                                   dialect.quote,
                                   '\n',
                                   '\r',
                                   'a',
                                   'b',
                                   'c',
                                   'd',
                                   'e',
                                   'f',
                                   'g',
                                   'h',
                                   'i',
                                   'j',
                                   'k'};
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = sparse ? mostly_letters[data[i] % sizeof mostly_letters] : dense[data[i] % sizeof dense];
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    const csv_dialect dialect{separators[data[0] % sizeof separators], quotes[(data[0] >> 2) % sizeof quotes]};
    const std::size_t capacity = 1 + data[1] % 8;
    const bool mapped = (data[2] & 1) != 0;
    const bool sparse = (data[2] & 2) != 0;
    const std::string text = mapped ? mapped_text(data + 3, size - 3, dialect, sparse)
                                    : std::string(reinterpret_cast<const char *>(data + 3), size - 3);
    const std::size_t cut = text.empty() ? 0 : (static_cast<std::size_t>(data[1]) * 131 + data[2]) % (text.size() + 1);

    const std::vector<record> whole = reference_records(text, dialect, true);
    std::vector<record> found;
    scan_exact(text, dialect, true, text.size() + 1, 0, found);
    if (found != whole)
        broken("the whole text at the end of the input", text.size());

    found.clear();
    scan_exact(text, dialect, false, text.size() + 1, 0, found);
    if (found != reference_records(text, dialect, false))
        broken("the whole text before the end of the input", text.size());

    if (scan_cut(text, dialect, cut) != whole)
        broken("the text cut in two", text.size());
    if (scan_in_steps(text, dialect, capacity) != whole)
        broken("a few records at a time", text.size());

    const csv_dialect unusable{'"', '"'};
    found.clear();
    if (scan_exact(text, unusable, true, 4, 0, found) != 0)
        broken("an unusable dialect found records", text.size());
    return 0;
}
