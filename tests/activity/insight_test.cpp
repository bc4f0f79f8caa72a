// Minute buckets, bounded top lists and their merge across threads and hours.
#include "activity/insight.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sv {
namespace {

using std::chrono::minutes;
using std::chrono::system_clock;

TEST(MinuteSeries, BucketsRollOverAndLeaveTheWindowAfter24Hours) {
    constexpr int64_t T = 29'000'000;  // a minute since the epoch
    struct Case {
        const char* what;
        std::vector<int64_t> countedAt;  // one blocked query at each minute
        int64_t readAt;
        std::vector<std::pair<int64_t, uint32_t>> want;  // (index in the window, queries)
    };
    const int64_t last = MinuteSeries::kMinutes - 1;
    const std::vector<Case> cases = {
        {"same minute adds up", {T, T, T}, T, {{last, 3}}},
        {"next minute is a new bucket", {T, T + 1}, T + 1, {{last - 1, 1}, {last, 1}}},
        {"oldest minute of the window", {T}, T + last, {{0, 1}}},
        {"24 hours later it is gone", {T}, T + MinuteSeries::kMinutes, {}},
        {"a reused bucket starts from zero", {T, T + MinuteSeries::kMinutes}, T + MinuteSeries::kMinutes, {{last, 1}}},
        {"a future minute is not shown", {T + 5}, T, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MinuteSeries series;
        for (int64_t m : c.countedAt) series.Count(m, QueryOutcome::Blocked);
        std::vector<MinuteCounts> window(MinuteSeries::kMinutes);
        series.AddTo(window, c.readAt);
        std::vector<std::pair<int64_t, uint32_t>> got;
        for (size_t i = 0; i < window.size(); ++i) {
            if (window[i].queries) got.emplace_back(i, window[i].queries);
            EXPECT_EQ(window[i].queries, window[i].blocked);
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(MinuteSeries, OutcomesAndRelayTimes) {
    MinuteSeries series;
    for (QueryOutcome o : {QueryOutcome::Blocked, QueryOutcome::Cached, QueryOutcome::Relayed, QueryOutcome::Relayed,
                           QueryOutcome::Error, QueryOutcome::Timeout})
        series.Count(100, o);
    series.RelayTime(100, 1500);
    series.RelayTime(100, 500);
    std::vector<MinuteCounts> window;
    series.AddTo(window, 100);
    EXPECT_EQ(window.back(), (MinuteCounts{6, 1, 1, 2, 1, 1, 2, 2000}));
}

std::vector<std::pair<std::string, uint64_t>> counts(const std::vector<TopList::Entry>& entries) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& e : entries) out.emplace_back(e.key, e.count);
    return out;
}

TEST(TopList, ExactWhileThereIsRoom) {
    struct Case {
        std::vector<std::string> keys;
        std::vector<std::pair<std::string, uint64_t>> want;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"a"}, {{"a", 1}}},
        {{"b", "a", "b", "c", "b", "a"}, {{"b", 3}, {"a", 2}, {"c", 1}}},
        {{"y", "x"}, {{"x", 1}, {"y", 1}}},  // ties by key
    };
    for (const Case& c : cases) {
        TopList list(4);
        for (const auto& k : c.keys) list.Add(k);
        EXPECT_EQ(counts(list.Sorted()), c.want);
    }
}

TEST(TopList, FullListReplacesTheLeastCountedAndKeepsItsCountAsError) {
    TopList list(2);
    list.Add("a", 5);
    list.Add("b", 2);
    list.Add("c");  // takes b's place with 2 + 1, error 2
    auto sorted = list.Sorted();
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0].key, "a");
    EXPECT_EQ(sorted[1].key, "c");
    EXPECT_EQ(sorted[1].count, 3u);
    EXPECT_EQ(sorted[1].error, 2u);

    // Counts that arrive out of order and in steps other than one: each newcomer still replaces
    // the least counted entry of the moment.
    TopList three(3);
    three.Add("a", 10);
    three.Add("b");
    three.Add("c", 5);
    three.Add("a", 0);
    three.Add("d");  // replaces b: 2, error 1
    three.Add("e");  // replaces d: 3, error 2
    three.Add("c", 4);
    three.Add("f", 7);  // replaces e: 10, error 3
    EXPECT_EQ(counts(three.Sorted()),
              (std::vector<std::pair<std::string, uint64_t>>{{"a", 10}, {"f", 10}, {"c", 9}}));
    EXPECT_EQ(three.Sorted()[1].error, 3u);
}

