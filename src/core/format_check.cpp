// Checking a buffer's PEP 3118 format text against the one element a column
// view expects.
//
// The text is read once, left to right, in the struct-module syntax.  It
// passes only if it describes exactly one item of the expected class and
// size at byte offset 0, optionally followed by pad bytes.  Consecutive
// items of one type are gathered into a run, and a run is judged when it is
// flushed: by the next item of another type, by pad bytes, a struct brace,
// a dimension list or the end of the text.
//
// The check must stay cheap on any text, however hostile: counts and
// offsets saturate instead of overflowing, nested struct bodies are walked
// without recursion, and a body repeated many times is read again only
// while the repetitions can still change the outcome.
#include "core/format_check.h"

#include <climits>
#include <complex>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace dead_band {
namespace {

enum class format_mode {
    native_aligned,    // '@': native sizes, items aligned to their type
    native_unaligned,  // '^': native sizes, no alignment
    standard,          // '=' or '<': the struct module's fixed sizes
};

// One type character of the struct syntax, in the manner of _struct.c's
// format rows.  A standard size of 0 means the type has none.
struct format_row {
    char format;
    const char *description;
    element_class kind_class;
    std::size_t native_size;
    std::size_t standard_size;
    std::size_t native_alignment;
};

constexpr format_row real_rows[] = {
    {'?', "'bool'", element_class::unsigned_integer, sizeof(bool), 1, alignof(bool)},
    {'c', "'char'", element_class::character, sizeof(char), 1, alignof(char)},
    {'b', "'signed char'", element_class::signed_integer, sizeof(signed char), 1, alignof(signed char)},
    {'B', "'unsigned char'", element_class::unsigned_integer, sizeof(unsigned char), 1, alignof(unsigned char)},
    {'h', "'short'", element_class::signed_integer, sizeof(short), 2, alignof(short)},
    {'H', "'unsigned short'", element_class::unsigned_integer, sizeof(unsigned short), 2, alignof(unsigned short)},
    {'i', "'int'", element_class::signed_integer, sizeof(int), 4, alignof(int)},
    {'I', "'unsigned int'", element_class::unsigned_integer, sizeof(unsigned int), 4, alignof(unsigned int)},
    {'l', "'long'", element_class::signed_integer, sizeof(long), 4, alignof(long)},
    {'L', "'unsigned long'", element_class::unsigned_integer, sizeof(unsigned long), 4, alignof(unsigned long)},
    {'q', "'long long'", element_class::signed_integer, sizeof(long long), 8, alignof(long long)},
    {'Q', "'unsigned long long'", element_class::unsigned_integer, sizeof(unsigned long long), 8,
     alignof(unsigned long long)},
    {'f', "'float'", element_class::real_floating, sizeof(float), 4, alignof(float)},
    {'d', "'double'", element_class::real_floating, sizeof(double), 8, alignof(double)},
    {'g', "'long double'", element_class::real_floating, sizeof(long double), 0, alignof(long double)},
    {'O', "Python object", element_class::object, sizeof(void *), 8, alignof(void *)},
    {'s', "a string", element_class::signed_integer, sizeof(char), 1, alignof(char)},
    {'p', "a string", element_class::signed_integer, sizeof(char), 1, alignof(char)},
};

// The types that 'Z' prefixes.
constexpr format_row complex_rows[] = {
    {'f', "'complex float'", element_class::complex_floating, sizeof(std::complex<float>), 8,
     alignof(std::complex<float>)},
    {'d', "'complex double'", element_class::complex_floating, sizeof(std::complex<double>), 16,
     alignof(std::complex<double>)},
    {'g', "'complex long double'", element_class::complex_floating, sizeof(std::complex<long double>), 0,
     alignof(std::complex<long double>)},
};

template <std::size_t N>
const format_row *find_row(const format_row (&rows)[N], char format) noexcept
{
    for (const format_row &row : rows) {
        if (row.format == format)
            return &row;
    }
    return nullptr;
}

// Repeat counts, pad offsets and pass counts all saturate here, which keeps
// every offset printable with %zd.
constexpr std::size_t count_limit = static_cast<std::size_t>(PTRDIFF_MAX);

std::size_t saturating_add(std::size_t a, std::size_t b) noexcept
{
    return a > count_limit - b ? count_limit : a + b;
}

std::size_t saturating_multiply(std::size_t a, std::size_t b) noexcept
{
    if (a == 0 || b == 0)
        return 0;
    return a > count_limit / b ? count_limit : a * b;
}

std::size_t align_up(std::size_t offset, std::size_t alignment) noexcept
{
    std::size_t rest = offset % alignment;
    return rest == 0 ? offset : saturating_add(offset, alignment - rest);
}

bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// A struct body read more than once.  Bodies read once need no frame: the
// reader only counts how many bodies are open.
struct body_frame {
    std::size_t start;        // first character after the '{'
    std::size_t passes_left;  // passes still to come after the current one
    std::size_t depth;        // open bodies, this one included
    format_mode entry_mode;   // state when the current pass began
    std::size_t entry_repeat;
    bool entry_matched;
    std::size_t entry_offset;
};

// Bodies repeated inside bodies repeated inside ...: past this nesting, or
// past the re-reading budget below, the text is refused as too complex.
constexpr std::size_t frame_capacity = 64;
constexpr std::size_t reread_allowance = std::size_t{1} << 20;

constexpr const char too_complex_message[] = "Buffer dtype format string too complex to check";

struct format_reader {
    format_reader(std::string_view format, const element_descriptor &expected, format_verdict &outcome) noexcept
        : text(format), kind(expected), verdict(outcome)
    {
    }

