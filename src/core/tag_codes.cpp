#include "core/tag_codes.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "core/tuning.h"

namespace dead_band {

namespace {

// Bytes at..at+count (count at most 8) as the low bytes of a word, the
// rest zero; no byte at or past `end` is read.
std::uint64_t word_of(const char *at, std::size_t count, const char *end) noexcept
{
    // The low `count` bytes of a word, by look-up: a test of the count
    // would be mispredicted by tags of varying sizes.
    static constexpr std::uint64_t low_bytes[9] = {
        0, 0xff, 0xffff, 0xffffff, 0xffffffff, 0xffffffffff, 0xffffffffffff, 0xffffffffffffff, 0xffffffffffffffff,
    };
    if (end - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        return word & low_bytes[count];
    }
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i)
        word |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return word;
}

// The first 16 bytes of a tag, zero-padded, as two words.
void head_of(std::string_view tag, const char *end, std::uint64_t (&head)[2]) noexcept
{
    const std::size_t size = tag.size();
    head[0] = word_of(tag.data(), size < 8 ? size : 8, end);
    head[1] = size <= 8 ? 0 : word_of(tag.data() + 8, size < 16 ? size - 8 : 8, end);
}

std::uint64_t mix(std::uint64_t hash, std::uint64_t word) noexcept
{
    hash = (hash ^ word) * 0xbf58476d1ce4e5b9ULL;
    return hash ^ (hash >> 31);
}

}  // namespace

// A fast 64-bit hash of the bytes, eight at a time, of a tag whose size and
// head `key` holds already.  Tags come from the user's own files, so a hash
// that resists chosen collisions buys nothing.
std::uint64_t tag_table::hash_of(std::string_view tag, const tag_key &key, const char *end) noexcept
{
    const std::size_t size = tag.size();
    std::uint64_t hash = mix(0x9e3779b97f4a7c15ULL ^ size, key.head[0]);
    hash = mix(hash, key.head[1]);
    for (std::size_t done = inline_bytes; done < size; done += 8)
        hash = mix(hash, word_of(tag.data() + done, size - done < 8 ? size - done : 8, end));
    // The final mix of MurmurHash3: every input bit reaches the low bits,
    // which pick the slot.
    hash = (hash ^ (hash >> 33)) * 0xff51afd7ed558ccdULL;
    hash = (hash ^ (hash >> 33)) * 0xc4ceb9fe1a85ec53ULL;
    return hash ^ (hash >> 33);
}

void tag_table::grow()
{
    std::vector<slot> grown(slots_.empty() ? 1024 : slots_.size() * 2, slot{0, {0, 0}, 0, -1});
    const std::size_t mask = grown.size() - 1;
    for (const slot &used : slots_) {
        if (used.code < 0)
            continue;
        std::size_t at = used.hash & mask;
        while (grown[at].code >= 0)
            at = (at + 1) & mask;
        grown[at] = used;
    }
    slots_.swap(grown);
}

bool tag_table::holds(const slot &candidate, std::string_view tag, const tag_key &key) const noexcept
{
    if (candidate.hash != key.hash || candidate.size != key.size || candidate.head[0] != key.head[0]
        || candidate.head[1] != key.head[1])
        return false;
    if (tag.size() <= inline_bytes)
        return true;
    const char *stored = bytes_.data() + begins_[static_cast<std::size_t>(candidate.code)];
    return std::memcmp(stored + inline_bytes, tag.data() + inline_bytes, tag.size() - inline_bytes) == 0;
}

std::int64_t tag_table::find_code(std::string_view tag, const tag_key &key) const noexcept
{
    if (slots_.empty())
        return -1;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = key.hash & mask; slots_[at].code >= 0; at = (at + 1) & mask) {
        if (holds(slots_[at], tag, key))
            return slots_[at].code;
    }
    return -1;
}

std::int64_t tag_table::code_of(std::string_view tag, const tag_key &key, bool &added)
{
    added = false;
    const std::int64_t found = find_code(tag, key);
    if (found >= 0)
        return found;
    // Codes and sizes fit a slot's 32 bits.
    if (tag.size() > UINT32_MAX || begins_.size() >= static_cast<std::size_t>(INT32_MAX))
        throw std::bad_alloc();
    // Room first, so that a failure leaves the table as it was.
    if ((begins_.size() + 1) * 2 > slots_.size())
        grow();
    const std::size_t begin = bytes_.size();
    bytes_.insert(bytes_.end(), tag.begin(), tag.end());
    try {
        begins_.push_back(begin);
    }
    catch (const std::bad_alloc &) {
        bytes_.resize(begin);
        throw;
    }
    const std::int32_t code = static_cast<std::int32_t>(begins_.size() - 1);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = key.hash & mask;
    while (slots_[at].code >= 0)
        at = (at + 1) & mask;
    slots_[at] = slot{key.hash, {key.head[0], key.head[1]}, key.size, code};
    added = true;
    return code;
}

