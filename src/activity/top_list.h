// TopList: the most frequent keys of a stream in a fixed amount of memory (the space-saving
// heavy-hitters sketch). Not thread-safe: its owner serialises access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sv {

class TopList {
public:
    // Keys longer than this are cut: with `capacity` entries the memory stays bounded whatever
    // the keys (DNS names are at most 253 characters).
    static constexpr size_t kMaxKey = 255;

    struct Entry {
        std::string key;
        uint64_t count = 0;  // an upper bound of the key's true count
        uint64_t error = 0;  // at most this much of `count` may belong to evicted keys
    };

    explicit TopList(size_t capacity);
    TopList(const TopList&) = delete;
    TopList& operator=(const TopList&) = delete;

    // Counts `key` `n` times. While the list has room, counts are exact; once full, an unseen
    // key takes the place of the least counted one and inherits its count as error.
    void Add(std::string_view key, uint64_t n = 1);
    // Adds every entry of `other` (count and error) as if its keys had been added here.
    void Merge(const TopList& other);
    void Clear();

    size_t size() const { return entries_.size(); }
    size_t capacity() const { return capacity_; }
    // All entries, most counted first (ties by key).
    std::vector<Entry> Sorted() const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    void add(std::string_view key, uint64_t n, uint64_t error);
    void siftDown(uint32_t heapPos);

    size_t capacity_;
    std::vector<Entry> entries_;  // reserved once: the index's views into the keys stay valid
    std::unordered_map<std::string_view, uint32_t, Hash, std::equal_to<>> index_;
    std::vector<uint32_t> heap_;  // entry numbers, a min-heap by count
    std::vector<uint32_t> where_;  // entry number -> its place in heap_
};

}  // namespace sv
