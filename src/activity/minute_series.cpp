// MinuteSeries: a ring of per-minute buckets, each stamped with the minute it holds.
#include "activity/minute_series.h"

#include <cstddef>

namespace sv {

MinuteCounts& MinuteCounts::operator+=(const MinuteCounts& o) {
    queries += o.queries;
    blocked += o.blocked;
    cached += o.cached;
    relayed += o.relayed;
    errors += o.errors;
    timeouts += o.timeouts;
    relays += o.relays;
    relayMicros += o.relayMicros;
    local += o.local;
    return *this;
}

MinuteCounts& MinuteSeries::bucket(int64_t minute) {
    // The double modulo keeps negative minutes in range: minute -1 gives ((-1 % 1440) + 1440) %
    // 1440 = 1439.
    size_t slot = static_cast<size_t>(((minute % kMinutes) + kMinutes) % kMinutes);
    // A slot stamped with another minute (or -1 before first use) is reset, not added to, so
    // counts from a day earlier never mix in.
    if (stamps_[slot] != minute) {
        stamps_[slot] = minute;
        counts_[slot] = MinuteCounts{};
    }
    return counts_[slot];
}

void MinuteSeries::Count(int64_t minute, QueryOutcome outcome) {
    MinuteCounts& c = bucket(minute);
    ++c.queries;
    switch (outcome) {
        case QueryOutcome::Blocked: ++c.blocked; break;
        case QueryOutcome::Cached: ++c.cached; break;
        case QueryOutcome::Relayed: ++c.relayed; break;
        case QueryOutcome::Error: ++c.errors; break;
        case QueryOutcome::Timeout: ++c.timeouts; break;
        case QueryOutcome::Local: ++c.local; break;
    }
}

void MinuteSeries::RelayTime(int64_t minute, uint64_t micros) {
    MinuteCounts& c = bucket(minute);
    ++c.relays;
    c.relayMicros += micros;
}

void MinuteSeries::AddTo(std::vector<MinuteCounts>& window, int64_t lastMinute) const {
    window.resize(kMinutes);
    // first is the window's oldest minute: with lastMinute 2000, window[0] takes minute 2000 -
    // 1440 + 1 = 561.
    int64_t first = lastMinute - kMinutes + 1;
    for (int64_t i = 0; i < kMinutes; ++i) {
        int64_t minute = first + i;
        size_t slot = static_cast<size_t>(((minute % kMinutes) + kMinutes) % kMinutes);
        // Only a slot stamped with exactly this minute adds; a slot still holding a minute from a
        // day earlier adds nothing.
        if (stamps_[slot] == minute) window[i] += counts_[slot];
    }
}

}  // namespace sv
