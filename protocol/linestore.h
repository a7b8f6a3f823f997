// The message log's line store: an append-only list of UTF-8 lines in large chunks with one 8-byte
// index entry per line, so a long log stays small. No Qt, so a log can be kept without a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// The compact store behind the view: a list of UTF-8 lines, appended at the end or all cleared.
class LineStore {
  public:
    // Lines longer than this are cut at a character boundary and end in "…".
    static constexpr size_t kMaxLineBytes = 1 << 20;

    LineStore() = default;
    LineStore(const LineStore &) = delete;
    LineStore &operator=(const LineStore &) = delete;

    void append(std::string_view utf8);
    void clear();
    size_t size() const { return count_; }
    std::string_view line(size_t index) const;
    // Bytes the store has allocated for text and index, the per-line cost a long log pays.
    size_t allocatedBytes() const;
    size_t longestLineBytes() const { return longest_; }

  private:
    static constexpr size_t kChunkBytes = size_t(1) << 20;
    static constexpr size_t kIndexBlockLines = size_t(1) << 16;
    struct Chunk {
        std::unique_ptr<char[]> data;
        uint32_t capacity = 0;
        uint32_t used = 0;
    };
    uint64_t entry(size_t index) const {
        return index_[index / kIndexBlockLines][index % kIndexBlockLines];
    }

    std::vector<Chunk> chunks_;
    std::vector<std::unique_ptr<uint64_t[]>> index_; // (chunk << 32) | offset, per line
    size_t count_ = 0;
    size_t longest_ = 0;
};
