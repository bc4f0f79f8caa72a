// Blocklist sources end to end: published lists on a loopback server in the three formats,
// conditional GET, failing and oversized sources, the update service beside them, and the
// sources file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "collections/store.h"
#include "config/config.h"
#include "core/file.h"
#include "fake_list_server.h"
#include "fake_update_service.h"
#include "state/blocklist_sources.h"
#include "state/status.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "update/list_change.h"
#include "update/update_run.h"

namespace sv {
namespace {

using sv::testing::FakeListServer;
using sv::testing::FakeUpdateService;
using sv::testing::LogCapture;
using sv::testing::TempDir;
using sv::testing::exists;
using sv::testing::readAll;
using sv::testing::record;

// Each fixture carries the lines that trip a reader up.
const std::string kHosts =
    "# Title: hosts with the usual machine lines\n"
    "127.0.0.1 localhost\n"
    "::1 localhost ip6-localhost\n"
    "255.255.255.255 broadcasthost\n"
    "0.0.0.0 0.0.0.0\n"
    "0.0.0.0 Ads.Example.COM tracker.example.net   # two on one line\r\n"
    ":: v6.example.org\n"
    "127.0.0.1 pixel.example.com.\n"
    "0.0.0.0 bad-.example.com";  // no final line feed
const std::string kPlain =
    "! comment\n# comment\n\n"
    "shared.example.com\n"
    "UPPER.example.org\n"
    "ads.example.com\n"  // also in the hosts file
    "not a name\n"
    "x.y..z\n";
const std::string kAdblock =
    "[Adblock Plus 2.0]\n"
    "! Title: rules\n"
    "||block.example.com^\n"
    "||imp.example.net^$important\n"
    "||third.example.org^$third-party\n"
    "@@||allowed.example.com^\n"
    "example.com##.banner\n"
    "||path.example.com/ads.js\n"
    "||*.wild.example.com^\n"
    "/banner/*\n"
    "||ads.example.com^\n";

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

struct SourcesTest : ::testing::Test {
    TempDir root;
    FakeListServer lists;
    Config config{root.path()};
    std::string cache = root.file("cache");
    std::string blocklistPath = root.file("blocklist.dat");
    Store blocklist{blocklistPath};
    Status status;
    BlocklistSources sources;
    update::ClientLimits limits;
    LogCapture log;

    void SetUp() override {
        std::filesystem::create_directory(cache);
        config.set("CachePath", cache);
        config.set("UpdateIndexURL", "");
        initializeStatus(status, blocklistPath);
    }
    void use(const std::vector<std::string>& paths) {
        std::string configured;
        for (const auto& p : paths) configured += lists.url(p) + ", ";
        sources.initialize(root.file("blocklist.sources"), configured);
    }
    void run(bool force) {
        UpdateContext ctx(config, blocklist, status, limits);
        ctx.sources = &sources;
        updateBlocklist(ctx, force);
    }
    BlocklistSource source(const std::string& path) const {
        for (const auto& s : sources.List()) {
            if (s.url == lists.url(path)) return s;
        }
        return {};
    }
    std::vector<std::string> members() const { return sorted(blocklist.ItemsArray()); }
    bool logged(const std::string& start) const {
        auto lines = log.texts();
        return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.rfind(start, 0) == 0; });
    }
};

TEST_F(SourcesTest, EachFormatIsReadAndWhatIsDroppedIsCounted) {
    lists.setList("/hosts", kHosts);
    lists.setList("/plain.txt", kPlain);
    lists.setList("/adblock.txt", kAdblock);
    use({"/hosts", "/plain.txt", "/adblock.txt"});
    run(true);

    EXPECT_EQ(members(), sorted({"ads.example.com", "tracker.example.net", "v6.example.org", "pixel.example.com",
                                 "shared.example.com", "upper.example.org", "block.example.com", "imp.example.net"}));
    struct Want {
        const char* path;
        int64_t names, skipped;
    };
    for (const Want& w : {Want{"/hosts", 4, 6}, Want{"/plain.txt", 3, 2}, Want{"/adblock.txt", 3, 6}}) {
        SCOPED_TRACE(w.path);
        BlocklistSource s = source(w.path);
        EXPECT_EQ(s.names, w.names);
        EXPECT_EQ(s.skipped, w.skipped);
        EXPECT_GT(s.lastSuccess, 0);
        EXPECT_EQ(s.lastError, "");
    }
    EXPECT_TRUE(log.contains("Blocklist source " + lists.url("/hosts") + ": fetched; 4 names kept, 6 skipped"));
    EXPECT_TRUE(log.contains("Blocklist Update Complete"));
    // Saved in the blocklist's own file, and what the run learnt survives a restart.
    Store reloaded(blocklistPath);
    ASSERT_FALSE(reloaded.Load());
    EXPECT_EQ(reloaded.Count(), 8);
    BlocklistSources again;
    again.initialize(root.file("blocklist.sources"), "");
    ASSERT_EQ(again.List().size(), 3u);
    EXPECT_EQ(again.List()[0].names, 4);
    EXPECT_EQ(again.List()[0].etag, source("/hosts").etag);
}

