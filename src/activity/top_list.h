// TopList: the most frequent keys of a stream in a fixed amount of memory (the space-saving
// heavy-hitters sketch). Not thread-safe: its owner serialises access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
    // The same with the key's hash (Hash(key)) already at hand: one hash serves several lists.
    void Add(std::string_view key, size_t hash, uint64_t n);
    static size_t Hash(std::string_view key);
    // Adds every entry of `other` (count and error) as if its keys had been added here.
    void Merge(const TopList& other);
    void Clear();

    size_t size() const { return entries_.size(); }
    size_t capacity() const { return capacity_; }
    // All entries, most counted first (ties by key).
    std::vector<Entry> Sorted() const;

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;

    void add(std::string_view key, size_t hash, uint64_t n, uint64_t error);
    // The index slot holding `entry` (whose key hashes to `hash`), or of the empty slot where a
    // key with that hash would go.
    size_t findSlot(std::string_view key, size_t hash) const;
    void unindex(uint32_t entry);
    void siftUp(size_t pos);
    void siftDown(size_t pos);
    struct Node;
    void place(size_t pos, Node node);

    size_t capacity_;
    std::vector<Entry> entries_;
    std::vector<size_t> hashes_;   // entry number -> hash of its key
    // Open addressing with linear probing, at most half full: entry numbers or kEmpty. One hash
    // per counted key, and no allocation once the list is full.
    std::vector<uint32_t> index_;
    size_t mask_;
    // A min-heap by count. Each node carries its entry's count, so a sift reads only this
    // array: a new key in a full list sinks from the root to a leaf on every count.
    struct Node {
        uint64_t count;
        uint32_t entry;
    };
    std::vector<Node> heap_;
    std::vector<uint32_t> where_;  // entry number -> its place in heap_
};

}  // namespace sv
