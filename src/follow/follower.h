// The follower: a second server that keeps the primary's configuration.
//
// Every interval it asks the primary for its backup (GET /api/v1/backup with the read-only
// token and the ETag of the last one it took as If-None-Match), so an unchanged primary costs
// one small 304. A new backup is restored in follow mode: checked whole, applied atomically,
// with this machine's own network settings, folders and follow setting kept. When the primary
// cannot be reached or refuses, the server keeps serving what it has and tries again after a
// growing pause. While it follows, its admin pages and API are read-only, the follow setting
// excepted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/text.h"
#include "follow/follow_settings.h"

namespace sv::backup {
class Backups;
}

namespace sv::follow {

struct FollowStatus {
    bool following = false;
    std::string primary;
    int64_t interval = kDefaultInterval;
    std::optional<TimePoint> lastSync;    // the last time the primary answered with a usable backup or 304
    std::optional<TimePoint> lastChange;  // the last time its backup changed something here
    std::string lastError;                // of the last attempt; empty when it succeeded
    std::optional<TimePoint> lastErrorTime;
    std::optional<TimePoint> nextAttempt;
};

// What one pull asks and gets (the HTTP client behind it is the update's).
struct PullRequest {
    std::string url;
    std::string token;
    std::string ifNoneMatch;
};
struct PullReply {
    long status = 0;
    std::string etag;
    std::string body;
    Error error;  // transport failure
};
using PullFunction = std::function<PullReply(const PullRequest&, const std::atomic<bool>& cancel)>;

class Follower {
public:
    static constexpr int64_t kLongestPause = 900;  // seconds between attempts while failing, at most
    static constexpr uint64_t kMaxBackupBytes = 64ull << 20;

    // `settingsPath` is follow.json; `configured` what the configuration says (used while that
    // file does not exist). `pull` defaults to the real HTTP client.
    Follower(backup::Backups& backups, std::string settingsPath, FollowSettings configured, PullFunction pull = {});
    ~Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // The pulling thread; it sleeps while following nobody.
    void start();
    void stop();

    bool following() const { return following_.load(std::memory_order_relaxed); }
    FollowSettings settings() const;
    FollowStatus status() const;
    // Checks, saves to follow.json and applies at once (a new primary is pulled right away).
    // Refusals read "Error:  ..." for the page.
    Error configure(FollowSettings next);
    // One pull now, on the caller's thread (tests, and the pulling thread itself).
    Error pullOnce();

private:
    void run();
    void record(const Error& failure, bool changed);

    backup::Backups& backups_;
    std::string settingsPath_;
    PullFunction pull_;

    mutable std::mutex mu_;
    FollowSettings settings_;
    FollowStatus status_;
    std::string etag_;  // of the last backup taken from the current primary
    int failures_ = 0;
    uint64_t generation_ = 0;  // advanced by configure: a pull in progress for the old primary is not recorded
    std::atomic<bool> following_{false};

    std::mutex pullMu_;  // one pull at a time
    std::condition_variable wake_;
    bool stopping_ = false;
    bool poke_ = false;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

}  // namespace sv::follow
