// Stats: named counters. Each name owns an atomic cell that is never moved once made, so the
// common case (counting a name that exists) needs only the shared lock and one atomic add.
#include "activity/stats.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace sv {
namespace {

struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using Cell = std::atomic<int64_t>;

}  // namespace

struct Stats::Impl {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::unique_ptr<Cell>, NameHash, std::equal_to<>> items;

    Cell* find(std::string_view name) const {
        auto it = items.find(name);
        return it == items.end() ? nullptr : it->second.get();
    }

    // Under the exclusive lock: the cell for `name`, made with `initial` when absent.
    // `created` tells the caller which case it was.
    Cell& findOrCreate(std::string_view name, int64_t initial, bool& created) {
        auto it = items.find(name);
        created = it == items.end();
        if (created) it = items.emplace(std::string(name), std::make_unique<Cell>(initial)).first;
        return *it->second;
    }
};

Stats::Stats() : impl_(new Impl) {}
Stats::~Stats() { delete impl_; }

int64_t Stats::Get(std::string_view name) const {
    std::shared_lock lock(impl_->mu);
    Cell* cell = impl_->find(name);
    return cell ? cell->load(std::memory_order_relaxed) : 0;
}

void Stats::Set(std::string_view name, int64_t value) {
    std::unique_lock lock(impl_->mu);
    bool created;
    impl_->findOrCreate(name, value, created).store(value, std::memory_order_relaxed);
}

int64_t Stats::Increment(std::string_view name) {
    {
        std::shared_lock lock(impl_->mu);
        if (Cell* cell = impl_->find(name)) return cell->fetch_add(1, std::memory_order_relaxed) + 1;
    }
    std::unique_lock lock(impl_->mu);
    bool created;
    Cell& cell = impl_->findOrCreate(name, 1, created);
    return created ? 1 : cell.fetch_add(1, std::memory_order_relaxed) + 1;
}

int64_t Stats::Decrement(std::string_view name) {
    {
        std::shared_lock lock(impl_->mu);
        if (Cell* cell = impl_->find(name)) return cell->fetch_sub(1, std::memory_order_relaxed) - 1;
    }
    // A name never counted starts at 0, not -1.
    std::unique_lock lock(impl_->mu);
    bool created;
    Cell& cell = impl_->findOrCreate(name, 0, created);
    return created ? 0 : cell.fetch_sub(1, std::memory_order_relaxed) - 1;
}

std::atomic<int64_t>& Stats::cell(std::string_view name) {
    {
        std::shared_lock lock(impl_->mu);
        if (Cell* cell = impl_->find(name)) return *cell;
    }
    std::unique_lock lock(impl_->mu);
    bool created;
    return impl_->findOrCreate(name, 0, created);
}

}  // namespace sv
