// Stats: named counters. Each name owns a sharded cell that is never moved once made, so
// counting a name that exists needs only the shared lock (Increment by name) or nothing at all
// (Counter), and one atomic add.
#include "activity/stats.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/threads.h"

namespace sv {
namespace {

// Not noexcept on purpose: libstdc++ then keeps each node's hash (see the answer cache).
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Cell = Stats::Cell;

}  // namespace

int64_t Stats::Cell::sum() const {
    int64_t total = 0;
    for (const Shard& s : shards) total += s.value.load(std::memory_order_relaxed);
    return total;
}

void Stats::Cell::add(int64_t n) { shards[threadShard() % kShards].value.fetch_add(n, std::memory_order_relaxed); }

struct Stats::Impl {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::unique_ptr<Cell>, NameHash, std::equal_to<>> items;

    Cell* find(std::string_view name) const {
        auto it = items.find(name);
        return it == items.end() ? nullptr : it->second.get();
    }

    // Under the exclusive lock: the cell for `name`, made at 0 when absent. `created` tells the
    // caller which case it was.
    Cell& findOrCreate(std::string_view name, bool& created) {
        auto it = items.find(name);
        created = it == items.end();
        if (created) it = items.emplace(std::string(name), std::make_unique<Cell>()).first;
        return *it->second;
    }
};

Stats::Stats() : impl_(std::make_unique<Impl>()) {}
Stats::~Stats() = default;

int64_t Stats::Get(std::string_view name) const {
    std::shared_lock lock(impl_->mu);
    Cell* cell = impl_->find(name);
    return cell ? cell->sum() : 0;
}

void Stats::Set(std::string_view name, int64_t value) {
    std::unique_lock lock(impl_->mu);
    bool created;
    Cell& cell = impl_->findOrCreate(name, created);
    for (Shard& s : cell.shards) s.value.store(0, std::memory_order_relaxed);
    cell.shards[0].value.store(value, std::memory_order_relaxed);
}

int64_t Stats::Increment(std::string_view name) {
    Cell& c = cell(name);
    c.add(1);
    return c.sum();
}

int64_t Stats::Decrement(std::string_view name) {
    {
        std::shared_lock lock(impl_->mu);
        if (Cell* cell = impl_->find(name)) {
            cell->add(-1);
            return cell->sum();
        }
    }
    // A name never counted starts at 0, not -1.
    std::unique_lock lock(impl_->mu);
    bool created;
    Cell& cell = impl_->findOrCreate(name, created);
    if (created) return 0;
    cell.add(-1);
    return cell.sum();
}

Stats::Cell& Stats::cell(std::string_view name) {
    {
        std::shared_lock lock(impl_->mu);
        if (Cell* cell = impl_->find(name)) return *cell;
    }
    std::unique_lock lock(impl_->mu);
    bool created;
    return impl_->findOrCreate(name, created);
}

}  // namespace sv
