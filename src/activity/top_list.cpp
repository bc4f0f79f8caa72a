// TopList: space-saving counts with a min-heap of the entries, so counting a known key or
// replacing the least counted one costs one hash look-up and a short sift.
#include "activity/top_list.h"

#include <algorithm>

namespace sv {

TopList::TopList(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {
    entries_.reserve(capacity_);
    index_.reserve(capacity_);
    heap_.reserve(capacity_);
    where_.reserve(capacity_);
}

void TopList::Add(std::string_view key, uint64_t n) { add(key, n, 0); }

void TopList::Merge(const TopList& other) {
    for (const Entry& e : other.entries_) add(e.key, e.count, e.error);
}

void TopList::Clear() {
    entries_.clear();
    index_.clear();
    heap_.clear();
    where_.clear();
}

void TopList::add(std::string_view key, uint64_t n, uint64_t error) {
    if (key.size() > kMaxKey) key = key.substr(0, kMaxKey);
    if (auto it = index_.find(key); it != index_.end()) {
        Entry& e = entries_[it->second];
        e.count += n;
        e.error += error;
        siftDown(where_[it->second]);
        return;
    }
    if (entries_.size() < capacity_) {
        auto slot = static_cast<uint32_t>(entries_.size());
        entries_.push_back(Entry{std::string(key), n, error});
        index_.emplace(entries_.back().key, slot);
        // A new entry may be smaller than its parents: sift it up.
        size_t pos = heap_.size();
        heap_.push_back(slot);
        where_.push_back(static_cast<uint32_t>(pos));
        while (pos > 0) {
            size_t parent = (pos - 1) / 2;
            if (entries_[heap_[parent]].count <= entries_[heap_[pos]].count) break;
            std::swap(heap_[parent], heap_[pos]);
            where_[heap_[parent]] = static_cast<uint32_t>(parent);
            where_[heap_[pos]] = static_cast<uint32_t>(pos);
            pos = parent;
        }
        return;
    }
    // Full: the least counted entry makes way, and its count is the newcomer's possible error.
    uint32_t slot = heap_[0];
    Entry& e = entries_[slot];
    // Re-keying the index node in place: no allocation once the lists are warm.
    auto node = index_.extract(std::string_view(e.key));
    e.error = e.count + error;
    e.count += n;
    e.key.assign(key);
    node.key() = e.key;
    index_.insert(std::move(node));
    siftDown(0);
}

void TopList::siftDown(uint32_t heapPos) {
    size_t pos = heapPos, n = heap_.size();
    for (;;) {
        size_t smallest = pos, l = 2 * pos + 1, r = l + 1;
        if (l < n && entries_[heap_[l]].count < entries_[heap_[smallest]].count) smallest = l;
        if (r < n && entries_[heap_[r]].count < entries_[heap_[smallest]].count) smallest = r;
        if (smallest == pos) return;
        std::swap(heap_[smallest], heap_[pos]);
        where_[heap_[smallest]] = static_cast<uint32_t>(smallest);
        where_[heap_[pos]] = static_cast<uint32_t>(pos);
        pos = smallest;
    }
}

std::vector<TopList::Entry> TopList::Sorted() const {
    std::vector<Entry> out = entries_;
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        return a.count != b.count ? a.count > b.count : a.key < b.key;
    });
    return out;
}

}  // namespace sv
