// Bad conditions: a damaged file at start is kept aside and a fresh one started; a full disk or
// a lock held by another program pauses the log (one line), drops and counts the rows meanwhile,
// and the log resumes on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "querylog/query_log.h"
#include "querylog/sqlite_db.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "querylog/query_log_testing.h"

namespace sv {
namespace {

using testing::allRows;
using testing::LogCapture;
using testing::TempDir;
using testing::waitUntil;

// Opens the file read-write and runs the integrity check. It returns the first result text, "ok"
// when nothing is wrong, or the error message if opening, preparing or stepping fails.
std::string integrity(const std::string& path) {
    Database db;
    if (DbError e = Database::open(path, Database::Mode::ReadWrite, db)) return e.message;
    Statement s;
    DbError e = db.prepare("PRAGMA integrity_check", s);
    return !e && s.step(e) ? std::string(s.text(0)) : e.message;
}

// A query log with a few rows, closed.
void makeLog(const std::string& dir, int rows) {
    // waitWritten confirms that every row reached the file, and the log is destroyed on return, so
    // the caller gets a closed file with that many rows.
    QueryLog log(testing::quickOptions(dir));
    for (int i = 0; i < rows; ++i)
        log.record(testing::rowAt(testing::nowMicros(), "old" + std::to_string(i) + ".example"));
    ASSERT_TRUE(testing::waitWritten(log, uint64_t(rows)));
}

// Keeps the directory entries whose names contain ".damaged-", the mark given to copies of damaged
// files.
std::vector<std::string> damagedCopies(const TempDir& dir) {
    std::vector<std::string> found;
    for (const std::string& name : testing::listDir(dir.path()))
        if (name.find(".damaged-") != std::string::npos) found.push_back(name);
    return found;
}

TEST(QueryLogBadConditions, ADamagedFileIsKeptAsideAndAFreshOneStarted) {
    struct Case {
        const char* what;
        std::function<void(const std::string& dir, const std::string& path)> damage;
    };
    // Each case damages the file at the log's path before any log opens it.
    const Case cases[] = {
        {"not a database at all",
         [](const std::string&, const std::string& path) { testing::writeAll(path, std::string(8192, 'x')); }},
        {"another program's database",
         [](const std::string&, const std::string& path) {
             // A valid database that has none of the log's tables.
             Database db;
             ASSERT_FALSE(Database::open(path, Database::Mode::ReadWriteCreate, db));
             ASSERT_FALSE(db.exec("CREATE TABLE notes(text); INSERT INTO notes VALUES('mine')"));
         }},
        {"cut short",
         [](const std::string& dir, const std::string& path) {
             // 3000 real rows are written, then only the first half of the bytes is kept.
             makeLog(dir, 3000);
             std::string bytes = testing::readAll(path);
             testing::writeAll(path, bytes.substr(0, bytes.size() / 2));
         }},
        {"pages overwritten",
         [](const std::string& dir, const std::string& path) {
             makeLog(dir, 3000);
             std::string bytes = testing::readAll(path);
             // Bytes 12288 to 49151, pages 3 to 11 of 4096 bytes, are overwritten with a pattern.
             // char(i * 7) wraps each value into one byte.
             for (size_t i = 3 * 4096; i < bytes.size() && i < 12 * 4096; ++i) bytes[i] = char(i * 7);
             testing::writeAll(path, bytes);
         }},
        {"pages overwritten, with its journal",
         [](const std::string&, const std::string& path) {
             // As a crash leaves it: the file and the journal of a log still open.
             TempDir other;
             // The live log writes in another directory and stays open while its bytes are copied.
             QueryLog live(testing::quickOptions(other.path()));
             for (int i = 0; i < 3000; ++i) live.record(testing::rowAt(testing::nowMicros(), testing::numbered("n", i)));
             ASSERT_TRUE(testing::waitWritten(live, 3000));
             {
                 Database db;
                 // A separate connection checkpoints the journal into the main file with TRUNCATE,
                 // so the 3000 rows sit in the file and the journal starts empty.
                 ASSERT_FALSE(Database::open(live.options().path, Database::Mode::ReadWrite, db));
                 db.setBusyTimeout(5000);
                 ASSERT_FALSE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
             }
             // Rows written after the checkpoint go to the journal until the next checkpoint.
             for (int i = 0; i < 100; ++i) live.record(testing::rowAt(testing::nowMicros(), "later.example"));
             ASSERT_TRUE(testing::waitWritten(live, 3100));
             std::string bytes = testing::readAll(live.options().path);
             for (size_t i = 3 * 4096; i < bytes.size() && i < 12 * 4096; ++i) bytes[i] = char(i * 7);
             // The damaged main file and the live journal are copied to the test's path as a pair.
             testing::writeAll(path, bytes);
             testing::writeAll(path + "-wal", testing::readAll(live.options().path + "-wal"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const QueryLogOptions o = testing::quickOptions(dir.path());
        c.damage(dir.path(), o.path);
        // Both texts are read before the log opens, so the kept copies can be compared byte for
        // byte. An empty journal text is taken to mean there was none.
        const std::string original = testing::readAll(o.path);
        const std::string journal = testing::readAll(o.path + "-wal");
        LogCapture logs;
        QueryLog log(o);
        // Opening must reach Writing in every case, so damage never leaves the log stopped.
        ASSERT_TRUE(waitUntil([&] { return log.state().kind == QueryLogState::Kind::Writing; }));
        // The file, and its journal when it has one.
        const std::vector<std::string> kept = damagedCopies(dir);
        ASSERT_FALSE(kept.empty());
        // At most two copies are kept: the file, and its journal under the same name plus "-wal".
        ASSERT_LE(kept.size(), 2u);
        const std::string keptPath = dir / kept[0];
        if (kept.size() == 2) {
            EXPECT_EQ(kept[1], kept[0] + "-wal");
        }
        EXPECT_TRUE(testing::readAll(keptPath) == original) << "the kept file is not the damaged one as it was";
        if (!journal.empty()) {
            EXPECT_TRUE(testing::readAll(keptPath + "-wal") == journal) << "the journal is not kept with its file";
        }
        const QueryLogState state = log.state();
        EXPECT_NE(state.damaged.find(keptPath), std::string::npos) << state.damaged;
        // Exactly one error line is logged, with the same text as state.damaged.
        const std::vector<std::string> errors = logs.at(Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], state.damaged);
        // The fresh file takes rows at once.
        log.record(testing::rowAt(testing::nowMicros(), "fresh.example"));
        // The fresh file takes one row and holds only that row. After stop it passes the integrity
        // check.
        ASSERT_TRUE(testing::waitWritten(log, 1));
        EXPECT_EQ(allRows(log.reader()).size(), 1u);
        log.stop();
        EXPECT_EQ(integrity(o.path), "ok");
    }
}

// Sends lines to a `sqlite3` shell working on the file: another program holding it.
class Shell {
public:
    // popen in write mode lets the test feed lines to the shell's standard input. The shell's
    // output goes to /dev/null.
    explicit Shell(const std::string& path) : pipe_(::popen(("sqlite3 " + path + " >/dev/null").c_str(), "w")) {}
    ~Shell() { close(); }
    // Each line is flushed at once, so the shell acts on it before the test goes on.
    void send(const std::string& line) {
        std::fputs((line + "\n").c_str(), pipe_);
        std::fflush(pipe_);
    }
    // pclose waits for the shell to exit, which ends any transaction it held. pipe_ is then set to
    // null, so the destructor's call does nothing more.
    void close() {
        if (pipe_) ::pclose(pipe_);
        pipe_ = nullptr;
    }

private:
    FILE* pipe_;
};

TEST(QueryLogBadConditions, AnotherProgramHoldingTheFilePausesTheLogUntilItLetsGo) {
    if (testing::runCommand("command -v sqlite3").empty()) GTEST_SKIP() << "no sqlite3 shell";
    TempDir dir;
    LogCapture logs;
    QueryLog log(testing::quickOptions(dir.path()));
    log.record(testing::rowAt(testing::nowMicros(), "first.example"));
    ASSERT_TRUE(testing::waitWritten(log, 1));

    Shell shell(log.options().path);
    // The shell waits up to 5 s for a lock instead of failing at once.
    shell.send(".timeout 5000");
    // A reader in the middle of a read does not stop the writer.
    shell.send("BEGIN; SELECT count(*) FROM queries;");
    for (int i = 0; i < 50; ++i) log.record(testing::rowAt(testing::nowMicros(), "while-reading.example"));
    ASSERT_TRUE(testing::waitWritten(log, 51));
    EXPECT_EQ(log.state().kind, QueryLogState::Kind::Writing);

    // A writer's lock does.
    shell.send("COMMIT; BEGIN IMMEDIATE; SELECT 1;");
    ASSERT_TRUE(waitUntil([&] {
        log.record(testing::rowAt(testing::nowMicros(), "while-locked.example"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return log.state().kind == QueryLogState::Kind::Paused;
    }));
    // While paused, record still returns true: rows are taken and dropped, and counted in
    // rowsDropped. The pause itself is counted once, however many rows meet it.
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(log.record(testing::rowAt(testing::nowMicros(), "while-paused.example")));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const QueryLogState paused = log.state();
    EXPECT_EQ(paused.pauseReason, "database locked by another program");
    EXPECT_EQ(paused.pauses, 1u);
    EXPECT_GT(paused.rowsDropped, 0u);

    // ROLLBACK ends the transaction, and closing the shell ends the program. Rows recorded in the
    // wait make the writer try again.
    shell.send("ROLLBACK;");
    shell.close();
    ASSERT_TRUE(waitUntil([&] {
        log.record(testing::rowAt(testing::nowMicros(), "after.example"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return log.state().kind == QueryLogState::Kind::Writing;
    }));
    QueryLogFilter after;
    after.name = "after.example";
    ASSERT_TRUE(waitUntil([&] { return !allRows(log.reader(), after).empty(); }));
    // One warning for the pause and one info line for the resume, no more.
    EXPECT_EQ(logs.starting(Level::Warn, "Query log paused: database locked by another program").size(), 1u);
    EXPECT_EQ(logs.starting(Level::Info, "Query log resumed").size(), 1u);
}

TEST(QueryLogBadConditions, AFullDiskPausesTheLogUntilThereIsRoomAgain) {
    TempDir dir;
    LogCapture logs;
    QueryLogOptions o = testing::quickOptions(dir.path());
    o.maxPageCount = 64;  // a quarter megabyte: full after some hundred rows with long names
    QueryLog log(o);
    // Each row carries a new name of 200 characters plus a counter.
    const std::string padding(200, 'f');
    int n = 0;
    ASSERT_TRUE(waitUntil([&] {
        log.record(testing::rowAt(testing::nowMicros(), padding + std::to_string(n++)));
        return log.state().kind == QueryLogState::Kind::Paused;
    }));
    // 100 more rows arrive during the pause and are all dropped, so rowsDropped exceeds 100.
    for (int i = 0; i < 100; ++i) {
        log.record(testing::rowAt(testing::nowMicros(), padding + std::to_string(n++)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The state is waited for again, since a small batch may have fit and briefly shown Writing.
    ASSERT_TRUE(waitUntil([&] { return log.state().kind == QueryLogState::Kind::Paused; }));
    const QueryLogState full = log.state();
    EXPECT_EQ(full.pauseReason, "disk full");
    // A batch small enough may still fit now and then; that is not a new pause to report.
    EXPECT_GE(full.pauses, 1u);
    EXPECT_GT(full.rowsDropped, 100u);
    EXPECT_EQ(logs.starting(Level::Warn, "Query log paused: disk full").size(), 1u);
    // The file that filled up must still pass the integrity check.
    EXPECT_EQ(integrity(o.path), "ok");

    // Room again (rows removed by another program): the next try writes.
    {
        Database db;
        ASSERT_FALSE(Database::open(o.path, Database::Mode::ReadWrite, db));
        db.setBusyTimeout(5000);
        // Deleting every row from both tables frees pages inside the file, so new rows fit without
        // the file growing past its page limit.
        ASSERT_FALSE(db.exec("DELETE FROM queries; DELETE FROM names"));
    }
    // Rows keep coming, so the writer tries again and finds room.
    ASSERT_TRUE(waitUntil([&] {
        log.record(testing::rowAt(testing::nowMicros(), "room.example"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return log.state().kind == QueryLogState::Kind::Writing;
    }));
    QueryLogFilter room;
    room.name = "room.example";
    // The row written after resuming must be readable back through the reader.
    ASSERT_TRUE(waitUntil([&] { return !allRows(log.reader(), room).empty(); }));
    EXPECT_EQ(logs.starting(Level::Info, "Query log resumed").size(), 1u);
}

}  // namespace
}  // namespace sv
