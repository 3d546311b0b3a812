#include "core/tag_codes.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace dead_band {

namespace {

// Bytes at..at+count (count at most 8) as the low bytes of a word, the
// rest zero; no byte at or past `end` is read.
std::uint64_t word_of(const char *at, std::size_t count, const char *end) noexcept
{
    if (end - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        return count == 8 ? word : word & ((std::uint64_t{1} << (8 * count)) - 1);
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

// Whether two tags of one column hold the same bytes.
bool same_bytes(std::string_view left, std::string_view right, const char *end) noexcept
{
    if (left.size() != right.size())
        return false;
    if (left.size() > 16)
        return std::memcmp(left.data(), right.data(), left.size()) == 0;
    std::uint64_t left_head[2], right_head[2];
    head_of(left, end, left_head);
    head_of(right, end, right_head);
    return left_head[0] == right_head[0] && left_head[1] == right_head[1];
}

std::uint64_t mix(std::uint64_t hash, std::uint64_t word) noexcept
{
    hash = (hash ^ word) * 0xbf58476d1ce4e5b9ULL;
    return hash ^ (hash >> 31);
}

}  // namespace

// A fast 64-bit hash of the bytes, eight at a time.  Tags come from the
// user's own files, so a hash that resists chosen collisions buys nothing.
tag_table::tag_key tag_table::key_of(std::string_view tag, const char *end) noexcept
{
    const std::size_t size = tag.size();
    tag_key key{0, {0, 0}, static_cast<std::uint32_t>(size)};
    head_of(tag, end, key.head);
    std::uint64_t hash = mix(0x9e3779b97f4a7c15ULL ^ size, key.head[0]);
    hash = mix(hash, key.head[1]);
    for (std::size_t done = inline_bytes; done < size; done += 8)
        hash = mix(hash, word_of(tag.data() + done, size - done < 8 ? size - done : 8, end));
    // The final mix of MurmurHash3: every input bit reaches the low bits,
    // which pick the slot.
    hash = (hash ^ (hash >> 33)) * 0xff51afd7ed558ccdULL;
    hash = (hash ^ (hash >> 33)) * 0xc4ceb9fe1a85ec53ULL;
    key.hash = hash ^ (hash >> 33);
    return key;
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

std::int64_t tag_table::code_of(std::string_view tag, const tag_key &key, bool &added)
{
    added = false;
    if (!slots_.empty()) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = key.hash & mask; slots_[at].code >= 0; at = (at + 1) & mask) {
            if (holds(slots_[at], tag, key))
                return slots_[at].code;
        }
    }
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

template <class Offset>
std::ptrdiff_t tag_table::code_all(const Offset *offsets, const char *data, std::size_t rows, std::int64_t *codes,
                                   std::int64_t *first_rows) noexcept
{
    // Rows go in blocks.  A first pass marks the rows whose tag is the row
    // before's (exports often hold a tag's rows in runs: such a row costs a
    // comparison, no look-up) and asks memory for the slots of the others,
    // all together; a second looks them up.  One look-up after another
    // would wait for each slot in turn once the table outgrows the caches.
    constexpr std::size_t block = 32;
    tag_key keys[block];
    bool repeated[block];
    const char *end = data + offsets[rows];
    std::ptrdiff_t added = 0;
    std::int64_t previous_code = -1;
    for (std::size_t first = 0; first < rows; first += block) {
        const std::size_t last = first + block < rows ? first + block : rows;
        const std::size_t mask = slots_.empty() ? 0 : slots_.size() - 1;
        for (std::size_t row = first; row < last; ++row) {
            const std::string_view tag(data + offsets[row], static_cast<std::size_t>(offsets[row + 1] - offsets[row]));
            const std::size_t at = row - first;
            repeated[at] = row > 0
                && same_bytes(tag,
                              std::string_view(data + offsets[row - 1],
                                               static_cast<std::size_t>(offsets[row] - offsets[row - 1])),
                              end);
            if (repeated[at])
                continue;
            keys[at] = key_of(tag, end);
            if (mask != 0)
                __builtin_prefetch(&slots_[keys[at].hash & mask]);
        }
        for (std::size_t row = first; row < last; ++row) {
            const std::size_t at = row - first;
            if (!repeated[at]) {
                const std::string_view tag(data + offsets[row],
                                           static_cast<std::size_t>(offsets[row + 1] - offsets[row]));
                bool is_new = false;
                try {
                    previous_code = code_of(tag, keys[at], is_new);
                }
                catch (const std::bad_alloc &) {
                    return -1;
                }
                if (is_new)
                    first_rows[added++] = static_cast<std::int64_t>(row);
            }
            codes[row] = previous_code;
        }
    }
    return added;
}

std::ptrdiff_t tag_table::code_rows(const std::int32_t *offsets, const char *data, std::size_t rows,
                                    std::int64_t *codes, std::int64_t *first_rows) noexcept
{
    return code_all(offsets, data, rows, codes, first_rows);
}

std::ptrdiff_t tag_table::code_rows(const std::int64_t *offsets, const char *data, std::size_t rows,
                                    std::int64_t *codes, std::int64_t *first_rows) noexcept
{
    return code_all(offsets, data, rows, codes, first_rows);
}

}  // namespace dead_band
