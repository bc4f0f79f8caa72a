// Status: when the server started and when the downloaded blocklist file was last written.
// In memory only.
#pragma once

#include <shared_mutex>
#include <string>

#include "core/text.h"

namespace sv {

// The modification time of the blocklist data file, or now when it cannot be read; logs
// "Check Blocklist Update: <time>" at debug level.
TimePoint getBlocklistUpdated(const std::string& blocklistPath);

class Status {
public:
    Status() = default;

    TimePoint StartedTime() const;
    TimePoint BlocklistUpdated() const;
    void refreshBlocklistUpdated();
    std::string String() const;

    // Set-up: "Initializing Status", start time now, the file time, "status = %s" at trace.
    friend void initializeStatus(Status& status, const std::string& blocklistPath);
    // Tests and the about page's figures.
    void setTimes(TimePoint started, TimePoint blocklistUpdated);

private:
    mutable std::shared_mutex mu_;
    std::string blocklistPath_;
    TimePoint startedTime_{};
    TimePoint blocklistUpdated_{};
};

void initializeStatus(Status& status, const std::string& blocklistPath);

}  // namespace sv
