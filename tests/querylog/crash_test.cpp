// Killed in the middle of heavy logging: the file is whole at the next start, at most the last
// batch interval is lost, and nothing else in the directory is touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "querylog/query_log.h"
#include "querylog/sqlite_db.h"
#include "support/temp_dir.h"
#include "querylog/query_log_testing.h"

namespace sv {
namespace {

using testing::TempDir;

TEST(QueryLogCrash, KilledWhileLoggingLosesAtMostTheLastBatch) {
    constexpr int kBatchMs = 200;
    TempDir dir;
    const std::string settings = dir.write("settings.dat", "settings that must stay as they are");

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        const std::string program = std::string(SV_BIN_DIR) + "/querylog_crash_child";
        const std::string batch = std::to_string(kBatchMs);
        ::execl(program.c_str(), program.c_str(), dir.path().c_str(), batch.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    // The child's log lines come first (its log is the console), then "ready".
    char line[512] = "";
    bool ready = false;
    while (!ready && std::fgets(line, sizeof line, lines) != nullptr) ready = std::string(line) == "ready\n";
    if (ready) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int64_t killedAt = testing::nowMicros();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::fclose(lines);
    ASSERT_TRUE(ready) << "the child did not start logging";
    ASSERT_TRUE(WIFSIGNALED(status));

    // Nothing else was touched.
    EXPECT_EQ(testing::readAll(settings), "settings that must stay as they are");
    for (const std::string& name : testing::listDir(dir.path()))
        EXPECT_TRUE(name == "settings.dat" || name.starts_with("querylog.db")) << name;

    // The next start finds a whole file and keeps it.
    QueryLog log(testing::quickOptions(dir.path()));
    ASSERT_TRUE(testing::waitUntil([&] { return log.state().kind == QueryLogState::Kind::Writing; }));
    EXPECT_TRUE(log.state().damaged.empty()) << log.state().damaged;
    {
        Database db;
        ASSERT_FALSE(Database::open(log.options().path, Database::Mode::ReadWrite, db));
        Statement check;
        DbError e = db.prepare("PRAGMA integrity_check", check);
        ASSERT_TRUE(!e && check.step(e));
        EXPECT_EQ(check.text(0), "ok");
    }
    // Every row up to the newest one kept is there, and the newest one is from the last batch.
    std::set<int64_t> numbers;
    int64_t newest = 0;
    int64_t before = 0;
    for (;;) {
        Result<QueryLogPage> page = log.reader().search({}, before, 5000);
        ASSERT_FALSE(page.error) << page.error.message();
        for (const QueryLogEntry& e : page.value.rows) {
            numbers.insert(std::stoll(e.name.substr(1)));
            newest = std::max(newest, e.time);
        }
        if (!page.value.next) break;
        before = page.value.next;
    }
    ASSERT_GT(numbers.size(), 1000u);
    EXPECT_EQ(*numbers.begin(), 0);
    EXPECT_EQ(*numbers.rbegin(), int64_t(numbers.size()) - 1) << "rows missing before the newest one kept";
    // The batch interval, and a second for a busy machine to get the last commit out.
    EXPECT_GE(newest, killedAt - (kBatchMs + 1000) * 1000) << "lost " << (killedAt - newest) / 1000 << " ms";
}

}  // namespace
}  // namespace sv
