// Per-thread single-producer rings and their registration.
#include "querylog/row_rings.h"

#include <algorithm>

namespace sv {
namespace {

std::atomic<uint64_t> nextInstance{1};

size_t powerOfTwoAtLeast(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

}  // namespace

struct RowRings::Ring {
    explicit Ring(size_t capacity) : slots(new QueryLogRow[capacity]), mask(capacity - 1) {}

    // The producer's side: where it writes next, its last look at the consumer, its drops.
    alignas(64) std::atomic<uint64_t> head{0};
    uint64_t cachedTail = 0;
    std::atomic<uint64_t> dropped{0};
    // The consumer's side: where the producer may write again, and how many rows past it the
    // consumer holds.
    alignas(64) std::atomic<uint64_t> tail{0};
    size_t taken = 0;
    // Set when the producing thread has ended (or moved on): another thread may take the ring.
    alignas(64) std::atomic<bool> abandoned{false};
    std::unique_ptr<QueryLogRow[]> slots;
    const size_t mask;
};

RowRings::RowRings(size_t ringCapacity)
    : id_(nextInstance.fetch_add(1)), capacity_(powerOfTwoAtLeast(std::max<size_t>(ringCapacity, 2))) {}

RowRings::~RowRings() = default;

RowRings::Ring* RowRings::ringForThisThread() {
    // The rings this thread writes to, for the last few instances it used (tests make several).
    // The entry keeps its ring alive, and gives it back when the thread ends.
    struct Local {
        struct Entry {
            uint64_t owner = 0;
            std::shared_ptr<Ring> ring;
        };
        std::array<Entry, 4> entries;
        unsigned next = 0;
        ~Local() {
            for (Entry& e : entries)
                if (e.ring) e.ring->abandoned.store(true, std::memory_order_release);
        }
    };
    thread_local Local local;
    for (Local::Entry& e : local.entries)
        if (e.owner == id_) return e.ring.get();

    std::shared_ptr<Ring> ring;
    {
        std::lock_guard lock(registerMu_);
        const size_t n = count_.load(std::memory_order_relaxed);
        for (size_t i = 0; i < n && !ring; ++i) {
            if (!rings_[i]->abandoned.load(std::memory_order_acquire)) continue;
            rings_[i]->abandoned.store(false, std::memory_order_relaxed);
            rings_[i]->cachedTail = rings_[i]->tail.load(std::memory_order_acquire);
            ring = owned_[i];
        }
        if (!ring && n < kMaxRings) {
            ring = std::make_shared<Ring>(capacity_);
            owned_.push_back(ring);
            rings_[n] = ring.get();
            count_.store(n + 1, std::memory_order_release);
        }
    }
    // Without a ring the entry stays empty, so this thread's rows are dropped without asking again.
    Local::Entry& slot = local.entries[local.next++ % local.entries.size()];
    if (slot.ring) slot.ring->abandoned.store(true, std::memory_order_release);
    slot.owner = id_;
    slot.ring = std::move(ring);
    return slot.ring.get();
}

bool RowRings::push(const QueryLogRow& row) {
    Ring* r = ringForThisThread();
    if (!r) {
        unregistered_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const uint64_t head = r->head.load(std::memory_order_relaxed);
    if (head - r->cachedTail > r->mask) {
        r->cachedTail = r->tail.load(std::memory_order_acquire);
        if (head - r->cachedTail > r->mask) {
            // Only this thread writes the count: no read-modify-write needed.
            r->dropped.store(r->dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return false;
        }
    }
    r->slots[head & r->mask] = row;
    r->head.store(head + 1, std::memory_order_release);
    return true;
}

size_t RowRings::take(size_t max, std::vector<const QueryLogRow*>& out) {
    size_t taken = 0;
    const size_t n = count_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n && taken < max; ++i) {
        Ring& r = *rings_[i];
        const uint64_t from = r.tail.load(std::memory_order_relaxed) + r.taken;
        const uint64_t head = r.head.load(std::memory_order_acquire);
        const uint64_t count = std::min<uint64_t>(head - from, max - taken);
        for (uint64_t k = 0; k < count; ++k) out.push_back(&r.slots[(from + k) & r.mask]);
        r.taken += static_cast<size_t>(count);
        taken += static_cast<size_t>(count);
    }
    return taken;
}

void RowRings::release() {
    const size_t n = count_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        Ring& r = *rings_[i];
        if (r.taken == 0) continue;
        r.tail.store(r.tail.load(std::memory_order_relaxed) + r.taken, std::memory_order_release);
        r.taken = 0;
    }
}

uint64_t RowRings::dropped() const {
    uint64_t total = unregistered_.load(std::memory_order_relaxed);
    const size_t n = count_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) total += rings_[i]->dropped.load(std::memory_order_relaxed);
    return total;
}

}  // namespace sv
