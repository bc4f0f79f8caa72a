// The writer's memory of dictionary entries (text -> id and last use), so that a name seen a
// moment ago costs a hash look-up and no statement. An open-addressing table over one block of
// key bytes: a look-up reads one slot and one key. Bounded: full, it keeps the entries used since
// it was last full (the names asked again and again) and lets the others go.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

class DictionaryCache {
public:
    struct Entry {
        int64_t id = 0;
        int64_t last = 0;  // the key of a row that used it, as stored in its table
        // Names only: the answer the name got last, by the hash of its text (0: none).
        uint64_t answerHash = 0;
        int64_t answerId = 0;
        int64_t answerLast = 0;
    };

    // Holds up to `capacity` entries (twice as many slots).
    explicit DictionaryCache(size_t capacity) : capacity_(capacity) {
        size_t slots = 1;
        while (slots < capacity * 2) slots <<= 1;
        slots_.resize(slots);
    }

    Entry* find(std::string_view key) {
        const uint64_t h = hashOf(key);
        for (size_t i = h & mask();; i = (i + 1) & mask()) {
            Slot& s = slots_[i];
            if (s.hash == 0) return nullptr;
            if (s.hash == h && keyOf(s) == key) {
                s.used = true;
                return &s.entry;
            }
        }
    }
    // Adds an entry that is not there yet; the reference stays valid until the next add or erase.
    Entry& add(std::string_view key, Entry e) {
        if (size_ >= capacity_) {
            eraseIf([](const Entry&) { return false; }, true);
            if (size_ >= capacity_ / 4 * 3) clear();
        }
        const uint64_t h = hashOf(key);
        size_t i = h & mask();
        while (slots_[i].hash != 0) i = (i + 1) & mask();
        Slot& s = slots_[i];
        s.hash = h;
        s.offset = static_cast<uint32_t>(keys_.size());
        s.length = static_cast<uint16_t>(key.size());
        s.used = false;
        s.entry = e;
        keys_.append(key);
        ++size_;
        return s.entry;
    }
    void clear() {
        for (Slot& s : slots_) s.hash = 0;
        keys_.clear();
        size_ = 0;
    }
    template <class F>
    void forEach(F&& f) {
        for (Slot& s : slots_)
            if (s.hash) f(s.entry);
    }
    // Removes the entries `pred` picks (rebuilding the table: rare, after a clean-up).
    template <class Pred>
    void eraseIf(Pred&& pred, bool unusedToo = false) {
        bool any = unusedToo;
        for (const Slot& s : slots_) any = any || (s.hash && pred(s.entry));
        if (!any) return;  // the usual case after a clean-up: nothing to rebuild
        std::vector<Slot> old;
        old.swap(slots_);
        std::string oldKeys;
        oldKeys.swap(keys_);
        slots_.resize(old.size());
        size_ = 0;
        for (const Slot& s : old)
            if (s.hash && !pred(s.entry) && (s.used || !unusedToo))
                add(std::string_view(oldKeys).substr(s.offset, s.length), s.entry);
    }

private:
    struct Slot {
        uint64_t hash = 0;  // 0: empty
        uint32_t offset = 0;
        uint16_t length = 0;
        bool used = false;  // found since the table was last full
        Entry entry;
    };

    static uint64_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key) | 1; }
    size_t mask() const { return slots_.size() - 1; }
    std::string_view keyOf(const Slot& s) const { return std::string_view(keys_).substr(s.offset, s.length); }

    size_t capacity_;
    size_t size_ = 0;
    std::vector<Slot> slots_;
    std::string keys_;
};

}  // namespace sv
