// TopList: space-saving counts with a min-heap of the entries and an open-addressing index, so
// counting a known key or replacing the least counted one costs one hash and a short sift.
#include "activity/top_list.h"

#include <algorithm>
#include <bit>

namespace sv {

TopList::TopList(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {
    entries_.reserve(capacity_);
    hashes_.reserve(capacity_);
    index_.assign(std::bit_ceil(capacity_ * 2), kEmpty);
    mask_ = index_.size() - 1;
    heap_.reserve(capacity_);
    where_.reserve(capacity_);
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
    std::fill(index_.begin(), index_.end(), kEmpty);
    heap_.clear();
    where_.clear();
}

size_t TopList::findSlot(std::string_view key, size_t hash) const {
    size_t slot = hash & mask_;
    while (index_[slot] != kEmpty) {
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
    for (size_t next = (hole + 1) & mask_; index_[next] != kEmpty; next = (next + 1) & mask_) {
        size_t home = hashes_[index_[next]] & mask_;
        // Movable when its home is not inside (hole, next].
        if (((next - home) & mask_) >= ((next - hole) & mask_)) {
            index_[hole] = index_[next];
            hole = next;
        }
    }
    index_[hole] = kEmpty;
}

void TopList::add(std::string_view key, size_t hash, uint64_t n, uint64_t error) {
    if (key.size() > kMaxKey) key = key.substr(0, kMaxKey);
    size_t slot = findSlot(key, hash);
    if (index_[slot] != kEmpty) {
        uint32_t e = index_[slot];
        entries_[e].count += n;
        entries_[e].error += error;
        heap_[where_[e]].count = entries_[e].count;
        siftDown(where_[e]);
        return;
    }
    if (entries_.size() < capacity_) {
        auto e = static_cast<uint32_t>(entries_.size());
        entries_.push_back(Entry{std::string(key), n, error});
        hashes_.push_back(hash);
        index_[slot] = e;
        heap_.push_back({n, e});
        where_.push_back(static_cast<uint32_t>(heap_.size() - 1));
        siftUp(heap_.size() - 1);
        return;
    }
    // Full: the least counted entry makes way, and its count is the newcomer's possible error.
    uint32_t e = heap_[0].entry;
    unindex(e);
    Entry& entry = entries_[e];
    entry.error = entry.count + error;
    entry.count += n;
    entry.key.assign(key);
    hashes_[e] = hash;
    index_[findSlot(key, hash)] = e;
    heap_[0].count = entry.count;
    siftDown(0);
}

void TopList::place(size_t pos, Node node) {
    heap_[pos] = node;
    where_[node.entry] = static_cast<uint32_t>(pos);
}

void TopList::siftUp(size_t pos) {
    Node moving = heap_[pos];
    while (pos > 0) {
        size_t parent = (pos - 1) / 2;
        if (heap_[parent].count <= moving.count) break;
        place(pos, heap_[parent]);
        pos = parent;
    }
    place(pos, moving);
}

void TopList::siftDown(size_t pos) {
    Node moving = heap_[pos];
    size_t n = heap_.size();
    for (;;) {
        size_t child = 2 * pos + 1;
        if (child >= n) break;
        if (child + 1 < n && heap_[child + 1].count < heap_[child].count) ++child;
        if (heap_[child].count >= moving.count) break;
        place(pos, heap_[child]);
        pos = child;
    }
    place(pos, moving);
}

std::vector<TopList::Entry> TopList::Sorted() const {
    std::vector<Entry> out = entries_;
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        return a.count != b.count ? a.count > b.count : a.key < b.key;
    });
    return out;
}

}  // namespace sv
