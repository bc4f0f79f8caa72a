// Update runs end to end: a scripted or published update service on loopback, a real cache
// directory, live blocklist store, data file and status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "collections/store.h"
#include "config/config.h"
#include "fake_update_service.h"
#include "state/status.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "tools/publish/publish.h"
#include "update/update_run.h"

namespace sv {
namespace {

using sv::testing::Fault;
using sv::testing::FakeUpdateService;
using sv::testing::LogCapture;
using sv::testing::TempDir;
using sv::testing::exists;
using sv::testing::listDir;
using sv::testing::readAll;
using sv::testing::record;
using sv::testing::writeAll;

const std::string kFirst = "a1b2c3d4e5f6a7b8";
const std::string kSecond = "0f0f0f0f0f0f0f0f";
// Two records in the first chunk and one in the second give the three names the runs below count.
const std::string kFirstBytes = record("ads.example.com") + record("tracker.example.net");
const std::string kSecondBytes = record("pixel.example.org");

// Members are built in declaration order, so root must come before config, cache and
// blocklistPath, and blocklistPath before blocklist.
struct RunTest : ::testing::Test {
    TempDir root;
    FakeUpdateService service;
    Config config{root.path()};
    std::string cache = root.file("cache");
    std::string blocklistPath = root.file("blocklist.dat");
    Store blocklist{blocklistPath};
    Status status;
    LogCapture log;