TEST_F(SourcesTest, UnchangedSourcesAnswerNotModifiedAndAChangedOneIsFetchedAgain) {
    lists.setList("/a", "a.example.com\n");
    lists.setList("/b", "b.example.com\n");
    use({"/a", "/b"});
    run(false);  // nothing cached yet: both are fetched and the list is built
    ASSERT_EQ(members(), sorted({"a.example.com", "b.example.com"}));

    std::filesystem::remove(blocklistPath);
    run(false);
    auto hits = lists.hits();
    ASSERT_EQ(hits.size(), 4u);
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_FALSE(hits[i].ifNoneMatch.empty());
        EXPECT_EQ(hits[i].status, 304);
    }
    EXPECT_TRUE(log.contains("Blocklist source " + lists.url("/a") + ": not modified; 1 names kept, 0 skipped"));
    EXPECT_TRUE(log.contains("Blocklist is up to date"));
    EXPECT_FALSE(exists(blocklistPath));  // nothing was rebuilt or saved

    lists.setList("/b", "b2.example.com\nb3.example.com\n");
    run(false);
    EXPECT_EQ(members(), sorted({"a.example.com", "b2.example.com", "b3.example.com"}));
    EXPECT_EQ(source("/b").names, 2);
    EXPECT_TRUE(exists(blocklistPath));

    // A removed source's names leave at the next run, though every other source is unchanged.
    ASSERT_FALSE(sources.Remove(lists.url("/a")));
    run(false);
    EXPECT_EQ(members(), sorted({"b2.example.com", "b3.example.com"}));
    ASSERT_FALSE(sources.Remove(lists.url("/b")));
    run(false);
    EXPECT_EQ(members(), std::vector<std::string>{});
}

// A large live list is changed in place when a source changes a little, and rebuilt when the
// change is large; either way the result is exactly the union of the sources.
TEST_F(SourcesTest, ALargeListChangesInPlaceOrIsRebuiltToTheSameMembers) {
    auto names = [](const char* prefix, int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) text += prefix + std::to_string(i) + ".example.com\n";
        return text;
    };
    auto expected = [](std::initializer_list<std::tuple<const char*, int, int>> ranges) {
        std::vector<std::string> out;
        for (auto [prefix, from, to] : ranges)
            for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i) + ".example.com");
        return sorted(out);
    };
    lists.setList("/a", names("a", 0, 60000));
    lists.setList("/b", names("b", 0, 40000));
    use({"/a", "/b"});
    run(false);
    ASSERT_EQ(blocklist.Count(), 100000);

    // A few names leave and a few arrive; a name of /b also appears in /a.
    lists.setList("/a", names("a", 100, 60100) + "b7.example.com\n");
    run(false);
    EXPECT_TRUE(log.contains("Live blocklist changed in place: 100 names left, 100 joined"));
    EXPECT_EQ(members(), expected({{"a", 100, 60100}, {"b", 0, 40000}}));
    EXPECT_EQ(source("/a").names, 60001);
    blocklist.reset(blocklistPath);  // the saved file holds the same members
    ASSERT_FALSE(blocklist.Load());
    EXPECT_EQ(members(), expected({{"a", 100, 60100}, {"b", 0, 40000}}));

    // Dropping /b takes 40% of the list away: rebuilt.
    ASSERT_FALSE(sources.Remove(lists.url("/b")));
    log.take(Level::Debug);
    run(false);
    EXPECT_FALSE(log.anyContains("Live blocklist changed in place"));
    EXPECT_EQ(members(), expected({{"a", 100, 60100}, {"b", 7, 8}}));
}

TEST(ListChangeTest, AChangeIsNotAppliedOnceTheLiveListMovedOn) {
    Store live;
    auto name = [](int i) { return "n" + std::to_string(i) + ".example.com"; };
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(live.Add(name(i), domainRegex));
    auto gather = [&] {
        auto change = std::make_unique<ListChange>(live);
        for (int i = 1; i < 64; ++i) change->add(name(i));
        change->add("new.example.com");
        return change;
    };
    auto change = gather();
    ASSERT_FALSE(live.Add("other.example.com", domainRegex));
    EXPECT_FALSE(change->applyTo(live));
    EXPECT_TRUE(live.Contains(name(0)));
    EXPECT_FALSE(live.Contains("new.example.com"));

    ASSERT_TRUE(gather()->applyTo(live));
    EXPECT_FALSE(live.Contains(name(0)));
    EXPECT_FALSE(live.Contains("other.example.com"));
    EXPECT_TRUE(live.Contains("new.example.com"));
    EXPECT_EQ(live.Count(), 64);
}