namespace {

// Row `at`'s bytes of an Arrow-style column, both offsets read once; false
// when they do not ascend within the `size` bytes of data.
template <class Offset>
bool tag_between(const Offset *offsets, std::size_t at, const char *data, std::size_t size,
                 std::string_view &tag) noexcept
{
    const Offset begin = offsets[at];
    const Offset end = offsets[at + 1];
    if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > size)
        return false;
    tag = std::string_view(data + begin, static_cast<std::size_t>(end - begin));
    return true;
}

}  // namespace

// Tags 0 .. count - 1, tag_at(j, tag) each (false for a tag outside its
// column), coded in that order: found(j, code, is_new) for each.  Returns 0,
// or tags_out_of_memory or tags_out_of_bounds.  Without `Adds` the table is
// only read, and a tag it does not hold has code -1.  Tags go in blocks.  A
// first pass reads each tag, marks the tags that are the one before's
// (exports often hold a tag's rows in runs: such a tag costs a comparison,
// no look-up) and asks memory for the slots of the others, all together; a
// second looks up the tags the first read.  One look-up after another would
// wait for each slot in turn once the table outgrows the caches.
template <bool Adds, class TagAt, class Found>
std::ptrdiff_t tag_table::code_each(std::size_t count, const char *end, const TagAt &tag_at, Found &&found) noexcept
{
    constexpr std::size_t block = tuning::tags_a_block;
    tag_key keys[block];
    std::string_view tags[block];
    bool repeated[block];
    std::int64_t previous_code = -1;
    // The tag before, and its size and head: a tag is the one before when
    // its size and head are the same (evaluated without branches, which
    // tags of varying sizes in random order would mispredict) and, past
    // the head, its bytes.
    tag_key previous{0, {0, 0}, 0};
    std::string_view previous_tag;
    for (std::size_t first = 0; first < count; first += block) {
        const std::size_t last = first + block < count ? first + block : count;
        const std::size_t mask = slots_.empty() ? 0 : slots_.size() - 1;
        for (std::size_t j = first; j < last; ++j) {
            const std::size_t at = j - first;
            std::string_view &tag = tags[at];
            if (!tag_at(j, tag))
                return tags_out_of_bounds;
            tag_key &key = keys[at];
            key.size = static_cast<std::uint32_t>(tag.size());
            head_of(tag, end, key.head);
            bool same = (j > 0) & (key.size == previous.size) & (key.head[0] == previous.head[0])
                & (key.head[1] == previous.head[1]);
            if (same && tag.size() > inline_bytes)
                same = std::memcmp(tag.data() + inline_bytes, previous_tag.data() + inline_bytes,
                                   tag.size() - inline_bytes)
                    == 0;
            repeated[at] = same;
            previous = key;
            previous_tag = tag;
            if (same)
                continue;
            key.hash = hash_of(tag, key, end);
            if (mask != 0)
                __builtin_prefetch(&slots_[key.hash & mask]);
        }
        for (std::size_t j = first; j < last; ++j) {
            const std::size_t at = j - first;
            bool is_new = false;
            if (!repeated[at]) {
                if constexpr (Adds) {
                    try {
                        previous_code = code_of(tags[at], keys[at], is_new);
                    }
                    catch (const std::bad_alloc &) {
                        return tags_out_of_memory;
                    }
                }
                else {
                    previous_code = find_code(tags[at], keys[at]);
                }
            }
            found(j, previous_code, is_new);
        }
    }
    return 0;
}

template <class Offset>
std::ptrdiff_t tag_table::code_all(const Offset *offsets, const char *data, std::size_t size, std::size_t rows,
                                   std::int64_t *codes, std::int64_t *first_rows) noexcept
{
    const auto tag_at = [&](std::size_t row, std::string_view &tag) {
        return tag_between(offsets, row, data, size, tag);
    };
    std::ptrdiff_t added = 0;
    const std::ptrdiff_t stop =
        code_each<true>(rows, data + size, tag_at, [&](std::size_t row, std::int64_t code, bool is_new) {
            if (is_new)
                first_rows[added++] = static_cast<std::int64_t>(row);
            codes[row] = code;
        });
    return stop < 0 ? stop : added;
}

