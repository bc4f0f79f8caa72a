// DomainSet: arena of length-prefixed names indexed by a linear-probing table of tagged offsets.
#include "collections/domain_set.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace sv {

namespace {

// Grow when the table would be more than 3/4 full; size bulk loads for 0.7.
constexpr size_t kMinCapacity = 16;

uint64_t read64(const char* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint64_t read32(const char* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// 64x64 -> 128-bit multiply folded to 64 bits: the mixing step of the hash.
uint64_t mix(uint64_t a, uint64_t b) noexcept {
    // The full 128-bit product folds both of its halves into the result, so high and low bits of
    // both inputs affect it.
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

// Counts the bytes of the length prefix at 7 bits per byte: 127 needs 1, while 128 and 300 need 2.
size_t prefixSize(size_t length) noexcept {
    size_t n = 1;
    while (length >= 0x80) {
        length >>= 7;
        ++n;
    }
    return n;
}

}  // namespace

uint64_t hashName(std::string_view name) noexcept {
    const char* p = name.data();
    size_t len = name.size();
    uint64_t seed = kP0 ^ len;
    uint64_t a, b;
    if (len <= 16) {
        if (len >= 4) {
            // From 4 to 16 bytes, four overlapping 4-byte reads cover the whole name. With 10
            // bytes, mid is 4: a takes bytes 0-3 and 4-7, and b takes bytes 6-9 and 2-5.
            size_t mid = (len >> 3) << 2;
            a = (read32(p) << 32) | read32(p + mid);
            b = (read32(p + len - 4) << 32) | read32(p + len - 4 - mid);
        } else if (len > 0) {
            // One to three bytes: the first, middle and last bytes are packed into a. With a
            // single byte, all three are that byte.
            a = (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
                (uint64_t{static_cast<unsigned char>(p[len >> 1])} << 8) |
                static_cast<unsigned char>(p[len - 1]);
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        // Mixes 16 bytes at a time while more than 16 remain, then reads the name's last 16 bytes.
        // For 40 bytes, two blocks cover bytes 0-31, and a and b take bytes 24-39.
        size_t rest = len;
        while (rest > 16) {
            seed = mix(read64(p) ^ kP1, read64(p + 8) ^ seed);
            p += 16;
            rest -= 16;
        }
        a = read64(p + rest - 16);
        b = read64(p + rest - 8);
    }
    return mix(kP2 ^ len, mix(a ^ kP1, b ^ seed));
}

DomainSet::~DomainSet() { clear(); }

DomainSet::DomainSet(DomainSet&& other) noexcept
    : arena_(std::exchange(other.arena_, nullptr)),
      arenaSize_(std::exchange(other.arenaSize_, 0)),
      arenaCapacity_(std::exchange(other.arenaCapacity_, 0)),
      indexedEnd_(std::exchange(other.indexedEnd_, 0)),
      slots_(std::exchange(other.slots_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      count_(std::exchange(other.count_, 0)),
      garbage_(std::exchange(other.garbage_, 0)) {}

DomainSet& DomainSet::operator=(DomainSet&& other) noexcept {
    if (this != &other) {
        clear();
        arena_ = std::exchange(other.arena_, nullptr);
        arenaSize_ = std::exchange(other.arenaSize_, 0);
        arenaCapacity_ = std::exchange(other.arenaCapacity_, 0);
        indexedEnd_ = std::exchange(other.indexedEnd_, 0);
        slots_ = std::exchange(other.slots_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        count_ = std::exchange(other.count_, 0);
        garbage_ = std::exchange(other.garbage_, 0);
    }
    return *this;
}

void DomainSet::clear() noexcept {
    std::free(arena_);
    std::free(slots_);
    arena_ = nullptr;
    slots_ = nullptr;
    arenaSize_ = arenaCapacity_ = indexedEnd_ = 0;
    capacity_ = count_ = garbage_ = 0;
}

// Decodes the base-128 prefix, lowest 7 bits first. Each byte with the high bit set carries 7
// bits, and the first byte without it ends the length: 0xAC 0x02 gives 44 + 2*128 = 300.
std::string_view DomainSet::nameAt(uint64_t offset) const noexcept {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(arena_) + offset;
    size_t length = 0;
    int shift = 0;
    while (*p & 0x80) {
        length |= size_t{*p & 0x7Fu} << shift;
        shift += 7;
        ++p;
    }
    length |= size_t{*p} << shift;
    return {reinterpret_cast<const char*>(p + 1), length};
}

size_t DomainSet::entrySize(uint64_t offset) const noexcept {
    std::string_view name = nameAt(offset);
    return static_cast<size_t>(name.data() + name.size() - (arena_ + offset));
}

bool DomainSet::equalsAt(uint64_t offset, std::string_view name) const noexcept {
    std::string_view member = nameAt(offset);
    return member.size() == name.size() && std::memcmp(member.data(), name.data(), name.size()) == 0;
}

// An empty table returns 0, which equals capacity_ and so reads as absent. The probe stops at the
// first empty slot, and growIfFull and reserve always leave empty slots, so the loop ends.
size_t DomainSet::slotOf(std::string_view name, uint64_t hash) const noexcept {
    if (capacity_ == 0) return 0;
    const uint64_t tag = tagOf(hash);
    size_t i = home(hash);
    for (;;) {
        uint64_t s = slots_[i];
        if (s == 0) return capacity_;
        if ((s & ~kOffsetMask) == tag && equalsAt(s & kOffsetMask, name)) return i;
        if (++i == capacity_) i = 0;
    }
}

bool DomainSet::contains(std::string_view name) const noexcept {
    return count_ != 0 && slotOf(name, hashName(name)) != capacity_;
}

uint64_t DomainSet::find(std::string_view name) const noexcept {
    if (count_ == 0) return 0;
    size_t i = slotOf(name, hashName(name));
    return i == capacity_ ? 0 : (slots_[i] & kOffsetMask);
}

// Grows by half the current capacity, but at least to `need` and to 256 bytes: from 1000 bytes, a
// need of 1100 gives 1500.
void DomainSet::growArena(size_t need) {
    if (need <= arenaCapacity_) return;
    // Offsets must fit in the 40 low bits of a slot, so the last byte offset, need - 1, may not
    // exceed kOffsetMask.
    if (need - 1 > kOffsetMask) throw std::length_error("domain set: more than 1 TiB of names");
    size_t want = arenaCapacity_ + arenaCapacity_ / 2;
    if (want < need) want = need;
    if (want < 256) want = 256;
    // realloc moves a large block by remapping its pages, so growth needs no second copy.
    char* p = static_cast<char*>(std::realloc(arena_, want));
    if (!p) throw std::bad_alloc();
    arena_ = p;
    arenaCapacity_ = want;
}

// Sizes the arena to exactly `bytes`, plus one for the unused byte 0 when it is empty. A bulk load
// whose total is known then needs no further growth.
void DomainSet::reserveArena(size_t bytes) {
    if (arenaSize_ == 0) bytes += 1;
    if (bytes <= arenaCapacity_) return;
    if (bytes - 1 > kOffsetMask) throw std::length_error("domain set: more than 1 TiB of names");
    char* p = static_cast<char*>(std::realloc(arena_, bytes));
    if (!p) throw std::bad_alloc();
    arena_ = p;
    arenaCapacity_ = bytes;
}

void DomainSet::shrinkArena() {
    if (arena_ == nullptr || arenaCapacity_ == arenaSize_) return;
    if (arenaSize_ == 0) {  // realloc to 0 bytes would free the block behind our back
        std::free(arena_);
        arena_ = nullptr;
        arenaCapacity_ = 0;
        return;
    }
    if (char* p = static_cast<char*>(std::realloc(arena_, arenaSize_))) {
        arena_ = p;
        arenaCapacity_ = arenaSize_;
    }
}

// Writes the prefix in the order nameAt reads it: low 7 bits first, with the high bit set while
// more follow. For 300 it writes 0xAC, then 0x02.
char* DomainSet::appendPending(size_t length) {
    if (arenaSize_ == 0) {
        growArena(1);
        arena_[0] = 0;  // offset 0 stays unused: an empty slot is 0
        arenaSize_ = indexedEnd_ = 1;
    }
    size_t prefix = prefixSize(length);
    growArena(arenaSize_ + prefix + length);
    unsigned char* p = reinterpret_cast<unsigned char*>(arena_) + arenaSize_;
    for (size_t rest = length; rest >= 0x80; rest >>= 7) *p++ = static_cast<unsigned char>(rest | 0x80);
    *p++ = static_cast<unsigned char>(length >> (7 * (prefix - 1)));
    char* bytes = reinterpret_cast<char*>(p);
    arenaSize_ += prefix + length;
    return bytes;
}

void DomainSet::appendPending(std::string_view name) {
    char* dst = appendPending(name.size());
    if (!name.empty()) std::memcpy(dst, name.data(), name.size());
}

// A mark before indexedEnd_ would cut indexed members, and one past the end lies outside the
// arena, so either is ignored.
void DomainSet::truncatePending(size_t mark) noexcept {
    if (mark >= indexedEnd_ && mark <= arenaSize_) arenaSize_ = mark;
}

void DomainSet::reserve(size_t members) {
    size_t want = members + members * 3 / 7 + 1;  // members / 0.7
    if (want < kMinCapacity) want = kMinCapacity;
    // Never shrinks the table: returns when `members` already stays under its 3/4 threshold, for
    // example 11 members in 16 slots.
    if (members * 4 < capacity_ * 3) return;  // already below the growth threshold
    rehash(want);
}

// Grows before the insert that would pass 3/4 full. With 16 slots, the 13th member doubles the
// table to 32.
void DomainSet::growIfFull() {
    if ((count_ + 1) * 4 > capacity_ * 3) rehash(capacity_ < kMinCapacity ? kMinCapacity : capacity_ * 2);
}

// Slots store no hash, so each member's name is hashed again while its tag bits carry over. Every
// entry is placed afresh because home() depends on capacity_.
void DomainSet::rehash(size_t newCapacity) {
    auto* fresh = static_cast<uint64_t*>(std::calloc(newCapacity, sizeof(uint64_t)));
    if (!fresh) throw std::bad_alloc();
    uint64_t* old = slots_;
    size_t oldCapacity = capacity_;
    slots_ = fresh;
    capacity_ = newCapacity;
    for (size_t j = 0; j < oldCapacity; ++j) {
        uint64_t s = old[j];
        if (s == 0) continue;
        size_t i = home(hashName(nameAt(s & kOffsetMask)));
        while (slots_[i] != 0)
            if (++i == capacity_) i = 0;
        slots_[i] = s;
    }
    std::free(old);
}

// Grows before probing, so there is room whether or not the name is a duplicate. On a duplicate it
// returns the earlier member's offset and leaves the table as it was.
uint64_t DomainSet::placeEntry(uint64_t offset, std::string_view name, uint64_t hash, bool& added) {
    growIfFull();
    const uint64_t tag = tagOf(hash);
    size_t i = home(hash);
    for (;;) {
        uint64_t s = slots_[i];
        if (s == 0) break;
        if ((s & ~kOffsetMask) == tag && equalsAt(s & kOffsetMask, name)) {
            added = false;
            return s & kOffsetMask;
        }
        if (++i == capacity_) i = 0;
    }
    slots_[i] = tag | offset;
    ++count_;
    added = true;
    return offset;
}

// Pending names are indexed first, so a pending name equal to `name` is found as a duplicate.
std::pair<uint64_t, bool> DomainSet::insertOffset(std::string_view name) {
    if (indexedEnd_ != arenaSize_) indexPending();
    const uint64_t hash = hashName(name);
    if (count_ != 0) {
        size_t i = slotOf(name, hash);
        if (i != capacity_) return {slots_[i] & kOffsetMask, false};
    }
    growIfFull();
    appendPending(name);
    uint64_t offset = arenaSize_ - name.size() - prefixSize(name.size());
    bool added = false;
    placeEntry(offset, name, hash, added);
    indexedEnd_ = arenaSize_;
    return {offset, true};
}

bool DomainSet::erase(std::string_view name) {
    if (count_ == 0) return false;
    size_t i = slotOf(name, hashName(name));
    if (i == capacity_) return false;
    garbage_ += entrySize(slots_[i] & kOffsetMask);
    // Backward-shift deletion: pull later entries of the run into the hole when their home
    // position allows, so no tombstone is needed.
    size_t j = i;
    for (;;) {
        if (++j == capacity_) j = 0;
        uint64_t s = slots_[j];
        if (s == 0) break;
        size_t k = home(hashName(nameAt(s & kOffsetMask)));
        // The entry at j stays when its home k lies cyclically in (i, j]; otherwise it moves into
        // the hole at i, and j becomes the hole. With 8 slots, i = 2 and j = 4, home 3 stays while
        // home 1 or 2 moves.
        bool stays = (i <= j) ? (i < k && k <= j) : (i < k || k <= j);
        if (stays) continue;
        slots_[i] = s;
        i = j;
    }
    slots_[i] = 0;
    --count_;
    return true;
}

// Pending names are indexed first, so their duplicates count as garbage and only live entries get
// copied.
void DomainSet::compact() {
    if (indexedEnd_ != arenaSize_) indexPending();
    if (count_ == 0) {
        std::free(arena_);
        arena_ = nullptr;
        arenaSize_ = arenaCapacity_ = indexedEnd_ = 0;
        garbage_ = 0;
        return;
    }
    // live includes the unused byte 0, because arenaSize_ counts it. Entries are copied in slot
    // order, and each slot gets its new offset while keeping its tag.
    size_t live = arenaSize_ - garbage_;
    char* fresh = static_cast<char*>(std::malloc(live));
    if (!fresh) throw std::bad_alloc();
    fresh[0] = 0;
    size_t pos = 1;
    for (size_t i = 0; i < capacity_; ++i) {
        uint64_t s = slots_[i];
        if (s == 0) continue;
        uint64_t offset = s & kOffsetMask;
        size_t size = entrySize(offset);
        std::memcpy(fresh + pos, arena_ + offset, size);
        slots_[i] = (s & ~kOffsetMask) | pos;
        pos += size;
    }
    std::free(arena_);
    arena_ = fresh;
    arenaSize_ = arenaCapacity_ = indexedEnd_ = pos;
    garbage_ = 0;
}

// For example, 5000 dead bytes in a 9000-byte arena qualify, but 5000 in 10000 do not.
void DomainSet::compactIfWasteful() {
    if (garbage_ >= 4096 && garbage_ * 2 > arenaSize_) compact();
}

}  // namespace sv