TEST(TopList, BoundedWhateverTheTrafficAndHeavyHittersSurvive) {
    // 1,000,000 distinct names around three heavy ones: the list stays at its capacity, and every
    // key seen more than total / capacity times is kept with a count no lower than its own.
    TopList list(64);
    const std::string longName(400, 'x');  // longer than any DNS name: cut to kMaxKey
    uint64_t total = 0;
    for (int i = 0; i < 1'000'000; ++i) {
        list.Add("name" + std::to_string(i) + ".example");
        ++total;
        if (i % 10 == 0) list.Add("heavy.example"), ++total;
        if (i % 20 == 0) list.Add("second.example"), ++total;
        if (i % 1000 == 0) list.Add(longName), ++total;
    }
    EXPECT_EQ(list.size(), 64u);
    auto sorted = list.Sorted();
    EXPECT_EQ(sorted[0].key, "heavy.example");
    EXPECT_GE(sorted[0].count, 100'000u);
    EXPECT_LE(sorted[0].count - sorted[0].error, 100'000u);
    EXPECT_EQ(sorted[1].key, "second.example");
    for (const auto& e : sorted) EXPECT_LE(e.key.size(), TopList::kMaxKey);
    // Churn through the index kept every key findable: no key appears twice, and the counts
    // add up to what was counted.
    std::set<std::string> keys;
    uint64_t sum = 0;
    for (const auto& e : sorted) keys.insert(e.key), sum += e.count;
    EXPECT_EQ(keys.size(), sorted.size());
    EXPECT_EQ(sum, total);
}

TEST(TopList, MergeSumsCounts) {
    TopList a(8), b(8), merged(8);
    a.Add("x", 3);
    a.Add("y");
    b.Add("x");
    b.Add("z", 2);
    merged.Merge(a);
    merged.Merge(b);
    EXPECT_EQ(counts(merged.Sorted()), (std::vector<std::pair<std::string, uint64_t>>{{"x", 4}, {"z", 2}, {"y", 1}}));
}

TEST(ClientAddress, PortRemoved) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.0.2.1:53022", "192.0.2.1"}, {"[2001:db8::1]:53", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"},   {"host", "host"}, {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(clientAddress(in), want) << in;
}

// The clock of the Insight tests: a minute since the epoch, moved by each test.
std::atomic<int64_t> fakeMinute{29'000'000};
system_clock::time_point fakeNow() { return system_clock::time_point(minutes(fakeMinute.load())); }

TEST(Insight, ThreadsCountIntoShardsThatMergeOnRead) {
    fakeMinute = 29'000'000;
    Insight insight(fakeNow);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&insight, t] {
            std::string client = "192.0.2." + std::to_string(t) + ":5300";
            for (int i = 0; i < 5000; ++i) {
                insight.Answered(i % 2 ? QueryOutcome::Blocked : QueryOutcome::Relayed,
                                 i % 2 ? "ads.example" : "news.example", client);
                if (i % 2 == 0) insight.RelayTime(std::chrono::milliseconds(i % 7 ? 3 : 300));
            }
        });
    for (auto& t : threads) t.join();
    InsightSnapshot s = insight.Read(3);
    EXPECT_EQ(s.minutes.back().queries, 40'000u);
    EXPECT_EQ(s.minutes.back().blocked, 20'000u);
    EXPECT_EQ(s.minutes.back().relays, 20'000u);
    EXPECT_EQ(s.relayTimes.count, 20'000u);
    uint64_t inBuckets = 0;
    for (uint64_t c : s.relayTimes.counts) inBuckets += c;
    EXPECT_EQ(inBuckets, 20'000u);
    EXPECT_EQ(counts(s.topBlocked), (std::vector<std::pair<std::string, uint64_t>>{{"ads.example", 20'000}}));
    EXPECT_EQ(counts(s.topQueried), (std::vector<std::pair<std::string, uint64_t>>{
                                         {"ads.example", 20'000}, {"news.example", 20'000}}));
    ASSERT_EQ(s.topClients.size(), 3u);
    EXPECT_EQ(s.topClients[0].count, 5000u);
    EXPECT_EQ(s.topClients[0].key, "192.0.2.0");
}

TEST(Insight, TopListsCoverTheLast24Hours) {
    fakeMinute = 29'000'000 / 60 * 60;  // the start of an hour
    const int64_t start = fakeMinute;
    Insight insight(fakeNow);
    insight.Answered(QueryOutcome::Blocked, "old.example", "192.0.2.1:1");
    fakeMinute = start + 60;  // next hour: the first hour's lists move to the ring
    insight.Answered(QueryOutcome::Blocked, "new.example", "192.0.2.2:1");
    insight.Answered(QueryOutcome::Blocked, "new.example", "192.0.2.2:1");
    auto s = insight.Read();
    EXPECT_EQ(counts(s.topBlocked), (std::vector<std::pair<std::string, uint64_t>>{{"new.example", 2}, {"old.example", 1}}));

    fakeMinute = start + 24 * 60;  // the first hour has left the window; the second has not
    s = insight.Read();
    EXPECT_EQ(counts(s.topBlocked), (std::vector<std::pair<std::string, uint64_t>>{{"new.example", 2}}));
    EXPECT_EQ(s.minutes.front().queries + s.minutes.back().queries, 0u);

    fakeMinute = start + 25 * 60;
    s = insight.Read();
    EXPECT_TRUE(s.topBlocked.empty());
    EXPECT_TRUE(s.topClients.empty());
}

}  // namespace
}  // namespace sv
