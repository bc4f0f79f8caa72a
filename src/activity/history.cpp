// Bounded histories: the sharded Stack, the history record and its text line.
#include "activity/history.h"

#include <algorithm>
#include <mutex>

#include "core/log.h"
#include "core/threads.h"

namespace sv {

// One item: a record kept field by field, or an item object (`item` set).
struct Stack::Slot {
    int64_t order = 0;  // when it was added, ns of the wall clock: shards merge by it
    std::shared_ptr<const StackItem> item;
    uint16_t id = 0;
    std::string domain;  // keeps its capacity when the slot is reused
    ClientAddress source;
    std::string note;
    TimePoint createdAt;
};

// A ring of slots, newest at `newest`, growing up to the limit and then reusing the oldest.
struct Stack::Shard {
    alignas(64) mutable std::mutex mu;
    std::vector<Slot> ring;
    size_t newest = 0;
    size_t count = 0;

    const Slot& at(size_t k) const { return ring[(newest + ring.size() - k) % ring.size()]; }

    // The items from the front, oldest first, and the free slots behind them.
    void straighten() {
        if (ring.empty()) return;
        auto begin = ring.begin();
        std::rotate(begin, begin + static_cast<std::ptrdiff_t>((newest + 1) % ring.size()), ring.end());
        // Now the newest is last and the free slots are at the front: move those behind.
        std::rotate(begin, begin + static_cast<std::ptrdiff_t>(ring.size() - count), ring.end());
        newest = count == 0 ? ring.size() - 1 : count - 1;
    }

    // The slot for a new item, with the shard cut to the limit.
    Slot* push(int64_t limit) {
        size_t cap = limit > 0 ? static_cast<size_t>(limit) : 0;
        if (cap == 0) {
            count = 0;
            std::vector<Slot>().swap(ring);
            return nullptr;
        }
        if (ring.size() > cap) {
            // The limit was lowered: keep the newest and give the rest back.
            straighten();
            size_t keep = std::min(count, cap - 1);
            auto begin = ring.begin();
            std::rotate(begin, begin + static_cast<std::ptrdiff_t>(count - keep), begin + static_cast<std::ptrdiff_t>(count));
            ring.resize(cap);
            count = keep;
            newest = keep == 0 ? cap - 1 : keep - 1;
        }
        if (count < ring.size()) {
            newest = (newest + 1) % ring.size();
            ++count;
        } else if (ring.size() < cap) {
            straighten();
            ring.emplace_back();
            newest = ring.size() - 1;
            ++count;
        } else {
            newest = (newest + 1) % ring.size();  // full: the oldest makes room
        }
        return &ring[newest];
    }
};

Stack::Stack(int64_t limit) : shards_(new Shard[kShards]), limit_(limit) {}
Stack::~Stack() = default;

Stack::Shard& Stack::myShard() { return shards_[threadShard() % kShards]; }

void Stack::added() {
    int64_t limit = std::max<int64_t>(limit_.load(std::memory_order_relaxed), 0);
    int64_t v = visible_.load(std::memory_order_relaxed);
    for (;;) {
        int64_t want = std::min(v + 1, limit);
        if (want == v || visible_.compare_exchange_weak(v, want, std::memory_order_relaxed)) return;
    }
}

void Stack::Add(std::shared_ptr<const StackItem> item) {
    int64_t order = Clock::now().time_since_epoch().count();
    std::shared_ptr<const StackItem> dropped;  // released after the lock, not under it
    {
        Shard& shard = myShard();
        std::lock_guard lock(shard.mu);
        if (Slot* slot = shard.push(limit_.load(std::memory_order_relaxed))) {
            slot->order = order;
            dropped = std::exchange(slot->item, std::move(item));
        }
    }
    added();
}

void Stack::Add(uint16_t id, std::string_view domain, const ClientAddress& source, std::string_view note,
                TimePoint createdAt) {
    std::shared_ptr<const StackItem> dropped;
    {
        Shard& shard = myShard();
        std::lock_guard lock(shard.mu);
        if (Slot* slot = shard.push(limit_.load(std::memory_order_relaxed))) {
            slot->order = createdAt.time_since_epoch().count();
            dropped = std::move(slot->item);
            slot->item.reset();
            slot->id = id;
            slot->domain.assign(domain);
            slot->source = source;
            slot->note.assign(note);
            slot->createdAt = createdAt;
        }
    }
    added();
}

// A copy of one item, taken under its shard's lock.
struct Stack::Entry {
    int64_t order;
    std::shared_ptr<const StackItem> item;
    uint16_t id;
    std::string domain;
    ClientAddress source;
    std::string note;
    TimePoint createdAt;

