// libFuzzer target for the tag table (src/core/tag_codes.cpp).
//
// The input is cut into tags: each byte below 0xf0 is a byte of the current
// tag, 0xf0 to 0xfd end it (the low bits say how many times it repeats, so
// that runs of one tag come often), 0xfe ends the current chunk and 0xff
// ends the tag and the chunk.  The first byte chooses the width of the
// offsets (int32 or int64); bytes mapped onto a small alphabet when its
// high bit is set, so that tags sharing long prefixes come often.
//
// Besides running clean under AddressSanitizer and UndefinedBehaviorSanitizer
// (each chunk's bytes in an allocation of exactly their size), the codes
// must be those of a plain map in order of first appearance, across chunks,
// and the rows of new tags those of their first rows in the chunk.  A second
// table codes the same chunks dictionary-encoded (the dictionary the rows in
// reverse order, so with repeated entries, and an entry no row names) and
// must give the same codes and first rows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tag_codes.h"

namespace {

struct chunk {
    std::vector<std::string> tags;
};

std::vector<chunk> chunks_of(const std::uint8_t *data, std::size_t size, bool small_alphabet)
{
    std::vector<chunk> chunks(1);
    std::string tag;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        if (byte < 0xf0) {
            tag.push_back(small_alphabet ? static_cast<char>("ab.\0"[byte % 4]) : static_cast<char>(byte));
            continue;
        }
        if (byte <= 0xfd || byte == 0xff) {
            const int repeats = byte == 0xff ? 1 : 1 + (byte & 0x0f);
            for (int k = 0; k < repeats; ++k)
                chunks.back().tags.push_back(tag);
            tag.clear();
        }
        if (byte >= 0xfe)
            chunks.emplace_back();
    }
    if (!tag.empty())
        chunks.back().tags.push_back(tag);
    return chunks;
}

[[noreturn]] void fail(const char *what, std::size_t chunk, std::size_t row)
{
    std::fprintf(stderr, "tag table: %s at chunk %zu row %zu\n", what, chunk, row);
    std::abort();
}

// The chunk's tags as a dictionary of every row's tag in reverse order and
// one more, and each row's index into it, coded by `table`.
template <class Offset>
void code_as_dictionary(dead_band::tag_table &table, const std::vector<std::string> &tags,
                        std::vector<std::int64_t> &codes, std::vector<std::int64_t> &first_rows, std::ptrdiff_t &added)
{
    std::vector<std::string> entries(tags.rbegin(), tags.rend());
    entries.push_back("unnamed");
    std::vector<Offset> offsets{0};
    std::size_t bytes = 0;
    for (const std::string &entry : entries)
        offsets.push_back(static_cast<Offset>(bytes += entry.size()));
    std::unique_ptr<char[]> text(new char[bytes]);
    for (std::size_t k = 0; k < entries.size(); ++k)
        entries[k].copy(text.get() + offsets[k], entries[k].size());
    std::vector<Offset> indices(tags.size());
    for (std::size_t r = 0; r < tags.size(); ++r)
        indices[r] = static_cast<Offset>(tags.size() - 1 - r);
    codes.assign(tags.size(), -1);
    first_rows.assign(tags.size(), -1);
    added = table.code_entries(indices.data(), tags.size(), offsets.data(), text.get(), bytes, entries.size(),
                               codes.data(), first_rows.data());
}

template <class Offset>
void check(const std::vector<chunk> &chunks)
{
    dead_band::tag_table table, by_entries;
    std::map<std::string, std::int64_t> model;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const std::vector<std::string> &tags = chunks[c].tags;
        std::vector<Offset> offsets{0};
        std::size_t bytes = 0;
        for (const std::string &tag : tags)
            offsets.push_back(static_cast<Offset>(bytes += tag.size()));
        std::unique_ptr<char[]> text(new char[bytes == 0 ? 1 : bytes]);
        for (std::size_t r = 0; r < tags.size(); ++r)
            tags[r].copy(text.get() + offsets[r], tags[r].size());
        std::vector<std::int64_t> codes(tags.size()), first_rows(tags.size());
        const std::ptrdiff_t added =
            table.code_rows(offsets.data(), text.get(), bytes, tags.size(), codes.data(), first_rows.data());
        std::vector<std::int64_t> expected_first;
        for (std::size_t r = 0; r < tags.size(); ++r) {
            auto [found, is_new] = model.try_emplace(tags[r], static_cast<std::int64_t>(model.size()));
            if (is_new)
                expected_first.push_back(static_cast<std::int64_t>(r));
            if (codes[r] != found->second)
                fail("wrong code", c, r);
        }
        if (added != static_cast<std::ptrdiff_t>(expected_first.size()))
            fail("wrong count of new tags", c, tags.size());
        for (std::size_t k = 0; k < expected_first.size(); ++k) {
            if (first_rows[k] != expected_first[k])
                fail("wrong first row", c, k);
        }
        if (table.size() != model.size())
            fail("wrong size", c, tags.size());
        std::vector<std::int64_t> entry_codes, entry_first_rows;
        std::ptrdiff_t entries_added = 0;
        code_as_dictionary<Offset>(by_entries, tags, entry_codes, entry_first_rows, entries_added);
        if (entries_added != added || entry_codes != codes)
            fail("dictionary codes differ", c, tags.size());
        for (std::ptrdiff_t k = 0; k < added; ++k) {
            if (entry_first_rows[static_cast<std::size_t>(k)] != first_rows[static_cast<std::size_t>(k)])
                fail("dictionary first row differs", c, static_cast<std::size_t>(k));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::vector<chunk> chunks = chunks_of(data + 1, size - 1, (data[0] & 0x80) != 0);
    if (data[0] & 1)
        check<std::int64_t>(chunks);
    else
        check<std::int32_t>(chunks);
    return 0;
}
