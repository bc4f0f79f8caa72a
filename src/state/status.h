// Status: when the server started and when the downloaded blocklist file was last written.
// In memory only.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>

#include "core/text.h"

namespace sv {

// The modification time of the blocklist data file, or now when it cannot be read; logs
// "Check Blocklist Update: <time>" at debug level.
TimePoint getBlocklistUpdated(const std::string& blocklistPath);

// How the last blocklist update run ended; kept in memory for the metrics.
struct UpdateRun {
    TimePoint ended{};
    bool succeeded = false;
};

class Status {
public:
    Status() = default;

    TimePoint StartedTime() const;
    TimePoint BlocklistUpdated() const;
    void refreshBlocklistUpdated();
    void recordUpdateRun(bool succeeded);
    std::optional<UpdateRun> LastUpdateRun() const;  // none before the first run ends
    // When a run last left the blocklist up to date: the last successful run of this process, or
    // else the time the blocklist file was written; none when neither is known ("never").
    std::optional<TimePoint> LastSuccessfulUpdate() const;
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
    std::optional<UpdateRun> lastUpdateRun_;
    std::optional<TimePoint> lastSuccessfulRun_;
    std::optional<TimePoint> blocklistFileTime_;  // none while there is no blocklist file
};

void initializeStatus(Status& status, const std::string& blocklistPath);

}  // namespace sv
