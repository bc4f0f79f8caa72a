// The answer cache: lifetimes, the expiry test, cleaning with its eviction count and trace
// entry, and the rows and figures of the cache page.
#include "dns/answer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/stats.h"
#include "core/log.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "wire_builder.h"

namespace sv {
namespace {

using dns::test::Wire;
using namespace std::chrono_literals;

std::string bytes(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The TTLs as stored, or as a hit returns them after time in the cache. The OPT record's TTL
// field carries the DO flag, which must come back unchanged.
std::string answerA(uint32_t cnameTtl = 3600, uint32_t aTtl = 60) {
    return bytes(Wire().header(1, 0x8180, 1, 2, 0, 1).question("example.com", 1)
                     .record("example.com", 5, cnameTtl, dns::test::nameData("www.example.com"))
                     .record("www.example.com", 1, aTtl, {192, 0, 2, 1})
                     .opt(4096, true).b);
}

class AnswerCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        cache.setClock([this] { return TimePoint(std::chrono::seconds(now.load())); });
    }

    std::atomic<int64_t> now{1457337903};
    Stats stats;
    AnswerCache cache{stats};
    testing::LogCapture log;
};

TEST_F(AnswerCacheTest, DefaultLifetimeThenEvictedByCleaning) {
    cache.store("example.com IN A", answerA(), 0s);
    std::string got;
    EXPECT_TRUE(cache.lookup("example.com IN A", got));
    EXPECT_EQ(got, answerA());
    now += 59;
    EXPECT_TRUE(cache.lookup("example.com IN A", got));
    EXPECT_EQ(got, answerA(3541, 1)) << "TTLs lowered by the time in the cache";
    now += 240;
    EXPECT_TRUE(cache.lookup("example.com IN A", got));
    EXPECT_EQ(got, answerA(3301, 0)) << "never below 0";
    now += 2;  // past the five minutes
    EXPECT_FALSE(cache.lookup("example.com IN A", got));
    EXPECT_EQ(cache.cacheStats().total, 1);
    EXPECT_EQ(cache.cacheStats().expired, 1);
    EXPECT_EQ(cache.cacheItems().size(), 1u);  // still listed until cleaned

    cache.clean();
    EXPECT_EQ(cache.cacheStats().total, 0);
    EXPECT_EQ(stats.Get("cache.server.evictions"), 1);
    EXPECT_EQ(log.at(Level::Trace), std::vector<std::string>{"Cache Evicted: example.com IN A"});
}

TEST_F(AnswerCacheTest, LookupAndStoreRules) {
    std::string got;
    cache.store("a IN A", "first-answer", 60s);  // not a message: stored and returned as it is
    ASSERT_TRUE(cache.lookup("a IN A", got));
    EXPECT_EQ(got, "first-answer");
    cache.store("a IN A", answerA(), 3600s);  // replaced, no eviction
    now += 3599;
    ASSERT_TRUE(cache.lookup("a IN A", got));
    EXPECT_EQ(got, answerA(1, 0));
    EXPECT_FALSE(cache.lookup("A IN A", got)) << "keys are case-sensitive";
    EXPECT_FALSE(cache.lookup("a IN AAAA", got));
    cache.clean();
    EXPECT_EQ(stats.Get("cache.server.evictions"), 0);
    EXPECT_EQ(cache.cacheStats().total, 1);
    EXPECT_EQ(cache.cacheStats().active, 1);
}

TEST_F(AnswerCacheTest, CacheItemsRows) {
    testing::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_TRUE(cache.cacheItems().empty());
    EXPECT_EQ(cache.cacheStats().total, 0);

    cache.store("example.com IN A", answerA(), 60s);
    cache.store("bad.example IN A", bytes(Wire().header(2, 0x8182, 1).question("bad.example", 1).b), 0s);
    cache.store("empty.example IN AAAA", bytes(Wire().header(3, 0x8180, 1).question("empty.example", 28).b), 0s);
    std::map<std::string, CacheItem> rows;
    for (auto& item : cache.cacheItems()) rows[item.Domain] = item;
    ASSERT_EQ(rows.size(), 3u);

    const CacheItem& a = rows["example.com IN A"];
    EXPECT_EQ(a.DomainSafe, "example-com-IN-A");
    EXPECT_EQ(a.Values, (std::vector<std::string>{"example.com.\t3600\tIN\tCNAME\twww.example.com.",
                                                  "www.example.com.\t60\tIN\tA\t192.0.2.1"}));
    EXPECT_EQ(a.Expires, "Mar 7, 2016 09:06:03 CET");
    EXPECT_EQ(rows["bad.example IN A"].Values, std::vector<std::string>{"NXDOMAIN"});  // SERVFAIL shows so
    EXPECT_TRUE(rows["empty.example IN AAAA"].Values.empty());
}

TEST(AnswerCacheThread, CleansOnItsInterval) {
    Stats stats;
    AnswerCache cache(stats, 20ms);
    cache.setClock([] { return Clock::now() + std::chrono::hours(1); });  // everything stored is old
    cache.store("old IN A", "x", 1s);
    cache.setClock([] { return Clock::now() + std::chrono::hours(2); });
    startCacheServ(cache);
    for (int i = 0; i < 500 && stats.Get("cache.server.evictions") == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(stats.Get("cache.server.evictions"), 1);
    EXPECT_EQ(cache.cacheStats().total, 0);
}

// Readers take only their own slot of the lock, so more readers than slots, a storing thread and
// cleaning must still see whole entries and never deadlock.
TEST(AnswerCacheThread, ManyReadersWhileStoringAndCleaning) {
    Stats stats;
    AnswerCache cache(stats);
    cache.store("k IN A", "value-1", 60s);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 24; ++t)
        readers.emplace_back([&] {
            std::string got;
            while (!done)
                if (!cache.lookup("k IN A", got) || (got != "value-1" && got != "value-22")) ++torn;
            cache.cacheStats();
        });
    for (int i = 0; i < 500; ++i) {
        cache.store("k IN A", i % 2 ? "value-1" : "value-22", 60s);
        cache.store("gone IN A", "x", -1s);
        if (i % 50 == 0) cache.clean();
    }
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(cache.cacheStats().total, 2);
}

}  // namespace
}  // namespace sv
