// What the admin shows about the query log: whether rows are being written, why not, and what
// happened to a damaged file; and the counters.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace sv {

struct QueryLogState {
    enum class Kind { Off, Starting, Writing, Paused, Stopped };
    Kind kind = Kind::Starting;
    std::string pauseReason;  // while paused: "disk full", "database locked by another program", ...
    std::string damaged;      // set once a damaged file was kept aside: what and where
    uint64_t rowsWritten = 0;
    uint64_t rowsDropped = 0;  // the rings were full, or the log was paused
    uint64_t pauses = 0;
    uint64_t writerCpuNanos = 0;  // processor time of the writer thread
};

std::string_view stateText(QueryLogState::Kind kind);

// Shared between the writer thread and the admin; owns its lock.
class QueryLogStatus {
public:
    void setKind(QueryLogState::Kind kind);
    void setPaused(std::string reason);
    void setDamaged(std::string text);
    // Everything but the counters, which the query log adds.
    QueryLogState read() const;

private:
    mutable std::mutex mu_;
    QueryLogState state_;
};

}  // namespace sv
