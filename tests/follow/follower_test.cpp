// The follower's pulls against a scripted primary: what it sends, what it does with each answer,
// its status, the follow setting's file, and waking up when it is set to follow.
#include "follow/follower.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "backup/backups.h"
#include "core/file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace sv::follow {
namespace {

using testing::TempDir;

// A backup of one plain file, "names.txt", in `dir`.
backup::BackupParts partsIn(const std::string& dir) {
    // One backup part named "names", whose only file is names.txt in `dir`.
    backup::BackupParts parts;
    backup::BackupPart p;
    p.name = "names";
    p.title = "names";
    p.path = dir + "/names.txt";
    parts.add(p);
    return parts;
}

// The primary's side has its own directory and backups. archive() writes the names file and
// returns the bytes of a newly made backup of it.
struct Primary {
    TempDir dir;
    backup::Backups backups{partsIn(dir.path()), dir.path()};
    std::string archive(const std::string& names) {
        testing::writeAll(dir / "names.txt", names);
        return backups.make(false, Clock::now()).value.bytes;
    }
};

// Answers in the order given; records what was asked.
struct ScriptedPulls {
    std::mutex mu;
    std::deque<PullReply> replies;
    std::vector<PullRequest> asked;
    PullFunction function() {
        // Every call records its request under the lock. Once the script is used up, the reply has
        // status 0 and a connection-refused error.
        return [this](const PullRequest& ask, const std::atomic<bool>&) {
            std::lock_guard lock(mu);
            asked.push_back(ask);
            if (replies.empty()) return PullReply{0, "", "", Error("connection refused")};
            PullReply r = replies.front();
            replies.pop_front();
            return r;
        };
    }
    // Locked, because the follower's own thread may call the pull function at the same time.
    size_t count() {
        std::lock_guard lock(mu);
        return asked.size();
    }
};

class FollowerTest : public ::testing::Test {
protected:
    testing::LogCapture log;
    TempDir dir;
    backup::Backups backups{partsIn(dir.path()), dir.path()};
    ScriptedPulls pulls;
};

TEST_F(FollowerTest, ANewBackupIsTakenAndAnUnchangedOneCostsAConditionalRequest) {
    Primary primary;
    std::string archive = primary.archive("nas.home.arpa\n");
    std::string tag = primary.backups.tag(false).value;
    // The first reply is 200 with the tag and archive; the second is 304 with the same tag.
    pulls.replies = {{200, tag, archive, {}}, {304, tag, "", {}}};
    // The settings are the primary's address, the token and a 60-second interval.
    Follower f(backups, dir / "follow.json", {"http://127.0.0.1:8053/", "svt_token", 60}, pulls.function());
    ASSERT_TRUE(f.following());

    // pullOnce returns an Error that is false on success.
    ASSERT_FALSE(f.pullOnce());
    EXPECT_EQ(testing::readAll(dir / "names.txt"), "nas.home.arpa\n");
    FollowStatus first = f.status();
    EXPECT_TRUE(first.lastSync && first.lastChange);
    EXPECT_TRUE(first.lastError.empty());

    ASSERT_FALSE(f.pullOnce());
    ASSERT_EQ(pulls.asked.size(), 2u);
    // The request URL is the primary's address, without its trailing slash, followed by
    // /api/v1/backup.
    EXPECT_EQ(pulls.asked[0].url, "http://127.0.0.1:8053/api/v1/backup") << "the trailing / is dropped";
    EXPECT_EQ(pulls.asked[0].token, "svt_token");
    EXPECT_EQ(pulls.asked[0].ifNoneMatch, "");
    // The second pull sends the tag from the first reply as If-None-Match; the scripted 304
    // answers that.
    EXPECT_EQ(pulls.asked[1].ifNoneMatch, tag);
    EXPECT_EQ(f.status().lastChange, first.lastChange) << "a 304 changes nothing";
}

TEST_F(FollowerTest, FailuresAreReportedAndTheLastStateStays) {
    Primary primary;
    std::string good = primary.archive("kept.example\n");
    // The script runs in order: a good archive; a network failure; 401, 404 and 503; the good
    // archive cut in half under a new tag; then the good archive again.
    pulls.replies = {{200, "\"a\"", good, {}},
                     {0, "", "", Error("Get \"...\": Couldn't connect to server")},
                     {401, "", "{}", {}},
                     {404, "", "", {}},
                     {503, "", "", {}},
                     {200, "\"b\"", good.substr(0, good.size() / 2), {}},
                     {200, "\"a\"", good, {}}};
    Follower f(backups, dir / "follow.json", {"http://primary.lan:8053", "svt_token", 60}, pulls.function());
    ASSERT_FALSE(f.pullOnce());
    // The expected texts follow the script from its second reply on, and after each failure
    // names.txt must still hold the first archive's contents.
    for (const char* expected : {"Unable to reach the primary", "refused the token (HTTP 401)", "no backup API (HTTP 404)",
                                 "HTTP status 503", "was not applied: The backup archive is damaged"}) {
        Error e = f.pullOnce();
        ASSERT_TRUE(e) << expected;
        EXPECT_NE(e.message().find(expected), std::string::npos) << e.message();
        EXPECT_EQ(f.status().lastError, e.message());
        EXPECT_EQ(testing::readAll(dir / "names.txt"), "kept.example\n") << "the last configuration stays";
    }
    ASSERT_FALSE(f.pullOnce());
    EXPECT_TRUE(f.status().lastError.empty()) << "in sync again";
    // Because the damaged archive was refused, its tag "b" is never sent back; the last request
    // still carries "a".
    EXPECT_EQ(pulls.asked.back().ifNoneMatch, "\"a\"") << "a refused backup's tag is not kept";
}

TEST_F(FollowerTest, TheFollowSettingIsSavedAndWinsOverTheConfiguration) {
    {
        Follower f(backups, dir / "follow.json", {"", "", 60}, pulls.function());
        EXPECT_FALSE(f.following());
        // Refused in turn: a scheme other than http, a missing token, credentials in the address,
        // and a zero interval.
        EXPECT_TRUE(f.configure({"ftp://primary", "svt_x", 60}));
        EXPECT_TRUE(f.configure({"http://primary.lan:8053", "", 60})) << "a primary needs a token";
        EXPECT_TRUE(f.configure({"http://user@primary.lan:8053", "svt_x", 60})) << "no credentials in the address";
        EXPECT_TRUE(f.configure({"http://primary.lan:8053", "svt_x", 0}));
        EXPECT_FALSE(testing::exists(dir / "follow.json")) << "nothing refused is saved";
        // The saved primary loses its trailing slash.
        ASSERT_FALSE(f.configure({"http://primary.lan:8053/", "svt_x", 30}));
        EXPECT_TRUE(f.following());
        EXPECT_EQ(f.settings().primary, "http://primary.lan:8053");
    }
    // The saved file wins over the settings passed to the constructor.
    Follower again(backups, dir / "follow.json", {"http://configured.lan:8053", "svt_config", 60}, pulls.function());
    EXPECT_EQ(again.settings(), (FollowSettings{"http://primary.lan:8053", "svt_x", 30}));
    // Clearing the primary stops following. pullOnce then succeeds without any request.
    ASSERT_FALSE(again.configure({"", "", 60}));
    EXPECT_FALSE(again.following());
    EXPECT_FALSE(again.pullOnce());
    EXPECT_EQ(pulls.count(), 0u) << "following nobody pulls nothing";

    // A damaged file is kept aside; the configuration counts again.
    testing::writeAll(dir / "follow.json", "{broken");
    // The damaged file is moved off its path, and the constructor's settings are used instead.
    Follower fromConfig(backups, dir / "follow.json", {"http://configured.lan:8053", "svt_config", 60}, pulls.function());
    EXPECT_EQ(fromConfig.settings().primary, "http://configured.lan:8053");
    EXPECT_FALSE(testing::exists(dir / "follow.json"));
}

TEST_F(FollowerTest, BeingSetToFollowStartsAPullAtOnceAndStopEndsTheThread) {
    // With a 3600-second interval, only the wake-up from configure can explain a pull within the
    // wait of up to 2 s below.
    Follower f(backups, dir / "follow.json", {"", "", 3600}, pulls.function());
    f.start();
    ASSERT_FALSE(f.configure({"http://primary.lan:8053", "svt_x", 3600}));
    // The pull is counted as it starts; the next attempt is set once it has ended.
    for (int i = 0; i < 200 && (pulls.count() == 0 || !f.status().nextAttempt); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pulls.count(), 1u) << "pulled at once, not an hour later";
    EXPECT_TRUE(f.status().nextAttempt.has_value());
    // Ends the follower's thread before the test's objects go.
    f.stop();
}

}  // namespace
}  // namespace sv::follow
