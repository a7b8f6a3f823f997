/*
 * Copies lines end to end into large chunks and finds them through 64-bit entries, chunk number in
 * the upper half and offset in the lower. No length is stored: a line ends where the next one in
 * its chunk begins, or at the chunk's used count. Views from line() outlive later appends, since a
 * chunk's text is not moved, but not clear().
 */
#include "protocol/linestore.h"

#include <algorithm>
#include <cstring>
#include <string>

void LineStore::append(std::string_view utf8) {
    static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    std::string cut;
    if (utf8.size() > kMaxLineBytes) {
        // Leaves room for the ellipsis: 1048576 - 3 = 1048573 bytes of text at most.
        size_t keep = kMaxLineBytes - kEllipsis.size();
        while (keep > 0 && (static_cast<unsigned char>(utf8[keep]) & 0xC0) == 0x80)
            --keep; // do not split a multi-byte character
        cut.assign(utf8.substr(0, keep));
        cut += kEllipsis;
        utf8 = cut;
    }
    const size_t n = utf8.size();
    // A line stays whole in one chunk, so that line() can return a single view; what is left of
    // the old chunk stays unused.
    if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < n) {
        Chunk chunk;
        chunk.capacity = static_cast<uint32_t>(std::max(kChunkBytes, n));
        chunk.data = std::make_unique_for_overwrite<char[]>(chunk.capacity);
        chunks_.push_back(std::move(chunk));
    }
    Chunk &chunk = chunks_.back();
    if (n)
        std::memcpy(chunk.data.get() + chunk.used, utf8.data(), n);
    if (count_ % kIndexBlockLines == 0)
        index_.push_back(std::make_unique_for_overwrite<uint64_t[]>(kIndexBlockLines));
    index_.back()[count_ % kIndexBlockLines] = (uint64_t(chunks_.size() - 1) << 32) | chunk.used;
    chunk.used += static_cast<uint32_t>(n);
    ++count_;
    longest_ = std::max(longest_, n);
}

void LineStore::clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    index_.clear();
    index_.shrink_to_fit();
    count_ = 0;
    longest_ = 0;
}

std::string_view LineStore::line(size_t index) const {
    if (index >= count_)
        return {};
    const uint64_t e = entry(index);
    const size_t chunk = e >> 32;
    const uint32_t begin = static_cast<uint32_t>(e);
    uint32_t end = chunks_[chunk].used;
    if (index + 1 < count_) {
        const uint64_t next = entry(index + 1);
        if ((next >> 32) == chunk)
            end = static_cast<uint32_t>(next);
    }
    return {chunks_[chunk].data.get() + begin, end - begin};
}

size_t LineStore::allocatedBytes() const {
    size_t bytes = chunks_.capacity() * sizeof(Chunk) + index_.capacity() * sizeof(index_[0]);
    for (const Chunk &c : chunks_)
        bytes += c.capacity;
    bytes += index_.size() * kIndexBlockLines * sizeof(uint64_t);
    return bytes;
}
