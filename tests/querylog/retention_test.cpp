// Retention: rows older than the age limit go, the oldest rows go when the file is over its size
// limit, and dictionary entries no row uses any more go with them.
#include <gtest/gtest.h>

#include <atomic>

#include "querylog/query_log.h"
#include "querylog/sqlite_db.h"
#include "support/temp_dir.h"
#include "querylog/query_log_testing.h"

namespace sv {
namespace {

using testing::allRows;
using testing::TempDir;
using testing::waitUntil;

constexpr int64_t kDay = 86'400'000'000;
std::atomic<int64_t> fakeNow{0};
int64_t fakeClock() { return fakeNow.load(); }

int64_t count(const std::string& path, const char* sql) {
    Database db;
    if (Database::open(path, Database::Mode::ReadWrite, db)) return -1;
    return db.integer(sql, -1);
}

TEST(QueryLogRetention, RowsOlderThanTheAgeLimitAndTheirNamesGo) {
    TempDir dir;
    QueryLogOptions o = testing::quickOptions(dir.path());
    o.retentionDays = 30;
    const int64_t t0 = testing::nowMicros() - 40 * kDay;
    fakeNow = t0;
    o.now = fakeClock;
    QueryLog log(o);
    for (int d = 0; d <= 10; ++d) log.record(testing::rowAt(t0 + d * kDay, "day" + std::to_string(d) + ".example"));
    ASSERT_TRUE(testing::waitWritten(log, 11));
    EXPECT_EQ(allRows(log.reader()).size(), 11u);

    // 35 days on, the limit is day 5: the row of day 5 stays, the ones before go.
    fakeNow = t0 + 35 * kDay;
    ASSERT_TRUE(waitUntil([&] { return allRows(log.reader()).size() == 6; }));
    const std::vector<QueryLogEntry> rows = allRows(log.reader());
    EXPECT_EQ(rows.back().name, "day5.example");
    EXPECT_EQ(rows.front().name, "day10.example");
    ASSERT_TRUE(waitUntil([&] { return count(o.path, "SELECT count(*) FROM names") == 6; }))
        << count(o.path, "SELECT count(*) FROM names");
    EXPECT_EQ(count(o.path, "SELECT count(*) FROM names WHERE name = 'day4.example'"), 0);
}

TEST(QueryLogRetention, TheOldestRowsGoWhenTheFileIsOverItsSizeLimit) {
    TempDir dir;
    QueryLogOptions o = testing::quickOptions(dir.path());
    o.maxBytes = 1 << 20;
    o.ringCapacity = 1 << 14;
    QueryLog log(o);
    // A row a second for the last eleven hours, each with a name of its own.
    constexpr int64_t kHour = 3'600'000'000;
    const int64_t t0 = testing::nowMicros() - 11 * kHour - 1'000'000;
    constexpr int kRows = 40000;
    for (int i = 0; i < kRows; ++i) {
        log.record(testing::rowAt(t0 + i * int64_t{1'000'000}, testing::numbered("n", i, ".example")));
        if (i % 10000 == 9999) {
            ASSERT_TRUE(testing::waitWritten(log, uint64_t(i + 1)));
        }
    }
    ASSERT_TRUE(testing::waitWritten(log, kRows));
    const auto fileBytes = [&] {
        return count(o.path, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
    };
    ASSERT_TRUE(waitUntil([&] { return fileBytes() <= o.maxBytes; }, std::chrono::seconds(60))) << fileBytes();
    const std::vector<QueryLogEntry> rows = allRows(log.reader());
    ASSERT_GT(rows.size(), 2000u);
    ASSERT_LT(rows.size(), size_t{kRows});
    // What is left is the newest rows, with none missing in between.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].name, testing::numbered("n", kRows - 1 - int(i), ".example"));
    EXPECT_EQ(log.state().kind, QueryLogState::Kind::Writing);
}

TEST(QueryLogRetention, TheLastHourStaysWhenItAloneIsOverTheSizeLimit) {
    // A burst of names never seen before (as in a random-subdomain flood): taking these rows
    // could not free their names yet, so they stay, and the limit is kept again later.
    TempDir dir;
    QueryLogOptions o = testing::quickOptions(dir.path());
    o.maxBytes = 1 << 20;
    o.ringCapacity = 1 << 14;
    QueryLog log(o);
    constexpr int kRows = 30000;
    const int64_t t0 = testing::nowMicros() - 1'000'000;
    for (int i = 0; i < kRows; ++i) {
        log.record(testing::rowAt(t0 + i, "flood" + std::to_string(i) + ".example"));
        if (i % 10000 == 9999) {
            ASSERT_TRUE(testing::waitWritten(log, uint64_t(i + 1)));
        }
    }
    ASSERT_TRUE(testing::waitWritten(log, kRows));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a retention check or more
    EXPECT_EQ(allRows(log.reader()).size(), size_t{kRows});
}

}  // namespace
}  // namespace sv
