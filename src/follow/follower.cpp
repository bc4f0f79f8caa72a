// The follower's pulls, its back-off and its status.
#include "follow/follower.h"

#include <algorithm>
#include <memory>

#include "backup/backups.h"
#include "config/config.h"
#include "core/file.h"
#include "core/log.h"
#include "update/http_fetch.h"

namespace sv::follow {
namespace {

constexpr std::string_view kBackupPath = "/api/v1/backup";

PullFunction httpPull() {
    // The client is shared by every call of the returned function, so all pulls go through one
    // client.
    auto client = std::make_shared<update::HttpClient>();
    // cancel is the follower's cancel_ flag, so stop() can abort a fetch that is in progress.
    return [client](const PullRequest& ask, const std::atomic<bool>& cancel) {
        PullReply reply;
        update::FetchRequest req;
        req.url = ask.url;
        req.userAgent = "Sorvanta/" + std::string(Version) + " follower";
        req.ifNoneMatch = ask.ifNoneMatch;
        req.authorization = "Bearer " + ask.token;
        req.limits.connectTimeout = std::chrono::seconds(10);
        req.limits.totalTimeout = std::chrono::seconds(120);
        req.limits.maxBodyBytes = Follower::kMaxBackupBytes;
        req.cancel = &cancel;
        update::FetchResult got = client->fetch(req, [&](std::string_view bytes) {
            reply.body.append(bytes);
            return Error();
        });
        reply.status = got.status;
        reply.etag = got.etag;
        reply.error = std::move(got.error);
        return reply;
    };
}

std::string partsText(const std::vector<std::string>& titles) {
    std::string out;
    for (const std::string& t : titles) out += (out.empty() ? "" : ", ") + t;
    return out;
}

}  // namespace

Follower::Follower(backup::Backups& backups, std::string settingsPath, FollowSettings configured, PullFunction pull)
    : backups_(backups), settingsPath_(std::move(settingsPath)), pull_(pull ? std::move(pull) : httpPull()) {
    FollowSettings chosen = configured;
    if (Result<std::string> url = normalizePrimary(chosen.primary); !url.error) chosen.primary = url.value;
    Result<std::string> file = readFile(settingsPath_);
    if (!file.error) {
        Result<FollowSettings> saved = decodeFollowSettings(file.value);
        // A file that cannot be decoded goes to keepDamagedFile and the configured settings stay.
        // A readable file replaces them completely.
        if (saved.error) (void)keepDamagedFile(settingsPath_, saved.error);
        else chosen = saved.value;
    }
    // Invalid settings leave the server following nobody. An interval out of range falls back to
    // the default, so status always shows a usable interval.
    if (Error e = validateFollowSettings(chosen)) {
        if (chosen.following()) log::errorf("Not following %s: %s", chosen.primary, e);
        chosen.primary.clear();
        if (chosen.interval < kMinInterval || chosen.interval > kMaxInterval) chosen.interval = kDefaultInterval;
    }
    settings_ = chosen;
    following_ = settings_.following();
    status_.following = settings_.following();
    status_.primary = settings_.primary;
    status_.interval = settings_.interval;
}

Follower::~Follower() { stop(); }

void Follower::start() {
    std::lock_guard lock(mu_);
    // Calling start while the thread runs does nothing. After stop has joined it, start can launch
    // a new one.
    if (thread_.joinable()) return;
    stopping_ = false;
    cancel_ = false;
    thread_ = std::thread([this] {
        try {
            run();
        } catch (...) {
            logUnexpected("follower");
        }
    });
}

void Follower::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        cancel_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

FollowSettings Follower::settings() const {
    std::lock_guard lock(mu_);
    return settings_;
}

FollowStatus Follower::status() const {
    std::lock_guard lock(mu_);
    return status_;
}

Error Follower::configure(FollowSettings next) {
    // Invalid settings are returned before anything is written. The file is saved before the
    // in-memory settings change.
    if (next.following()) {
        Result<std::string> url = normalizePrimary(next.primary);
        if (url.error) return url.error;
        next.primary = url.value;
    }
    if (Error e = validateFollowSettings(next)) return e;
    if (Error e = writeFileAtomic(settingsPath_, encodeFollowSettings(next), 0600))
        return Error("Error:  Unable to save the follow setting: " + e.message());
    (void)restrictToOwner(settingsPath_);
    {
        std::lock_guard lock(mu_);
        // A new primary or token drops the ETag, failure count and status. Bumping generation_
        // makes an in-flight pull discard its result. A change to the interval alone keeps the
        // status.
        if (next.primary != settings_.primary || next.token != settings_.token) {
            etag_.clear();
            failures_ = 0;
            ++generation_;
            status_ = FollowStatus{};
        }
        settings_ = next;
        following_ = next.following();
        status_.following = next.following();
        status_.primary = next.primary;
        status_.interval = next.interval;
        // poke_ wakes run at once, which starts a pull with the new settings.
        poke_ = true;
    }
    if (next.following()) log::infof("Following %s every %d s", next.primary, next.interval);
    else log::info("Following no primary");
    wake_.notify_all();
    return {};
}

// This is called with mu_ held. failures_ counts consecutive failures and is reset by the first
// success.
void Follower::record(const Error& failure, bool changed) {
    TimePoint now = Clock::now();
    if (failure) {
        ++failures_;
        status_.lastError = failure.message();
        status_.lastErrorTime = now;
        return;
    }
    failures_ = 0;
    status_.lastError.clear();
    status_.lastSync = now;
    if (changed) status_.lastChange = now;
}

Error Follower::pullOnce() {
    // pullMu_ lets only one pull run at a time. The settings are copied under mu_ and the fetch
    // runs without it, so settings() and status() stay responsive.
    std::lock_guard pulling(pullMu_);
    FollowSettings s;
    uint64_t generation = 0;
    std::string etag;
    {
        std::lock_guard lock(mu_);
        s = settings_;
        generation = generation_;
        etag = etag_;
    }
    if (!s.following()) return {};
    PullReply reply = pull_({s.primary + std::string(kBackupPath), s.token, etag}, cancel_);
    Error failure;
    bool changed = false;
    if (reply.error) {
        failure = Error("Unable to reach the primary: " + reply.error.message());
    } else if (reply.status == 304) {
        // Nothing new.
    } else if (reply.status == 200) {
        backup::RestoreResult r = backups_.restore(reply.body, backup::RestoreMode::Follow, Clock::now());
        if (r.refusal != backup::RestoreRefusal::None) {
            failure = Error("The primary's backup was not applied: " + r.error.message());
        } else {
            // A pull counts as a change only when the restore reports parts it took.
            changed = !r.report.restored.empty();
            if (changed) log::infof("Following %s: took the %s", s.primary, partsText(r.report.restored));
            for (const std::string& skipped : r.report.skipped) log::debugf("Following %s: skipped %s", s.primary, skipped);
        }
    } else if (reply.status == 401 || reply.status == 403) {
        failure = Error(format("The primary refused the token (HTTP %d): give a valid read-only token of the primary",
                               reply.status));
    } else if (reply.status == 404) {
        failure = Error("The primary has no backup API (HTTP 404): it must be Sorvanta 1.2.0 or later");
    } else {
        failure = Error(format("The primary answered HTTP status %d", reply.status));
    }
    std::lock_guard lock(mu_);
    // When the settings were replaced during the fetch, the result is not recorded and the ETag is
    // not kept.
    if (generation != generation_) return failure;  // the setting changed meanwhile
    // The ETag is kept only after a 200 that was applied. After a refused backup the old ETag is
    // sent again and the primary resends the backup.
    if (!failure && reply.status == 200) etag_ = reply.etag;
    // A warning is logged only when the error text differs from the last one, so a lasting failure
    // is logged once rather than on every retry.
    if (failure && failure.message() != status_.lastError) log::warnf("Following %s: %s", s.primary, failure);
    if (!failure && !status_.lastError.empty()) log::infof("Following %s: in sync again", s.primary);
    record(failure, changed);
    return failure;
}

void Follower::run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (!settings_.following()) {
            // While nothing is followed, no next attempt is shown, and the thread sleeps until
            // configure pokes it or stop is called.
            status_.nextAttempt.reset();
            wake_.wait(lock, [&] { return stopping_ || poke_; });
            poke_ = false;
            continue;
        }
        poke_ = false;
        lock.unlock();
        (void)pullOnce();
        lock.lock();
        int64_t interval = std::max<int64_t>(kMinInterval, settings_.interval);
        int64_t pause = interval;
        // Failing: twice the pause after each failure, up to the longest (or the interval, if longer).
        for (int i = 1; i < failures_ && pause < kLongestPause; ++i) pause *= 2;
        // Failing pauses are capped at kLongestPause, unless the interval itself is longer.
        if (failures_ > 0) pause = std::min(pause, std::max(interval, kLongestPause));
        status_.nextAttempt = Clock::now() + std::chrono::seconds(pause);
        // configure's poke_ or stop ends the pause early; otherwise the next pull starts when it
        // expires.
        wake_.wait_for(lock, std::chrono::seconds(pause), [&] { return stopping_ || poke_; });
    }
}

}  // namespace sv::follow