    void SetUp() override {
        std::filesystem::create_directory(cache);
        pointAt(service.indexURL(), service.baseURL());
        service.setIndex({kFirst, kSecond});
        service.setChunk(kFirst, kFirstBytes);
        service.setChunk(kSecond, kSecondBytes);
        // Status is set up from the blocklist file after the config points at the service. Its log
        // lines are written before any test body runs.
        initializeStatus(status, blocklistPath);
    }
    void pointAt(const std::string& index, const std::string& base) {
        config.set("CachePath", cache);
        config.set("UpdateIndexURL", index);
        config.set("UpdateChunkBaseURL", base);
    }
    // Each run builds a new UpdateContext over the same config, store and status, so state carries
    // over between runs only through those objects and the files.
    void run(bool force) {
        UpdateContext ctx(config, blocklist, status);
        updateBlocklist(ctx, force);
    }
    // A live list that is already there: one name, saved, and its file time in the status.
    void seedLiveList() {
        ASSERT_FALSE(blocklist.Add("old.example.com", domainRegex));
        ASSERT_FALSE(blocklist.Save());
        status.refreshBlocklistUpdated();
    }
    // A line starting with `Get "` or `update:` counts as a logged error.
    bool errorLogged() const {
        for (const auto& l : log.texts()) {
            if (l.rfind("Get \"", 0) == 0 || l.rfind("update:", 0) == 0) return true;
        }
        return false;
    }
};

// Only kFirst is missing, so the unforced run decides an update is needed, fetches one chunk and
// reuses the cached one.
TEST_F(RunTest, UnforcedRunWithOneChunkMissingLogsEveryStepInOrder) {
    writeAll(cache + "/" + kSecond, kSecondBytes);
    LogCapture runLog;  // from here: the set-up's status lines are not part of the run
    run(false);

    // The two lines with variable text are matched by their start.
    const std::vector<std::string> expected = {
        "Updating blocklist",
        "Blocklist update is needed",
        "Check for updates",
        "retrieving hash:  a1b2c3d4e5",
        "hash already exists:  0f0f0f0f0f",
        "Assembling updated blocklist",
        "Copying updated blocklist into live blocklist",
        "Saving blocklist",
        "Setting blocklist status",
        "Check Blocklist Update: ",
        "status = ",
        "Cleaning up invalid blocklist chunks from cache",
        "Blocklist Update Complete",
    };
    std::vector<std::string> seen;
    for (const auto& line : runLog.texts()) {
        for (const auto& e : expected) {
            // Expected entries ending in a space are matched as prefixes of the line; the others
            // must match exactly. Because seen must equal expected, each expected line appears
            // exactly once and in this order.
            bool prefix = e.back() == ' ';
            if (prefix ? line.rfind(e, 0) == 0 : line == e) {
                seen.push_back(e);
                break;
            }
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(log.contains("Forced Blocklist Update"));

    EXPECT_EQ(blocklist.Count(), 3);
    EXPECT_TRUE(blocklist.Contains("pixel.example.org"));
    Store reloaded(blocklistPath);
    ASSERT_FALSE(reloaded.Load());
    EXPECT_EQ(reloaded.Count(), 3);
    // BlocklistUpdated must equal the saved file's own modification time, converted from the file
    // clock to the system clock.
    EXPECT_EQ(status.BlocklistUpdated(),
              std::chrono::file_clock::to_sys(std::filesystem::last_write_time(blocklistPath)));
    // The assembled file is gone; exactly the indexed chunks stay.
    EXPECT_EQ(listDir(cache), (std::vector<std::string>{kSecond, kFirst}));
    ASSERT_TRUE(status.LastUpdateRun());
    EXPECT_TRUE(status.LastUpdateRun()->succeeded);
    EXPECT_EQ(service.chunkRequests(), 1u);
}

// Every indexed chunk is cached and the run is not forced, so it stops at "up to date". It writes
// no blocklist file and, since cleanup never runs, even the unindexed chunk-named file stays.
TEST_F(RunTest, NothingMissingAndNoForceChangesNothing) {
    writeAll(cache + "/" + kFirst, kFirstBytes);
    writeAll(cache + "/" + kSecond, kSecondBytes);
    writeAll(cache + "/0123456789abcdef", "stale");
    run(false);
    EXPECT_EQ(log.only({"Updating blocklist", "Blocklist is up to date", "Check for updates"}),
              (std::vector<std::string>{"Updating blocklist", "Blocklist is up to date"}));
    EXPECT_EQ(blocklist.Count(), 0);
    EXPECT_FALSE(exists(blocklistPath));
    EXPECT_TRUE(exists(cache + "/0123456789abcdef"));
    EXPECT_EQ(service.chunkRequests(), 0u);
}

// A forced run with every chunk cached rebuilds the list without any request. It logs "Forced
// Blocklist Update" and not "Blocklist update is needed".
TEST_F(RunTest, ForcedRunRebuildsFromCachedChunks) {
    writeAll(cache + "/" + kFirst, kFirstBytes);
    writeAll(cache + "/" + kSecond, kSecondBytes);
    run(true);
    EXPECT_EQ(log.only({"Forced Blocklist Update", "Blocklist update is needed", "hash already exists:  a1b2c3d4e5",
                        "hash already exists:  0f0f0f0f0f", "Blocklist Update Complete"}),
              (std::vector<std::string>{"Forced Blocklist Update", "hash already exists:  a1b2c3d4e5",
                                        "hash already exists:  0f0f0f0f0f", "Blocklist Update Complete"}));
    EXPECT_EQ(service.chunkRequests(), 0u);
    EXPECT_EQ(blocklist.Count(), 3);
    EXPECT_TRUE(exists(blocklistPath));
    EXPECT_EQ(listDir(cache), (std::vector<std::string>{kSecond, kFirst}));
}

// Cleanup removes the unindexed chunk-named file with a "removing chunk:" line and the leftover
// ".part-" file. It keeps "notes.txt", which is not a chunk name, and both indexed chunks.
TEST_F(RunTest, CleanUpKeepsShortNamesAndIndexedChunksOnly) {
    writeAll(cache + "/notes.txt", "keep me");
    writeAll(cache + "/0123456789abcdef", "old chunk");
    writeAll(cache + "/" + kFirst + ".part-Ab12Cd", "left by a crash");
    run(false);
    EXPECT_TRUE(log.contains("removing chunk:0123456789abcdef"));
    EXPECT_EQ(listDir(cache), (std::vector<std::string>{kSecond, kFirst, "notes.txt"}));
    EXPECT_EQ(readAll(cache + "/notes.txt"), "keep me");
}

// Each case has a fresh service, and one fault is arranged. The first four fail while fetching;
// the last downloads fine and fails only when the assembled file is loaded.
TEST_F(RunTest, FailedFetchOrLoadLeavesLiveListFileAndStatusAsTheyWere) {
    seedLiveList();
    const std::string fileBefore = readAll(blocklistPath);
    const auto timeBefore = status.BlocklistUpdated();
    struct Case {
        const char* what;
        std::function<void(FakeUpdateService&)> arrange;
    };
    const Case cases[] = {
        {"chunk replies 500", [](FakeUpdateService& s) { s.setChunk(kSecond, kSecondBytes, Fault::Status500); }},
        {"chunk body cut short", [](FakeUpdateService& s) { s.setChunk(kSecond, kSecondBytes, Fault::CutShort); }},
        {"index entry ../x", [](FakeUpdateService& s) { s.setIndex({kFirst, "../x"}); }},
        {"index is an error page", [](FakeUpdateService& s) { s.setIndexReply(503, "busy"); }},
        {"update file with a negative length",
         [](FakeUpdateService& s) { s.setChunk(kSecond, std::string("\xff\xff\xff\xff", 4)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUpdateService fresh;
        fresh.setIndex({kFirst, kSecond});
        fresh.setChunk(kFirst, kFirstBytes);
        fresh.setChunk(kSecond, kSecondBytes);
        c.arrange(fresh);
        pointAt(fresh.indexURL(), fresh.baseURL());
        // Emptying the cache makes every case fetch again, so a chunk left by an earlier case
        // cannot hide this case's fault.
        for (const auto& name : listDir(cache)) std::filesystem::remove(cache + "/" + name);
        LogCapture lines;
        run(false);

        EXPECT_FALSE(lines.contains("Copying updated blocklist into live blocklist"));
        EXPECT_FALSE(lines.contains("Blocklist Update Complete"));
        EXPECT_TRUE(blocklist.Contains("old.example.com"));
        EXPECT_EQ(blocklist.Count(), 1);
        EXPECT_EQ(readAll(blocklistPath), fileBefore);
        EXPECT_EQ(status.BlocklistUpdated(), timeBefore);
        ASSERT_TRUE(status.LastUpdateRun());
        EXPECT_FALSE(status.LastUpdateRun()->succeeded);
        // After a failed load, the assembled "blocklist" file may stay in the cache, which is why
        // that name is allowed next to the two chunks.
        for (const auto& name : listDir(cache)) {
            // Only whole chunks (and, after a failed load, the assembled file) remain.
            EXPECT_TRUE(name == kFirst || name == kSecond || name == "blocklist") << name;
        }
        EXPECT_FALSE(exists(cache + "/../x"));
    }
}

// Even forced, a refused index request ends the run before "Check for updates". An error is
// logged, the store stays empty and no blocklist file is written.
TEST_F(RunTest, UnreachableServiceAtStartUpLeavesTheListEmpty) {
    const std::string base = "http://127.0.0.1:" + std::to_string(sv::testing::freePort()) + "/";
    pointAt(base + "index", base);
    run(true);
    EXPECT_TRUE(errorLogged());
    EXPECT_EQ(blocklist.Count(), 0);
    EXPECT_FALSE(exists(blocklistPath));
    EXPECT_TRUE(log.contains("Updating blocklist"));
    EXPECT_FALSE(log.contains("Check for updates"));
}

// An empty index means nothing is missing, so an unforced run leaves the seeded name in place. A
// forced run assembles an empty file and saves an empty list that reloads as zero names.
TEST_F(RunTest, EmptyIndexEmptiesTheListOnlyWhenForced) {
    seedLiveList();
    service.setIndex({});
    run(false);
    EXPECT_TRUE(log.contains("Blocklist is up to date"));
    EXPECT_EQ(blocklist.Count(), 1);
    run(true);
    EXPECT_TRUE(log.contains("Blocklist Update Complete"));
    EXPECT_EQ(blocklist.Count(), 0);
    Store reloaded(blocklistPath);
    ASSERT_FALSE(reloaded.Load());
    EXPECT_EQ(reloaded.Count(), 0);
}

TEST_F(RunTest, RunsNeverOverlap) {
    // The 300 ms index delay keeps the first run busy long enough for the second start to find it
    // in progress.
    service.setIndexDelay(std::chrono::milliseconds(300));
    {
        UpdateContext ctx(config, blocklist, status);
        ctx.startBackgroundUpdate();
        // Wait until the first run is in its index request, then start more.
        while (service.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ctx.startBackgroundUpdate();
        // forcedUpdate returns a callable. Calling it waits for the first run and then makes a
        // full run of its own, giving two complete runs; the refused background start adds none.
        ctx.forcedUpdate()();  // waits for the first run, then runs
    }  // joins the background runs
    EXPECT_EQ(service.maxConcurrentIndexRequests(), 1);
    EXPECT_TRUE(log.contains("Blocklist update already in progress"));
    EXPECT_EQ(log.only({"Updating blocklist", "Blocklist Update Complete"}),
              (std::vector<std::string>{"Updating blocklist", "Blocklist Update Complete", "Updating blocklist",
                                        "Blocklist Update Complete"}));
    EXPECT_EQ(blocklist.Count(), 3);
}

TEST_F(RunTest, PublishedServiceUpdatesOnlyWhatChanged) {
    // A real publisher's output served as static files.
    const std::string out = root.file("service");
    // Builds newline-separated host names with numbers in [from, to). For example, names(200,
    // 20200) drops host0 to host199 and adds host20000 to host20199.
    auto names = [](int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) text += "host" + std::to_string(i) + ".example.com\n";
        return text;
    };
    publish::ChunkParams params{2048, 8192, 32768};
    ASSERT_FALSE(publish::publish(names(0, 20000), out, params).error);
    FakeUpdateService files;
    files.serveDirectory(out);
    pointAt(files.baseURL() + "index", files.baseURL());

    run(true);
    EXPECT_EQ(blocklist.Count(), 20000);
    const size_t firstDownload = files.chunkRequests();
    const auto firstChunks = listDir(cache);

    // 1% new names at the end, 1% removed from the front.
    auto second = publish::publish(names(200, 20200), out, params);
    ASSERT_FALSE(second.error);
    run(false);
    EXPECT_EQ(blocklist.Count(), 20000);
    EXPECT_FALSE(blocklist.Contains("host0.example.com"));
    EXPECT_TRUE(blocklist.Contains("host20199.example.com"));
    // Only chunk requests made by the second run count. They must equal the publisher's count of
    // new chunks and be at most one tenth of all chunks.
    const size_t secondDownload = files.chunkRequests() - firstDownload;
    EXPECT_EQ(secondDownload, second.value.newChunks);
    EXPECT_LE(secondDownload * 10, second.value.chunks) << secondDownload << " of " << second.value.chunks;
    // Chunks the new index no longer names were removed, each with its log line.
    const auto now = listDir(cache);
    // After cleanup, the cache holds exactly as many files as the new index has chunks.
    EXPECT_EQ(now.size(), second.value.chunks);
    for (const auto& name : firstChunks) {
        if (std::find(now.begin(), now.end(), name) == now.end()) {
            EXPECT_TRUE(log.contains("removing chunk:" + name)) << name;
        }
    }
}

}  // namespace
}  // namespace sv
