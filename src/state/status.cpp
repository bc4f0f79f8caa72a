// The status record: start time and the blocklist file's modification time.
#include "state/status.h"

#include <mutex>

#include "core/file.h"
#include "core/log.h"

namespace sv {

TimePoint getBlocklistUpdated(const std::string& blocklistPath) {
    TimePoint result = Clock::now();
    TimePoint modified;
    if (modifiedTime(blocklistPath, modified)) result = modified;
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

void Status::refreshBlocklistUpdated() {
    std::unique_lock lock(mu_);
    blocklistUpdated_ = getBlocklistUpdated(blocklistPath_);
}

void Status::recordUpdateRun(bool succeeded) {
    std::unique_lock lock(mu_);
    lastUpdateRun_ = UpdateRun{Clock::now(), succeeded};
}

std::optional<UpdateRun> Status::LastUpdateRun() const {
    std::shared_lock lock(mu_);
    return lastUpdateRun_;
}

std::string Status::String() const {
    std::shared_lock lock(mu_);
    return "status[StartedTime = " + formatStatusTime(startedTime_) +
           ", BlocklistUpdated = " + formatStatusTime(blocklistUpdated_) + "]";
}

void Status::setTimes(TimePoint started, TimePoint blocklistUpdated) {
    std::unique_lock lock(mu_);
    startedTime_ = started;
    blocklistUpdated_ = blocklistUpdated;
}

void initializeStatus(Status& status, const std::string& blocklistPath) {
    log::info("Initializing Status");
    {
        std::unique_lock lock(status.mu_);
        status.blocklistPath_ = blocklistPath;
        status.startedTime_ = Clock::now();
        status.blocklistUpdated_ = getBlocklistUpdated(blocklistPath);
    }
    log::tracef("status = %s", status.String());
}

}  // namespace sv
