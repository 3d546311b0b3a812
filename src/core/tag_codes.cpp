#include "core/tag_codes.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace dead_band {

namespace {

// Bytes at..at+count (count at most 8) as the low bytes of a word.
std::uint64_t word_of(const char *at, std::size_t count) noexcept
{
    if (count == 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        return word;
    }
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i)
        word |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return word;
}

std::uint64_t mix(std::uint64_t hash, std::uint64_t word) noexcept
{
    hash = (hash ^ word) * 0xbf58476d1ce4e5b9ULL;
    return hash ^ (hash >> 31);
}

}  // namespace

// A fast 64-bit hash of the bytes, eight at a time.  Tags come from the
// user's own files, so a hash that resists chosen collisions buys nothing.
tag_table::tag_key tag_table::key_of(std::string_view tag) noexcept
{
    const char *at = tag.data();
    const std::size_t size = tag.size();
    tag_key key{0, 0, 0, static_cast<std::uint32_t>(size)};
    key.head = word_of(at, size < 8 ? size : 8);
    key.head_tail = static_cast<std::uint32_t>(size > 8 ? word_of(at + 8, size < inline_bytes ? size - 8 : 4) : 0);
    std::uint64_t hash = mix(0x9e3779b97f4a7c15ULL ^ size, key.head);
    hash = mix(hash, key.head_tail);
    for (std::size_t done = inline_bytes; done < size; done += 8)
        hash = mix(hash, word_of(at + done, size - done < 8 ? size - done : 8));
    // The final mix of MurmurHash3: every input bit reaches the low bits,
    // which pick the slot.
    hash = (hash ^ (hash >> 33)) * 0xff51afd7ed558ccdULL;
    hash = (hash ^ (hash >> 33)) * 0xc4ceb9fe1a85ec53ULL;
    key.hash = hash ^ (hash >> 33);
    return key;
}

void tag_table::grow()
{
    std::vector<slot> grown(slots_.empty() ? 1024 : slots_.size() * 2, slot{{0, 0, 0, 0}, -1});
    const std::size_t mask = grown.size() - 1;
    for (const slot &used : slots_) {
        if (used.code < 0)
            continue;
        std::size_t at = used.key.hash & mask;
        while (grown[at].code >= 0)
            at = (at + 1) & mask;
        grown[at] = used;
    }
    slots_.swap(grown);
}

bool tag_table::holds(const slot &candidate, std::string_view tag, const tag_key &key) const noexcept
{
    if (candidate.key.hash != key.hash || candidate.key.size != key.size || candidate.key.head != key.head
        || candidate.key.head_tail != key.head_tail)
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
    if (tag.size() > UINT32_MAX)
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
    const std::int64_t code = static_cast<std::int64_t>(begins_.size()) - 1;
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = key.hash & mask;
    while (slots_[at].code >= 0)
        at = (at + 1) & mask;
    slots_[at] = slot{key, code};
    added = true;
    return code;
}

template <class Offset>
std::ptrdiff_t tag_table::code_all(const Offset *offsets, const char *data, std::size_t rows, std::int64_t *codes,
                                   std::int64_t *first_rows) noexcept
{
    // Rows go in blocks: the slots of a block's tags are asked of memory
    // first, all together, and looked up after.  One look-up after another
    // would wait for each slot in turn once the table outgrows the caches.
    constexpr std::size_t block = 32;
    tag_key keys[block];
    std::ptrdiff_t added = 0;
    std::string_view previous;
    std::int64_t previous_code = -1;
    for (std::size_t first = 0; first < rows; first += block) {
        const std::size_t last = first + block < rows ? first + block : rows;
        const std::size_t mask = slots_.empty() ? 0 : slots_.size() - 1;
        for (std::size_t row = first; row < last; ++row) {
            const std::string_view tag(data + offsets[row], static_cast<std::size_t>(offsets[row + 1] - offsets[row]));
            keys[row - first] = key_of(tag);
            if (mask != 0)
                __builtin_prefetch(&slots_[keys[row - first].hash & mask]);
        }
        for (std::size_t row = first; row < last; ++row) {
            const std::string_view tag(data + offsets[row], static_cast<std::size_t>(offsets[row + 1] - offsets[row]));
            // Exports often hold a tag's rows in runs: a tag equal to the
            // row before's costs a comparison, not a look-up.
            if (previous_code < 0 || tag != previous) {
                bool is_new = false;
                try {
                    previous_code = code_of(tag, keys[row - first], is_new);
                }
                catch (const std::bad_alloc &) {
                    return -1;
                }
                if (is_new)
                    first_rows[added++] = static_cast<std::int64_t>(row);
                previous = tag;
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