    std::string text() const {
        return item ? item->String() : historyLine(id, domain, source.text(), note, createdAt);
    }
};

std::vector<Stack::Entry> Stack::newest() const {
    std::vector<std::vector<Entry>> copies(kShards);
    for (unsigned s = 0; s < kShards; ++s) {
        const Shard& shard = shards_[s];
        std::lock_guard lock(shard.mu);
        auto& out = copies[s];
        out.reserve(shard.count);
        for (size_t k = 0; k < shard.count; ++k) {
            const Slot& slot = shard.at(k);
            out.push_back({slot.order, slot.item, slot.id, slot.domain, slot.source, slot.note, slot.createdAt});
        }
    }
    // Merge newest first; each shard keeps its own order.
    size_t want = static_cast<size_t>(std::max<int64_t>(visible_.load(), 0));
    std::vector<Entry> merged;
    std::vector<size_t> next(kShards, 0);
    while (merged.size() < want) {
        int best = -1;
        for (unsigned s = 0; s < kShards; ++s)
            if (next[s] < copies[s].size() && (best < 0 || copies[s][next[s]].order > copies[best][next[best]].order))
                best = static_cast<int>(s);
        if (best < 0) break;
        merged.push_back(std::move(copies[best][next[best]++]));
    }
    return merged;
}

int64_t Stack::Count() const { return static_cast<int64_t>(newest().size()); }

std::vector<std::shared_ptr<const StackItem>> Stack::List() const {
    std::vector<std::shared_ptr<const StackItem>> out;
    for (auto& e : newest()) {
        if (e.item) out.push_back(std::move(e.item));
        else out.push_back(std::make_shared<HistoryItem>(e.id, e.domain, e.source.text(), e.note, e.createdAt));
    }
    return out;
}

std::vector<std::string> Stack::ListStrings() const {
    std::vector<std::string> out;
    for (const auto& e : newest()) out.push_back(e.text());
    return out;
}

std::string Stack::ListString() const {
    std::string out;
    for (const auto& e : newest()) out += e.text();
    size_t begin = out.find_first_not_of('\n');
    if (begin == std::string::npos) return {};
    size_t end = out.find_last_not_of('\n');
    return out.substr(begin, end - begin + 1);
}

void Stack::SetLimit(int64_t limit) { limit_.store(limit); }

int64_t Stack::GetLimit() const { return limit_.load(); }

HistoryItem::HistoryItem(uint16_t id, std::string domain, std::string source, std::string note,
                         TimePoint createdAt)
    : id(id), domain(std::move(domain)), source(std::move(source)), note(std::move(note)), createdAt(createdAt) {}

std::string HistoryItem::String() const { return historyLine(id, domain, source, note, createdAt); }

std::string historyLine(uint16_t id, std::string_view domain, std::string_view source, std::string_view note,
                        TimePoint createdAt) {
    std::string when = formatDisplayTime(createdAt);
    if (id != 0) return format("%s - [%s] (%d) %s %s\n", when, source, id, domain, note);
    return format("%s - [%s] %s %s\n", when, source, domain, note);
}

std::shared_ptr<const HistoryItem> newHistoryItem(uint16_t id, std::string domain, std::string source,
                                                  std::string note) {
    return std::make_shared<const HistoryItem>(id, std::move(domain), std::move(source), std::move(note),
                                               Clock::now());
}

void initializeHistory(Histories& histories, int64_t limit) {
    log::debug("Initializing history");
    setHistoryLimit(histories, limit);
}

void setHistoryLimit(Histories& histories, int64_t limit) {
    for (Stack* stack : {&histories.queryHistory, &histories.blockedHistory, &histories.relayedHistory,
                         &histories.errorHistory, &histories.timeoutHistory, &histories.requestHistory})
        stack->SetLimit(limit);
}

}  // namespace sv