template <class Index, class Offset>
std::ptrdiff_t tag_table::code_entries(const Index *indices, std::size_t rows, const Offset *offsets, const char *data,
                                       std::size_t size, std::size_t entries, std::int64_t *codes,
                                       std::int64_t *first_rows) noexcept
{
    // The entries that rows name, in the order of their first rows (a
    // chunk's dictionary may hold entries that none of its rows names, as a
    // row group's dictionary shared by the batches cut from it does), are
    // coded in that order, so that new tags take their codes as their first
    // rows come; then each row takes its entry's code.
    const auto entry_of = [&](std::size_t row, std::size_t &entry) {
        const Index index = indices[row];
        entry = static_cast<std::size_t>(index);
        return index >= 0 && entry < entries;
    };
    std::vector<std::int64_t> entry_codes;
    std::vector<std::size_t> named, first_row_of;
    try {
        entry_codes.assign(entries, -1);
        for (std::size_t row = 0; row < rows; ++row) {
            std::size_t entry;
            if (!entry_of(row, entry))
                return tags_out_of_bounds;
            std::int64_t &mark = entry_codes[entry];
            if (mark == -1) {
                mark = -2;
                named.push_back(entry);
                first_row_of.push_back(row);
            }
        }
    }
    catch (const std::bad_alloc &) {
        return tags_out_of_memory;
    }
    const auto tag_at = [&](std::size_t j, std::string_view &tag) {
        return tag_between(offsets, named[j], data, size, tag);
    };
    std::ptrdiff_t added = 0;
    const std::ptrdiff_t stop =
        code_each<true>(named.size(), data + size, tag_at, [&](std::size_t j, std::int64_t code, bool is_new) {
            if (is_new)
                first_rows[added++] = static_cast<std::int64_t>(first_row_of[j]);
            entry_codes[named[j]] = code;
        });
    if (stop < 0)
        return stop;
    for (std::size_t row = 0; row < rows; ++row) {
        std::size_t entry;
        if (!entry_of(row, entry))
            return tags_out_of_bounds;
        codes[row] = entry_codes[entry];
    }
    return added;
}

template <class Offset>
std::ptrdiff_t tag_table::find_rows(const Offset *offsets, const char *data, std::size_t size, std::size_t rows,
                                    std::int64_t *codes) noexcept
{
    const auto tag_at = [&](std::size_t row, std::string_view &tag) {
        return tag_between(offsets, row, data, size, tag);
    };
    std::ptrdiff_t missing = 0;
    const std::ptrdiff_t stop =
        code_each<false>(rows, data + size, tag_at, [&](std::size_t row, std::int64_t code, bool) {
            missing += code < 0;
            codes[row] = code;
        });
    return stop < 0 ? stop : missing;
}

template <class Offset>
std::ptrdiff_t tag_table::code_missing(const Offset *offsets, const char *data, std::size_t size, std::size_t rows,
                                       std::int64_t *codes, std::int64_t *first_rows) noexcept
{
    std::vector<std::size_t> missing;
    try {
        for (std::size_t row = 0; row < rows; ++row) {
            if (codes[row] < 0)
                missing.push_back(row);
        }
    }
    catch (const std::bad_alloc &) {
        return tags_out_of_memory;
    }
    const auto tag_at = [&](std::size_t j, std::string_view &tag) {
        return tag_between(offsets, missing[j], data, size, tag);
    };
    // The missing rows in order: a tag new to the table is new at the first
    // of them that holds it, which is its first row in the chunk (a row
    // before it would have been missing too).
    std::ptrdiff_t added = 0;
    const std::ptrdiff_t stop =
        code_each<true>(missing.size(), data + size, tag_at, [&](std::size_t j, std::int64_t code, bool is_new) {
            if (is_new)
                first_rows[added++] = static_cast<std::int64_t>(missing[j]);
            codes[missing[j]] = code;
        });
    return stop < 0 ? stop : added;
}

template std::ptrdiff_t tag_table::find_rows(const std::int32_t *, const char *, std::size_t, std::size_t,
                                             std::int64_t *) noexcept;
template std::ptrdiff_t tag_table::find_rows(const std::int64_t *, const char *, std::size_t, std::size_t,
                                             std::int64_t *) noexcept;
template std::ptrdiff_t tag_table::code_missing(const std::int32_t *, const char *, std::size_t, std::size_t,
                                                std::int64_t *, std::int64_t *) noexcept;
template std::ptrdiff_t tag_table::code_missing(const std::int64_t *, const char *, std::size_t, std::size_t,
                                                std::int64_t *, std::int64_t *) noexcept;
template std::ptrdiff_t tag_table::code_entries(const std::int32_t *, std::size_t, const std::int32_t *, const char *,
                                                std::size_t, std::size_t, std::int64_t *, std::int64_t *) noexcept;
template std::ptrdiff_t tag_table::code_entries(const std::int64_t *, std::size_t, const std::int32_t *, const char *,
                                                std::size_t, std::size_t, std::int64_t *, std::int64_t *) noexcept;
template std::ptrdiff_t tag_table::code_entries(const std::int32_t *, std::size_t, const std::int64_t *, const char *,
                                                std::size_t, std::size_t, std::int64_t *, std::int64_t *) noexcept;
template std::ptrdiff_t tag_table::code_entries(const std::int64_t *, std::size_t, const std::int64_t *, const char *,
                                                std::size_t, std::size_t, std::int64_t *, std::int64_t *) noexcept;

std::ptrdiff_t tag_table::code_rows(const std::int32_t *offsets, const char *data, std::size_t size, std::size_t rows,
                                    std::int64_t *codes, std::int64_t *first_rows) noexcept
{
    return code_all(offsets, data, size, rows, codes, first_rows);
}

std::ptrdiff_t tag_table::code_rows(const std::int64_t *offsets, const char *data, std::size_t size, std::size_t rows,
                                    std::int64_t *codes, std::int64_t *first_rows) noexcept
{
    return code_all(offsets, data, size, rows, codes, first_rows);
}

}  // namespace dead_band
