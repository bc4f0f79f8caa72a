// TopList: space-saving counts in a stream summary with an open-addressing index, so counting a
// known key or replacing the least counted one costs one hash and a few link updates.
#include "activity/top_list.h"

#include <algorithm>
#include <bit>

namespace sv {

TopList::TopList(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {
    entries_.reserve(capacity_);
    hashes_.reserve(capacity_);
    index_.assign(std::bit_ceil(capacity_ * 2), kNone);
    mask_ = index_.size() - 1;
    buckets_.reserve(capacity_);
    links_.reserve(capacity_);
}

size_t TopList::Hash(std::string_view key) {
    return std::hash<std::string_view>{}(key.substr(0, std::min(key.size(), kMaxKey)));
}

void TopList::Add(std::string_view key, uint64_t n) { add(key, Hash(key), n, 0); }

void TopList::Add(std::string_view key, size_t hash, uint64_t n) { add(key, hash, n, 0); }

void TopList::Merge(const TopList& other) {
    for (size_t e = 0; e < other.entries_.size(); ++e)
        add(other.entries_[e].key, other.hashes_[e], other.entries_[e].count, other.entries_[e].error);
}

void TopList::Clear() {
    entries_.clear();
    hashes_.clear();
    std::fill(index_.begin(), index_.end(), kNone);
    buckets_.clear();
    links_.clear();
    least_ = free_ = kNone;
}

size_t TopList::findSlot(std::string_view key, size_t hash) const {
    size_t slot = hash & mask_;
    while (index_[slot] != kNone) {
        uint32_t e = index_[slot];
        if (hashes_[e] == hash && entries_[e].key == key) return slot;
        slot = (slot + 1) & mask_;
    }
    return slot;
}

void TopList::unindex(uint32_t entry) {
    size_t slot = hashes_[entry] & mask_;
    while (index_[slot] != entry) slot = (slot + 1) & mask_;
    // Backward-shift deletion: later members of the probe run move up, so no tombstones.
    size_t hole = slot;
    for (size_t next = (hole + 1) & mask_; index_[next] != kNone; next = (next + 1) & mask_) {
        size_t home = hashes_[index_[next]] & mask_;
        // Movable when its home is not inside (hole, next].
        if (((next - home) & mask_) >= ((next - hole) & mask_)) {
            index_[hole] = index_[next];
            hole = next;
        }
    }
    index_[hole] = kNone;
}

uint32_t TopList::detach(uint32_t entry) {
    Link& l = links_[entry];
    Bucket& b = buckets_[l.bucket];
    if (l.prev != kNone) links_[l.prev].next = l.next;
    if (l.next != kNone) links_[l.next].prev = l.prev;
    if (b.first == entry) b.first = l.next;
    uint32_t before = b.prev;
    if (b.first != kNone) return before;
    // The bucket is empty now: out of the chain and onto the free list.
    if (b.prev != kNone) buckets_[b.prev].next = b.next;
    else least_ = b.next;
    if (b.next != kNone) buckets_[b.next].prev = b.prev;
    b.next = free_;
    free_ = l.bucket;
    return before;
}

void TopList::attach(uint32_t entry, uint32_t after) {
    uint64_t count = entries_[entry].count;
    uint32_t next = after == kNone ? least_ : buckets_[after].next;
    while (next != kNone && buckets_[next].count < count) {
        after = next;
        next = buckets_[next].next;
    }
    uint32_t b = next;
    if (b == kNone || buckets_[b].count != count) {
        // A new bucket between `after` and `next`.
        if (free_ != kNone) {
            b = free_;
            free_ = buckets_[b].next;
        } else {
            b = static_cast<uint32_t>(buckets_.size());
            buckets_.emplace_back();
        }
        buckets_[b] = {count, kNone, after, next};
        if (after != kNone) buckets_[after].next = b;
        else least_ = b;
        if (next != kNone) buckets_[next].prev = b;
    }
    Bucket& into = buckets_[b];
    links_[entry] = {b, kNone, into.first};
    if (into.first != kNone) links_[into.first].prev = entry;
    into.first = entry;
}

void TopList::add(std::string_view key, size_t hash, uint64_t n, uint64_t error) {
    if (key.size() > kMaxKey) key = key.substr(0, kMaxKey);
    size_t slot = findSlot(key, hash);
    if (index_[slot] != kNone) {
        uint32_t e = index_[slot];
        entries_[e].count += n;
        entries_[e].error += error;
        attach(e, detach(e));
        return;
    }
    if (entries_.size() < capacity_) {
        auto e = static_cast<uint32_t>(entries_.size());
        entries_.push_back(Entry{std::string(key), n, error});
        hashes_.push_back(hash);
        index_[slot] = e;
        links_.emplace_back();
        attach(e, kNone);
        return;
    }
    // Full: a least counted entry makes way, and its count is the newcomer's possible error.
    uint32_t e = buckets_[least_].first;
    unindex(e);
    Entry& entry = entries_[e];
    entry.error = entry.count + error;
    entry.count += n;
    entry.key.assign(key);
    hashes_[e] = hash;
    index_[findSlot(key, hash)] = e;
    attach(e, detach(e));
}

std::vector<TopList::Entry> TopList::Sorted() const {
    std::vector<Entry> out = entries_;
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        return a.count != b.count ? a.count > b.count : a.key < b.key;
    });
    return out;
}

}  // namespace sv
