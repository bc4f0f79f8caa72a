// The status record: start time and the blocklist file's modification time.
#include "state/status.h"

#include <mutex>

#include "core/file.h"
#include "core/log.h"

namespace sv {

namespace {

// Empty when modifiedTime gives no time for the path, as when there is no blocklist file.
std::optional<TimePoint> fileTime(const std::string& path) {
    TimePoint modified;
    if (modifiedTime(path, modified)) return modified;
    return std::nullopt;
}

}  // namespace

TimePoint getBlocklistUpdated(const std::string& blocklistPath) {
    // The fallback to now means BlocklistUpdated always has a value, though without a file it
    // shows the time of the check.
    TimePoint result = fileTime(blocklistPath).value_or(Clock::now());
    log::debug("Check Blocklist Update: ", formatStatusTime(result));
    return result;
}

TimePoint Status::StartedTime() const {
    std::shared_lock lock(mu_);
    return startedTime_;
}

TimePoint Status::BlocklistUpdated() const {
    std::shared_lock lock(mu_);
    return blocklistUpdated_;
}

// Both are refreshed together: blocklistUpdated_ falls back to now, while blocklistFileTime_ stays
// empty without a file so that LastSuccessfulUpdate can report never.
void Status::refreshBlocklistUpdated() {
    std::unique_lock lock(mu_);
    blocklistUpdated_ = getBlocklistUpdated(blocklistPath_);
    blocklistFileTime_ = fileTime(blocklistPath_);
}

void Status::recordUpdateRun(bool succeeded) {
    std::unique_lock lock(mu_);
    // A failed run replaces lastUpdateRun_ but leaves lastSuccessfulRun_ at the last success.
    lastUpdateRun_ = UpdateRun{Clock::now(), succeeded};
    if (succeeded) lastSuccessfulRun_ = lastUpdateRun_->ended;
}

std::optional<UpdateRun> Status::LastUpdateRun() const {
    std::shared_lock lock(mu_);
    return lastUpdateRun_;
}

std::optional<TimePoint> Status::LastSuccessfulUpdate() const {
    std::shared_lock lock(mu_);
    if (lastSuccessfulRun_) return lastSuccessfulRun_;
    return blocklistFileTime_;
}

std::string Status::String() const {
    std::shared_lock lock(mu_);
    return "status[StartedTime = " + formatStatusTime(startedTime_) +
           ", BlocklistUpdated = " + formatStatusTime(blocklistUpdated_) + "]";
}

// Leaves the path and blocklistFileTime_ as they were.
void Status::setTimes(TimePoint started, TimePoint blocklistUpdated) {
    std::unique_lock lock(mu_);
    startedTime_ = started;
    blocklistUpdated_ = blocklistUpdated;
}

void initializeStatus(Status& status, const std::string& blocklistPath) {
    log::info("Initializing Status");
    {
        // As a friend it sets the path and all times under one lock; String is called after the
        // lock goes because it takes the shared lock itself.
        std::unique_lock lock(status.mu_);
        status.blocklistPath_ = blocklistPath;
        status.startedTime_ = Clock::now();
        status.blocklistUpdated_ = getBlocklistUpdated(blocklistPath);
        status.blocklistFileTime_ = fileTime(blocklistPath);
    }
    log::tracef("status = %s", status.String());
}

}  // namespace sv
