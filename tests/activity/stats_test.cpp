// Counters: absent names, increment/decrement semantics and no lost counts under contention.
#include "activity/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace sv {
namespace {

TEST(Stats, AbsentNamesReadZeroAndGetCreatesNothing) {
    Stats stats;
    EXPECT_EQ(stats.Get("Queries"), 0);
    // Get made nothing: the first Decrement still sees an absent name and gives 0, not -1.
    EXPECT_EQ(stats.Decrement("Queries"), 0);
    EXPECT_EQ(stats.Get("Queries"), 0);
    EXPECT_EQ(stats.Decrement("Queries"), -1);
    EXPECT_EQ(stats.Get("Queries"), -1);
}

TEST(Stats, OperationSequences) {
    struct Step {
        char op;  // i(ncrement), d(ecrement), s(et)
        const char* name;
        int64_t arg;
        int64_t want;  // result of the operation, or Get after a Set
    };
    const std::vector<Step> steps = {
        {'i', "BlockedQueries", 0, 1}, {'i', "BlockedQueries", 0, 2}, {'d', "BlockedQueries", 0, 1},
        {'i', "blockedqueries", 0, 1},  // names are case-sensitive
        {'s', "cache.server.hits", 41, 41}, {'i', "cache.server.hits", 0, 42},
        {'s', "x", -5, -5}, {'d', "x", 0, -6},
    };
    Stats stats;
    for (const auto& s : steps) {
        int64_t got = 0;
        if (s.op == 'i') got = stats.Increment(s.name);
        if (s.op == 'd') got = stats.Decrement(s.name);
        if (s.op == 's') {
            stats.Set(s.name, s.arg);
            got = stats.Get(s.name);
        }
        EXPECT_EQ(got, s.want) << s.op << " " << s.name;
    }
    EXPECT_EQ(stats.Get("BlockedQueries"), 1);
}

TEST(Stats, ConcurrentIncrementsNeverLoseACount) {
    constexpr int kThreads = 8, kEach = 100000;
    Stats stats;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Half the threads also create names of their own while others count the shared one.
            for (int i = 0; i < kEach; ++i) {
                stats.Increment("Queries");
                if (t % 2 == 0 && i % 1000 == 0) stats.Increment(std::to_string(t * 1000000 + i));
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(stats.Get("Queries"), int64_t{kThreads} * kEach);
    EXPECT_EQ(stats.Get("1000"), 1);
}

TEST(Stats, CounterHandlesShareTheNamedCells) {
    Stats stats;
    Counter queries(stats, "Queries");
    EXPECT_EQ(stats.Get("Queries"), 0);
    queries.Increment();
    EXPECT_EQ(stats.Get("Queries"), 1);
    EXPECT_EQ(stats.Increment("Queries"), 2);
    queries.Increment();
    EXPECT_EQ(stats.Get("Queries"), 3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50000; ++i) {
                if (t % 2) queries.Increment();
                else stats.Increment("Queries");
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(stats.Get("Queries"), 3 + 4 * 50000);
}

}  // namespace
}  // namespace sv
