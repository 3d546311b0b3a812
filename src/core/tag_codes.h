// Codes 0, 1, 2, ... for the tags of interleaved series, given in order of
// first appearance and kept from chunk to chunk.  A tag is a byte string;
// a chunk of tags is an Arrow-style column of them: `offsets[i]` to
// `offsets[i + 1]` are row i's bytes within `data`.
#ifndef DEAD_BAND_CORE_TAG_CODES_H
#define DEAD_BAND_CORE_TAG_CODES_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dead_band {

// What a call of the table returns instead of a count when it stops: memory
// ran out (or the table holds 2^31 - 1 tags), or an offset or index lay
// outside its column.
inline constexpr std::ptrdiff_t tags_out_of_memory = -1;
inline constexpr std::ptrdiff_t tags_out_of_bounds = -2;

// The calls read each offset and index once and check it as they read it:
// the caller's buffers may be rewritten by another thread while a call runs.
// A call that stops so keeps the tags it had taken, all before the row it
// stopped at, and codes of the rows before it are written.
class tag_table {
public:
    // Write each row's code to codes[0 .. rows) and the row of each tag met
    // for the first time to first_rows (room for `rows`), in the order of
    // their codes; returns how many tags were new, or tags_out_of_memory or
    // tags_out_of_bounds.  Row i's bytes are data[offsets[i]] to
    // data[offsets[i + 1]], within the `size` bytes of data.
    std::ptrdiff_t code_rows(const std::int32_t *offsets, const char *data, std::size_t size, std::size_t rows,
                             std::int64_t *codes, std::int64_t *first_rows) noexcept;
    std::ptrdiff_t code_rows(const std::int64_t *offsets, const char *data, std::size_t size, std::size_t rows,
                             std::int64_t *codes, std::int64_t *first_rows) noexcept;

    // The same for a dictionary-encoded column: row i's tag is entry
    // indices[i] of the dictionary (entry k is data[offsets[k]] to
    // data[offsets[k + 1]], `entries` of them).  Only the entries that rows
    // name are looked up, each once, so a chunk costs a look-up per distinct
    // tag and an array read per row.  An index outside [0, entries) stops
    // the call.  Index and Offset: int32_t or int64_t.  When memory runs out
    // no code is written.
    template <class Index, class Offset>
    std::ptrdiff_t code_entries(const Index *indices, std::size_t rows, const Offset *offsets, const char *data,
                                std::size_t size, std::size_t entries, std::int64_t *codes,
                                std::int64_t *first_rows) noexcept;

    // Each row's code where the table holds its tag already, -1 where it
    // does not; returns how many rows are -1, or tags_out_of_bounds.  Only
    // reads the table: calls of find_rows may run at once with each other,
    // never with a call that codes.  Offset: int32_t or int64_t.
    template <class Offset>
    std::ptrdiff_t find_rows(const Offset *offsets, const char *data, std::size_t size, std::size_t rows,
                             std::int64_t *codes) noexcept;
    // Then the rows that find_rows left -1 (their tags new then), coded in
    // order as code_rows codes them, the others keeping their codes: codes
    // and first rows as code_rows gives them, had it coded the whole chunk
    // now.  Tags coded in between (those of chunks before) are found.
    template <class Offset>
    std::ptrdiff_t code_missing(const Offset *offsets, const char *data, std::size_t size, std::size_t rows,
                                std::int64_t *codes, std::int64_t *first_rows) noexcept;

    std::size_t size() const noexcept { return begins_.size(); }

private:
    // A used slot of the open-addressed table (linear probing, at most half
    // the slots used).  The hash, size and first bytes of its tag sit in
    // the slot itself, so that a look-up of a tag of up to `inline_bytes`
    // bytes reads one cache line: the table is larger than the caches when
    // a file has tens of thousands of tags, and read in random order.
    static constexpr std::size_t inline_bytes = 16;
    // What a look-up compares first: the hash, the size and the first
    // `inline_bytes` bytes, zero-padded.
    struct tag_key {
        std::uint64_t hash;
        std::uint64_t head[2];
        std::uint32_t size;
    };
    struct slot {
        std::uint64_t hash;
        std::uint64_t head[2];
        std::uint32_t size;
        // -1 for an empty slot.
        std::int32_t code;
    };
    static_assert(sizeof(slot) == 32);

    // No byte at or past `end` is read.
    static std::uint64_t hash_of(std::string_view tag, const tag_key &key, const char *end) noexcept;
    template <bool Adds, class TagAt, class Found>
    std::ptrdiff_t code_each(std::size_t count, const char *end, const TagAt &tag_at, Found &&found) noexcept;
    template <class Offset>
    std::ptrdiff_t code_all(const Offset *offsets, const char *data, std::size_t size, std::size_t rows,
                            std::int64_t *codes, std::int64_t *first_rows) noexcept;
    // The code of `tag`, added if new (`added` then true).  Throws
    // std::bad_alloc when memory runs out, the table unchanged.
    std::int64_t code_of(std::string_view tag, const tag_key &key, bool &added);
    // The code of `tag`, or -1 when the table does not hold it.
    std::int64_t find_code(std::string_view tag, const tag_key &key) const noexcept;
    bool holds(const slot &candidate, std::string_view tag, const tag_key &key) const noexcept;
    void grow();

    std::vector<slot> slots_;
    // Every tag's bytes, one after the other; tag c's begin at begins_[c].
    std::vector<char> bytes_;
    std::vector<std::size_t> begins_;
};

}  // namespace dead_band

#endif