TEST_F(SourcesTest, AFailingOrOversizedSourceKeepsItsLastGoodCopy) {
    lists.setList("/good", "good.example.com\n");
    lists.setList("/flaky", "flaky.example.com\n");
    lists.setList("/big", "big.example.com\n");
    use({"/good", "/flaky", "/big"});
    limits.sourceMaxBytes = 64;
    run(true);
    ASSERT_EQ(members(), sorted({"good.example.com", "flaky.example.com", "big.example.com"}));

    lists.setFailure("/flaky", 500);
    lists.setList("/big", std::string(100, '#') + "\nhuge.example.com\n");
    lists.setList("/good", "good.example.com\nnew.example.com\n");
    run(false);
    EXPECT_EQ(members(), sorted({"good.example.com", "new.example.com", "flaky.example.com", "big.example.com"}));
    EXPECT_NE(source("/flaky").lastError.find("HTTP status 500"), std::string::npos) << source("/flaky").lastError;
    EXPECT_NE(source("/big").lastError.find("larger than 64 bytes"), std::string::npos) << source("/big").lastError;
    EXPECT_EQ(source("/flaky").names, 1);
    EXPECT_TRUE(logged("Blocklist source " + lists.url("/flaky") + ": failed: "));
    EXPECT_TRUE(log.contains("Blocklist Update Complete"));
    // No partial download is left beside the cached copies.
    for (const auto& e : std::filesystem::directory_iterator(cache))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

TEST_F(SourcesTest, WithNoCopyOfAnySourceTheLiveListStays) {
    ASSERT_FALSE(blocklist.Add("old.example.com", domainRegex));
    lists.setFailure("/down", 503);
    use({"/down", "/missing"});
    run(true);
    EXPECT_EQ(members(), std::vector<std::string>{"old.example.com"});
    EXPECT_FALSE(exists(blocklistPath));
    EXPECT_TRUE(log.contains("No blocklist source has a copy: the blocklist stays as it was"));
    EXPECT_TRUE(logged("Blocklist source " + lists.url("/missing") + ": failed: "));
    EXPECT_FALSE(log.contains("Blocklist Update Complete"));
}

// A run in which no source could be fetched is no successful update, whether or not the list
// still holds names from earlier copies; each source remembers since when it fails.
TEST_F(SourcesTest, ARunWhereEverySourceFailedIsNotASuccess) {
    lists.setFailure("/a", 503);
    lists.setFailure("/b", 404);
    use({"/a", "/b"});
    for (int i = 0; i < 2; ++i) {
        run(false);  // unforced: nothing changed, yet nothing was reached either
        ASSERT_TRUE(status.LastUpdateRun());
        EXPECT_FALSE(status.LastUpdateRun()->succeeded);
        EXPECT_FALSE(status.LastSuccessfulUpdate());
        EXPECT_TRUE(log.contains("Every blocklist source failed: the blocklist stays as it was"));
        EXPECT_GT(source("/a").failingSince, 0);
    }
    // The first failure stays the start, across runs and through the file.
    const int64_t since = source("/a").failingSince;
    BlocklistSource kept = source("/a");
    kept.failingSince = since - 3600;
    sources.Record(kept);
    run(false);
    EXPECT_EQ(source("/a").failingSince, since - 3600);
    BlocklistSources reread;
    reread.initialize(root.file("blocklist.sources"), "");
    EXPECT_EQ(reread.List()[0].failingSince, since - 3600);

    // One source comes back: a successful run, and that source fails no more.
    lists.setList("/a", "a.example.com\n");
    run(false);
    EXPECT_TRUE(status.LastUpdateRun()->succeeded);
    EXPECT_TRUE(status.LastSuccessfulUpdate());
    EXPECT_EQ(source("/a").failingSince, 0);
    EXPECT_EQ(source("/a").lastError, "");
    EXPECT_GT(source("/b").failingSince, 0);

    // It fails again with its copy kept: the names stay, and the run is no success.
    lists.setFailure("/a", 500);
    run(false);
    EXPECT_EQ(members(), std::vector<std::string>{"a.example.com"});
    EXPECT_FALSE(status.LastUpdateRun()->succeeded);
}

TEST_F(SourcesTest, TheUpdateServiceIsOneMoreSource) {
    FakeUpdateService service;
    service.setIndex({"a1b2c3d4e5f6a7b8"});
    service.setChunk("a1b2c3d4e5f6a7b8", record("chunked.example.com") + record("shared.example.com"));
    config.set("UpdateIndexURL", service.indexURL());
    config.set("UpdateChunkBaseURL", service.baseURL());
    lists.setList("/plain", "shared.example.com\nlisted.example.com\n");
    use({"/plain"});
    run(false);
    EXPECT_EQ(members(), sorted({"chunked.example.com", "shared.example.com", "listed.example.com"}));

    // The service goes away and the list changes: the service's names stay, from its cached chunks.
    service.setIndexReply(500, "down");
    lists.setList("/plain", "listed.example.com\n");
    run(false);
    EXPECT_EQ(members(), sorted({"chunked.example.com", "shared.example.com", "listed.example.com"}));
    EXPECT_TRUE(log.contains("Blocklist Update Complete"));
}

TEST(BlocklistSourcesFile, FirstStartTakesTheConfiguredListAndLaterTheFile) {
    TempDir root;
    const std::string path = root.file("blocklist.sources");
    BlocklistSources s;
    s.initialize(path, " http://127.0.0.1:9/a,https://127.0.0.1:9/b  ftp://x.example/c,http://127.0.0.1:9/a");
    std::vector<std::string> urls;
    for (const auto& x : s.List()) urls.push_back(x.url);
    EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:9/a", "https://127.0.0.1:9/b"}));
    EXPECT_FALSE(exists(path));  // written when something changes

    ASSERT_FALSE(s.Remove("http://127.0.0.1:9/a"));
    s.initialize(path, "http://127.0.0.1:9/ignored-now");
    ASSERT_EQ(s.List().size(), 1u);
    EXPECT_EQ(s.List()[0].url, "https://127.0.0.1:9/b");

    // An emptied list stays empty on the next start.
    ASSERT_FALSE(s.Remove("https://127.0.0.1:9/b"));
    s.initialize(path, "http://127.0.0.1:9/ignored-now");
    EXPECT_TRUE(s.List().empty());
}

// Files written before the failing-since field still load: a failing source is taken to fail
// since its last success.
TEST(BlocklistSourcesFile, AnOlderFileWithoutFailingSinceLoads) {
    TempDir root;
    const std::string path = root.file("blocklist.sources");
    ASSERT_FALSE(writeFileAtomic(path,
                                 "sorvanta blocklist sources 1\n"
                                 "http://127.0.0.1:9/ok\t1700000000\t12\t1\t\"e1\"\t\t\n"
                                 "http://127.0.0.1:9/down\t1600000000\t5\t0\t\t\tGet \"x\": refused\n"
                                 "http://127.0.0.1:9/new\t0\t0\t0\t\t\tGet \"y\": refused\n"
                                 "http://127.0.0.1:9/damaged\t1\t2\n"));
    BlocklistSources s;
    s.initialize(path, "");
    std::vector<BlocklistSource> list = s.List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].failingSince, 0);
    EXPECT_EQ(list[0].etag, "\"e1\"");
    EXPECT_EQ(list[1].failingSince, 1600000000);
    EXPECT_EQ(list[1].lastError, "Get \"x\": refused");
    EXPECT_EQ(list[2].failingSince, 0);  // unknown until its next failure

    // Saved with the new field, which then reads back as it was.
    ASSERT_FALSE(s.Save());
    EXPECT_NE(readAll(path).find("\tGet \"x\": refused\t1600000000\n"), std::string::npos) << readAll(path);
    BlocklistSources again;
    again.initialize(path, "");
    ASSERT_EQ(again.List().size(), 3u);
    EXPECT_EQ(again.List()[1].failingSince, 1600000000);
}

TEST(BlocklistSourcesFile, OnlyHttpAndHttpsURLsWithAHostAreAdded) {
    TempDir root;
    BlocklistSources s;
    s.initialize(root.file("blocklist.sources"), "");
    struct Case {
        const char* url;
        bool ok;
    };
    for (const Case& c : {Case{"https://lists.example.org/hosts.txt", true}, Case{"HTTP://127.0.0.1:8080/x?y=1", true},
                          Case{"http://[::1]:8/list", true}, Case{"file:///etc/hosts", false},
                          Case{"javascript:alert(1)", false}, Case{"http:///nohost", false},
                          Case{"http://user:pw@example.org/", false}, Case{"http://exa mple.org/", false},
                          Case{"http://example.org:99999999/", false}, Case{"http://e.org/\"><script>", false},
                          Case{"", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(!s.Add(c.url), c.ok);
    }
    Error dup = s.Add("https://lists.example.org/hosts.txt");
    EXPECT_EQ(dup.message(), "Error:  This source is already listed");
    EXPECT_EQ(s.List().size(), 3u);
}

}  // namespace
}  // namespace sv