    std::string_view text;
    const element_descriptor &kind;
    format_verdict &verdict;
    std::size_t pos = 0;

    format_mode mode = format_mode::native_aligned;
    std::size_t repeat = 1;

    const format_row *run_row = nullptr;  // null: no run pending
    format_mode run_mode = format_mode::native_aligned;
    std::size_t run_count = 0;

    std::size_t offset = 0;
    bool matched = false;

    std::size_t open_bodies = 0;
    body_frame frames[frame_capacity];
    std::size_t frame_count = 0;
    std::size_t reread_budget = 0;

    bool at_end() const noexcept { return pos >= text.size(); }
    char current() const noexcept { return text[pos]; }
};

[[gnu::format(printf, 2, 3)]] bool fail(format_reader &reader, const char *message, ...) noexcept
{
    va_list arguments;
    va_start(arguments, message);
    std::vsnprintf(reader.verdict.message, sizeof reader.verdict.message, message, arguments);
    va_end(arguments);
    reader.verdict.ok = false;
    return false;
}

// A character as PyErr_Format's %c would show it: bytes past ASCII stand
// for the code point of the same value, so the message stays valid UTF-8.
struct shown_character {
    char text[3];
};

shown_character show(char c) noexcept
{
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
        return {{c, '\0', '\0'}};
    return {{static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F)), '\0'}};
}

bool fail_unknown_character(format_reader &reader, char c) noexcept
{
    return fail(reader, "Does not understand character buffer dtype format string ('%s')", show(c).text);
}

