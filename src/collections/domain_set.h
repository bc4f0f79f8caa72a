// DomainSet: the compact set of byte strings behind Store and UpdateStore.
//
// A blocklist holds millions of names and every DNS query tests several of them, so the set
// keeps all names in one arena (a length prefix, then the bytes) and indexes them with an
// open-addressing table of 64-bit slots: the low 40 bits are the arena offset of the name, the
// high 24 bits a tag taken from its hash, so a probe rarely touches the arena for a non-match.
// Linear probing with backward-shift deletion keeps the table free of tombstones; removed names
// leave dead bytes in the arena until compact() reclaims them.
//
// Bulk loads append names to the arena first (appendPending) and index them in one pass
// (indexPending), so the table is sized once. The class is not thread-safe: its owners lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sv {

class DomainSet {
public:
    DomainSet() = default;
    ~DomainSet();
    DomainSet(DomainSet&& other) noexcept;
    DomainSet& operator=(DomainSet&& other) noexcept;
    DomainSet(const DomainSet&) = delete;
    DomainSet& operator=(const DomainSet&) = delete;

    size_t size() const noexcept { return count_; }
    bool contains(std::string_view name) const noexcept;
    // Adds `name` unless present; true when it was added.
    bool insert(std::string_view name) { return insertOffset(name).second; }
    // The arena offset of the member `name` (added if absent) and whether it was added.
    std::pair<uint64_t, bool> insertOffset(std::string_view name);
    // The arena offset of `name`, or 0 when it is not a member.
    uint64_t find(std::string_view name) const noexcept;
    bool erase(std::string_view name);
    // Empty again, with every block given back.
    void clear() noexcept;
    // Sizes the table so that `members` fit without growing.
    void reserve(size_t members);

    // The member whose entry starts at `offset` (an offset returned by this set).
    std::string_view nameAt(uint64_t offset) const noexcept;

    template <class F>
    void forEach(F&& f) const {
        for (size_t i = 0; i < capacity_; ++i)
            if (slots_[i] != 0) f(nameAt(slots_[i] & kOffsetMask));
    }
    // Like forEach, with the arena offset of each member instead of its name.
    template <class F>
    void forEachPosition(F&& f) const {
        for (size_t i = 0; i < capacity_; ++i)
            if (slots_[i] != 0) f(slots_[i] & kOffsetMask);
    }
    // Like forEach, stopping as soon as `f` returns false.
    template <class F>
    void forEachWhile(F&& f) const {
        for (size_t i = 0; i < capacity_; ++i)
            if (slots_[i] != 0 && !f(nameAt(slots_[i] & kOffsetMask))) return;
    }

    // Bulk loading: names appended with appendPending are not members until indexPending.
    size_t arenaSize() const noexcept { return arenaSize_; }
    void reserveArena(size_t bytes);
    // Writes the length prefix of a `length`-byte name and returns where its bytes go.
    char* appendPending(size_t length);
    void appendPending(std::string_view name);
    // Forgets pending names appended after `mark` (an arenaSize() taken before them).
    void truncatePending(size_t mark) noexcept;
    void discardPending() noexcept { arenaSize_ = indexedEnd_; }
    // Makes every pending name a member; `onEntry(offset)` gets, for each pending name in
    // order, the offset of its member entry (an earlier entry when it was a duplicate).
    template <class F>
    void indexPending(F&& onEntry);
    void indexPending() {
        indexPending([](uint64_t) {});
    }

    // Dead arena bytes (removed members, duplicate pending names).
    size_t garbageBytes() const noexcept { return garbage_; }
    // Rewrites the arena without its dead bytes. Offsets change, so an owner that keeps
    // offsets (UpdateStore's index) must not call it.
    void compact();
    // compact() when dead bytes make up most of the arena.
    void compactIfWasteful();
    // Gives back arena capacity beyond what is in use.
    void shrinkArena();
    // Bytes held by the arena and the table (for the benchmark and diagnostics).
    size_t memoryBytes() const noexcept { return arenaCapacity_ + capacity_ * sizeof(uint64_t); }

private:
    static constexpr int kOffsetBits = 40;
    static constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;

    size_t home(uint64_t hash) const noexcept {
        return static_cast<size_t>((static_cast<unsigned __int128>(hash) * capacity_) >> 64);
    }
    static uint64_t tagOf(uint64_t hash) noexcept { return (hash & 0xFFFFFF) << kOffsetBits; }
    bool equalsAt(uint64_t offset, std::string_view name) const noexcept;
    // The slot holding `name`, or capacity_ when absent.
    size_t slotOf(std::string_view name, uint64_t hash) const noexcept;
    // Indexes the entry at `offset` (hash precomputed); returns the member's offset.
    uint64_t placeEntry(uint64_t offset, std::string_view name, uint64_t hash, bool& added);
    void growIfFull();
    void rehash(size_t newCapacity);
    void growArena(size_t need);
    // Size of the entry (prefix and bytes) that starts at `offset`.
    size_t entrySize(uint64_t offset) const noexcept;

    char* arena_ = nullptr;  // byte 0 is unused, so offset 0 means "no entry"
    size_t arenaSize_ = 0;
    size_t arenaCapacity_ = 0;
    size_t indexedEnd_ = 0;  // arena bytes before this are indexed; after it, pending names
    uint64_t* slots_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
    size_t garbage_ = 0;
};

uint64_t hashName(std::string_view name) noexcept;

template <class F>
void DomainSet::indexPending(F&& onEntry) {
    // Count first so the table grows at most once.
    size_t pending = 0;
    for (size_t pos = indexedEnd_; pos < arenaSize_; pos += entrySize(pos)) ++pending;
    if (pending != 0) reserve(count_ + pending);
    for (size_t pos = indexedEnd_; pos < arenaSize_;) {
        size_t size = entrySize(pos);
        std::string_view name = nameAt(pos);
        bool added = false;
        uint64_t member = placeEntry(pos, name, hashName(name), added);
        if (!added) garbage_ += size;
        onEntry(member);
        pos += size;
    }
    indexedEnd_ = arenaSize_;
}

}  // namespace sv
