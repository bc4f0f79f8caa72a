// Stats: named signed 64-bit counters for the dashboard pages. In memory only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace sv {

class Stats {
public:
    Stats();
    ~Stats();
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    int64_t Get(std::string_view name) const;  // 0 for a name never counted; creates nothing
    void Set(std::string_view name, int64_t value);
    int64_t Increment(std::string_view name);  // never loses a count under concurrency
    int64_t Decrement(std::string_view name);  // a name never counted becomes 0, not -1

    // The cell behind `name`, made (at 0) when absent. Cells never move or go away.
    std::atomic<int64_t>& cell(std::string_view name);

private:
    struct Impl;
    Impl* impl_;
};

// One counter name resolved once, for the per-query paths: after the first use an Increment
// is a single atomic add, with no table look-up and no lock.
class Counter {
public:
    Counter(Stats& stats, std::string_view name) : stats_(stats), name_(name) {}
    int64_t Increment() {
        std::atomic<int64_t>* c = cell_.load(std::memory_order_acquire);
        if (!c) {
            c = &stats_.cell(name_);
            cell_.store(c, std::memory_order_release);
        }
        return c->fetch_add(1, std::memory_order_relaxed) + 1;
    }

private:
    Stats& stats_;
    std::string name_;
    std::atomic<std::atomic<int64_t>*> cell_{nullptr};
};

}  // namespace sv
