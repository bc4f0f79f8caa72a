// Stats: named signed 64-bit counters for the dashboard pages. In memory only.
#pragma once

#include <cstdint>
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

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace sv
