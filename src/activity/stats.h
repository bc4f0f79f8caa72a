// Stats: named signed 64-bit counters for the dashboard pages. In memory only.
//
// Each name owns a cell split into per-thread shards on their own cache lines: a count is one
// uncontended atomic add to the caller's shard, and a read sums the shards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sv {

class Stats {
public:
    static constexpr unsigned kShards = 16;
    struct alignas(64) Shard {
        std::atomic<int64_t> value{0};
    };
    struct Cell {
        Shard shards[kShards];
        int64_t sum() const;
        void add(int64_t n);  // to the calling thread's shard
    };

    Stats();
    ~Stats();
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    int64_t Get(std::string_view name) const;  // 0 for a name never counted; creates nothing
    void Set(std::string_view name, int64_t value);
    int64_t Increment(std::string_view name);  // never loses a count under concurrency
    int64_t Decrement(std::string_view name);  // a name never counted becomes 0, not -1

    // The cell behind `name`, made (at 0) when absent. Cells never move or go away.
    Cell& cell(std::string_view name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One counter name resolved once, for the per-query paths: after the first use an Increment
// is one atomic add to the calling thread's shard, with no table look-up and no lock.
class Counter {
public:
    Counter(Stats& stats, std::string_view name) : stats_(stats), name_(name) {}
    void Increment() {
        Stats::Cell* c = cell_.load(std::memory_order_acquire);
        if (!c) {
            c = &stats_.cell(name_);
            cell_.store(c, std::memory_order_release);
        }
        c->add(1);
    }

private:
    Stats& stats_;
    std::string name_;
    std::atomic<Stats::Cell*> cell_{nullptr};
};

}  // namespace sv
