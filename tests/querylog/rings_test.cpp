// The hand-over rings: order per thread, drops when full, and rings reused after a thread ends.
#include "querylog/row_rings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sv {
namespace {

// Puts a sequence number in time and the producer's index in type, so the consumer can sort rows
// back by thread without any other field.
QueryLogRow numbered(int64_t n, uint16_t producer) {
    QueryLogRow r;
    r.time = n;
    r.type = producer;
    return r;
}

// take() returns pointers to the rows, so their times are copied out before release() is called.
std::vector<int64_t> drainAll(RowRings& rings) {
    std::vector<const QueryLogRow*> rows;
    rings.take(1000, rows);
    std::vector<int64_t> got;
    for (const QueryLogRow* r : rows) got.push_back(r->time);
    rings.release();
    return got;
}

// Four rows fill a ring of 4. The fifth push fails and raises dropped() to 1. After the drain,
// three more pushes run past the ring's end and still come out in order. The drop count stays at 1
// because nothing was refused this time.
TEST(RowRings, AFullRingDropsAndCountsThenTakesRowsAgain) {
    RowRings rings(4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(rings.push(numbered(i, 0)));
    EXPECT_FALSE(rings.push(numbered(4, 0)));
    EXPECT_EQ(rings.dropped(), 1u);
    EXPECT_EQ(drainAll(rings), (std::vector<int64_t>{0, 1, 2, 3}));
    // Wrapped around: the next rows come out whole and in order.
    for (int i = 5; i < 8; ++i) EXPECT_TRUE(rings.push(numbered(i, 0)));
    EXPECT_EQ(drainAll(rings), (std::vector<int64_t>{5, 6, 7}));
    EXPECT_EQ(rings.dropped(), 1u);
}

// Four producers push 20,000 rows each into rings of 64 while one consumer drains 256 at a time.
// Each producer's times must come out strictly increasing (sorted with no equal neighbours). Taken
// plus dropped must be exactly 80,000.
TEST(RowRings, ManyProducersOneConsumerLoseNothingUncountedAndKeepEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kRows = 20000;
    RowRings rings(64);
    std::atomic<bool> done{false};
    std::vector<std::vector<int64_t>> seen(kThreads);
    std::thread consumer([&] {
        std::vector<const QueryLogRow*> rows;
        auto take = [&](size_t max) {
            rows.clear();
            rings.take(max, rows);
            for (const QueryLogRow* r : rows) seen[r->type].push_back(r->time);
            rings.release();
        };
        while (!done.load()) take(256);
        // done is set only after every producer has joined, so this one large take collects all
        // that is left.
        take(1u << 20);
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kRows; ++i) rings.push(numbered(i, static_cast<uint16_t>(t)));
        });
    for (std::thread& p : producers) p.join();
    done.store(true);
    consumer.join();
    size_t taken = 0;
    for (const auto& rows : seen) {
        EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
        EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end());
        taken += rows.size();
    }
    EXPECT_EQ(taken + rings.dropped(), size_t{kThreads} * kRows);
    // One ring per producer thread at most, even though the rings were busy the whole time.
    EXPECT_LE(rings.rings(), size_t{kThreads});
}

// Two threads that run one after the other share one ring: rings() stays 1, and both rows come out
// in push order.
TEST(RowRings, ARingOfAnEndedThreadIsDrainedAndThenReused) {
    RowRings rings(8);
    std::thread([&] { rings.push(numbered(1, 0)); }).join();
    std::thread([&] { rings.push(numbered(2, 0)); }).join();
    EXPECT_EQ(rings.rings(), 1u);
    EXPECT_EQ(drainAll(rings), (std::vector<int64_t>{1, 2}));
}

}  // namespace
}  // namespace sv