bool fail_kind_mismatch(format_reader &reader, const char *got) noexcept
{
    return fail(reader, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", reader.kind.name, "'", got);
}

bool fail_item_after_match(format_reader &reader, const char *got) noexcept
{
    return fail(reader, "Buffer dtype mismatch, expected %s%s%s but got %s", "", "end", "", got);
}

// Judge the pending run, if any, and forget it.
bool flush_run(format_reader &reader) noexcept
{
    const format_row *row = reader.run_row;
    if (row == nullptr)
        return true;
    reader.run_row = nullptr;

    if (reader.matched)
        return fail_item_after_match(reader, row->description);
    std::size_t size = reader.run_mode == format_mode::standard ? row->standard_size : row->native_size;
    if (reader.run_mode == format_mode::native_aligned)
        reader.offset = align_up(reader.offset, row->native_alignment);
    if (row->kind_class != reader.kind.kind_class || size != reader.kind.size)
        return fail_kind_mismatch(reader, row->description);
    if (reader.offset != 0) {
        return fail(reader, "Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                    static_cast<std::ptrdiff_t>(reader.offset), std::ptrdiff_t{0});
    }
    reader.matched = true;
    reader.offset = saturating_add(reader.offset, size);
    if (reader.run_count != 1)
        return fail_item_after_match(reader, row->description);
    return true;
}

bool start_run(format_reader &reader, const format_row *row) noexcept
{
    if (!flush_run(reader))
        return false;
    reader.run_row = row;
    reader.run_mode = reader.mode;
    reader.run_count = reader.repeat;
    reader.repeat = 1;
    return true;
}

// An item of a growing type: it joins the pending run when that run has the
// same type and was read under the same mode.
bool add_item(format_reader &reader, const format_row *row) noexcept
{
    if (reader.run_row == row && reader.run_mode == reader.mode) {
        reader.run_count = saturating_add(reader.run_count, reader.repeat);
        reader.repeat = 1;
        return true;
    }
    return start_run(reader, row);
}

bool read_complex_item(format_reader &reader) noexcept
{
    std::size_t next = reader.pos + 1;
    const format_row *row = next < reader.text.size() ? find_row(complex_rows, reader.text[next]) : nullptr;
    if (row == nullptr)
        return fail(reader, "Unexpected format string character: '%c'", 'Z');
    reader.pos += 2;
    return add_item(reader, row);
}

std::size_t read_number(format_reader &reader) noexcept
{
    std::size_t value = 0;
    for (; !reader.at_end() && is_digit(reader.current()); ++reader.pos) {
        auto digit = static_cast<std::size_t>(reader.current() - '0');
        value = saturating_add(saturating_multiply(value, 10), digit);
    }
    return value;
}

bool read_pad_bytes(format_reader &reader) noexcept
{
    if (!flush_run(reader))
        return false;
    reader.offset = saturating_add(reader.offset, reader.repeat);
    reader.repeat = 1;
    ++reader.pos;
    return true;
}

// A field name runs up to and including the next ':', or to the end.
void skip_field_name(format_reader &reader) noexcept
{
    std::size_t closing = reader.text.find(':', reader.pos + 1);
    reader.pos = closing == std::string_view::npos ? reader.text.size() : closing + 1;
}

bool is_dimension_blank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Neither element kind is an array, so any declared dimension is refused;
// only an empty list "()" passes.
bool read_dimension_list(format_reader &reader) noexcept
{
    if (reader.repeat != 1)
        return fail(reader, "Cannot handle repeated arrays in format string");
    if (!flush_run(reader))
        return false;
    ++reader.pos;

    int dimensions = 0;
    for (;;) {
        while (!reader.at_end() && is_dimension_blank(reader.current()))
            ++reader.pos;
        if (reader.at_end() || reader.current() == ')')
            break;
        if (!is_digit(reader.current()))
            return fail_unknown_character(reader, reader.current());
        read_number(reader);
        if (dimensions < INT_MAX)
            ++dimensions;
        if (reader.at_end() || reader.current() == ')')
            break;
        if (reader.current() != ',')
            return fail(reader, "Expected a comma in format string, got '%s'", show(reader.current()).text);
        ++reader.pos;
    }
    if (dimensions > 0)
        return fail(reader, "Expected %d dimension(s), got %d", 0, dimensions);
    if (reader.at_end())
        return fail(reader, "Unexpected end of format string, expected ')'");
    ++reader.pos;
    return true;
}

// A body read zero times: find its end without reading it.
void skip_struct_body(format_reader &reader) noexcept
{
    std::size_t depth = 1;
    while (!reader.at_end()) {
        char c = reader.current();
        if (c == ':') {
            skip_field_name(reader);
        }
        else if (c == 'T' && reader.pos + 1 < reader.text.size() && reader.text[reader.pos + 1] == '{') {
            ++depth;
            reader.pos += 2;
        }
        else {
            ++reader.pos;
            if (c == '}' && --depth == 0)
                return;
        }
    }
}

bool open_repeated_body(format_reader &reader, std::size_t passes) noexcept
{
    if (reader.frame_count == frame_capacity)
        return fail(reader, "%s", too_complex_message);
    ++reader.open_bodies;
    reader.frames[reader.frame_count++] = body_frame{
        reader.pos, passes - 1, reader.open_bodies, reader.mode, reader.repeat, reader.matched, reader.offset,
    };
    return true;
}

bool read_struct_open(format_reader &reader) noexcept
{
    std::size_t brace = reader.pos + 1;
    if (brace >= reader.text.size() || reader.text[brace] != '{')
        return fail(reader, "Buffer acquisition: Expected '{' after 'T'");
    if (!flush_run(reader))
        return false;
    std::size_t passes = reader.repeat;
    reader.repeat = 1;
    reader.pos += 2;
    if (passes == 0) {
        skip_struct_body(reader);
        return true;
    }
    if (passes == 1) {
        ++reader.open_bodies;
        return true;
    }
    return open_repeated_body(reader, passes);
}

void close_frame(format_reader &reader) noexcept
{
    reader.open_bodies = reader.frames[--reader.frame_count].depth - 1;
}

// The current pass over the innermost repeated body is over (the run is
// already flushed).  A pass that left the state as it found it changed
// nothing but the offset, and every further pass would do the same, so
// those are accounted for at once instead of being read.
bool end_pass(format_reader &reader) noexcept
{
    body_frame &frame = reader.frames[reader.frame_count - 1];
    if (frame.passes_left == 0) {
        close_frame(reader);
        return true;
    }
    if (reader.mode == frame.entry_mode && reader.repeat == frame.entry_repeat
        && reader.matched == frame.entry_matched) {
        std::size_t pass_padding = reader.offset - frame.entry_offset;
        reader.offset = saturating_add(reader.offset, saturating_multiply(pass_padding, frame.passes_left));
        close_frame(reader);
        return true;
    }
    std::size_t extent = reader.pos - frame.start;
    if (extent > reader.reread_budget)
        return fail(reader, "%s", too_complex_message);
    reader.reread_budget -= extent;
    --frame.passes_left;
    frame.entry_mode = reader.mode;
    frame.entry_repeat = reader.repeat;
    frame.entry_matched = reader.matched;
    frame.entry_offset = reader.offset;
    reader.pos = frame.start;
    reader.open_bodies = frame.depth;
    return true;
}

// A '}' that closes no body ends the reading; the end of the text is then
// judged as usual, so a stray brace never lets a text without the element
// pass.
bool read_struct_close(format_reader &reader) noexcept
{
    if (!flush_run(reader))
        return false;
    ++reader.pos;
    if (reader.open_bodies == 0) {
        reader.pos = reader.text.size();
        return true;
    }
    if (reader.frame_count > 0 && reader.frames[reader.frame_count - 1].depth == reader.open_bodies)
        return end_pass(reader);
    --reader.open_bodies;
    return true;
}

bool read_mode(format_reader &reader, format_mode mode) noexcept
{
    reader.mode = mode;
    ++reader.pos;
    return true;
}

bool read_token(format_reader &reader) noexcept
{
    char c = reader.current();
    switch (c) {
    case ' ':
    case '\r':
    case '\n':
        ++reader.pos;
        return true;
    case '@':
        return read_mode(reader, format_mode::native_aligned);
    case '^':
        return read_mode(reader, format_mode::native_unaligned);
    case '=':
    case '<':
        return read_mode(reader, format_mode::standard);
    case '>':
    case '!':
        return fail(reader, "Big-endian buffer not supported on little-endian compiler");
    case 'Z':
        return read_complex_item(reader);
    case 's':
        // A string run never grows: every 's' starts a run of its own.
        ++reader.pos;
        return start_run(reader, find_row(real_rows, 's'));
    case 'x':
        return read_pad_bytes(reader);
    case 'T':
        return read_struct_open(reader);
    case '}':
        return read_struct_close(reader);
    case ':':
        skip_field_name(reader);
        return true;
    case '(':
        return read_dimension_list(reader);
    default:
        break;
    }
    if (is_digit(c)) {
        reader.repeat = read_number(reader);
        return true;
    }
    const format_row *row = find_row(real_rows, c);
    if (row == nullptr)
        return fail_unknown_character(reader, c);
    ++reader.pos;
    return add_item(reader, row);
}

bool read_end(format_reader &reader) noexcept
{
    if (!flush_run(reader))
        return false;
    if (!reader.matched)
        return fail_kind_mismatch(reader, "end");
    reader.verdict.ok = true;
    return true;
}

bool read_format(format_reader &reader) noexcept
{
    for (;;) {
        if (!reader.at_end()) {
            if (!read_token(reader))
                return false;
            continue;
        }
        if (reader.frame_count == 0)
            return read_end(reader);
        // A repeated body that runs to the end of the text: each of its
        // passes ends there.
        if (!flush_run(reader) || !end_pass(reader))
            return false;
    }
}

}  // namespace

format_verdict check_format(std::string_view format, const element_descriptor &kind) noexcept
{
    format_verdict verdict;
    // The text ends at a NUL byte, as the C string a buffer carries would.
    format_reader reader(format.substr(0, format.find('\0')), kind, verdict);
    reader.reread_budget = saturating_add(saturating_multiply(reader.text.size(), 4), reread_allowance);
    read_format(reader);
    return verdict;
}

}  // namespace dead_band
