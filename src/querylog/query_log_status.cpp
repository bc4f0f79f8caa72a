// The query log's state as the admin reads it.
#include "querylog/query_log_status.h"

#include <utility>

namespace sv {

// A value outside the five kinds falls through the switch and gets an empty text.
std::string_view stateText(QueryLogState::Kind kind) {
    switch (kind) {
        case QueryLogState::Kind::Off: return "off";
        case QueryLogState::Kind::Starting: return "starting";
        case QueryLogState::Kind::Writing: return "writing";
        case QueryLogState::Kind::Paused: return "paused";
        case QueryLogState::Kind::Stopped: return "stopped";
    }
    return "";
}

void QueryLogStatus::setKind(QueryLogState::Kind kind) {
    std::lock_guard lock(mu_);
    state_.kind = kind;
    // A pause reason is kept only while paused, so leaving the pause also clears why it happened.
    if (kind != QueryLogState::Kind::Paused) state_.pauseReason.clear();
}

void QueryLogStatus::setPaused(std::string reason) {
    std::lock_guard lock(mu_);
    // Kind and reason change under one lock, so read() never sees Paused with an earlier reason or
    // with none.
    state_.kind = QueryLogState::Kind::Paused;
    state_.pauseReason = std::move(reason);
}

void QueryLogStatus::setDamaged(std::string text) {
    std::lock_guard lock(mu_);
    state_.damaged = std::move(text);
}

// Returns a copy taken under the lock. Nothing here sets the counters, so they come back zero.
QueryLogState QueryLogStatus::read() const {
    std::lock_guard lock(mu_);
    return state_;
}

}  // namespace sv
