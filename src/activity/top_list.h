// TopList: the most frequent keys of a stream in a fixed amount of memory (the space-saving
// heavy-hitters sketch, kept as a stream summary: entries grouped by count, so counting a key
// once or replacing the least counted one takes constant time). Not thread-safe: its owner
// serialises access.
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
    static constexpr uint32_t kNone = UINT32_MAX;

    void add(std::string_view key, size_t hash, uint64_t n, uint64_t error);
    // The index slot holding `entry` (whose key hashes to `hash`), or of the empty slot where a
    // key with that hash would go.
    size_t findSlot(std::string_view key, size_t hash) const;
    void unindex(uint32_t entry);
    // Takes `entry` out of its bucket; returns the bucket before that one (kNone: none before),
    // where the search for its new count starts.
    uint32_t detach(uint32_t entry);
    // Puts `entry` into the bucket of its count, searching onwards from bucket `after`.
    void attach(uint32_t entry, uint32_t after);

    size_t capacity_;
    std::vector<Entry> entries_;
    std::vector<size_t> hashes_;   // entry number -> hash of its key
    // Open addressing with linear probing, at most half full: entry numbers or kNone. One hash
    // per counted key, and no allocation once the list is full.
    std::vector<uint32_t> index_;
    size_t mask_;
    // The stream summary: buckets of entries with equal counts, chained by rising count. Each
    // bucket chains its entries; the first bucket holds the least counted.
    struct Bucket {
        uint64_t count;
        uint32_t first;       // an entry of the bucket
        uint32_t prev, next;  // neighbouring buckets, or the next free one
    };
    struct Link {
        uint32_t bucket;
        uint32_t prev, next;  // neighbouring entries of the same bucket
    };
    std::vector<Bucket> buckets_;
    std::vector<Link> links_;  // entry number -> its place in the summary
    uint32_t least_ = kNone;   // the bucket of the smallest count
    uint32_t free_ = kNone;    // unused buckets
};

}  // namespace sv
