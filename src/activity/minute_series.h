// MinuteSeries: what the DNS service did in each minute of the last 24 hours, one bucket per
// minute in a ring. Not thread-safe: its owner serialises access.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sv {

// How one query ended.
enum class QueryOutcome { Blocked, Cached, Relayed, Error, Timeout, Local };

struct MinuteCounts {
    uint32_t queries = 0;
    uint32_t blocked = 0;
    uint32_t cached = 0;
    uint32_t relayed = 0;
    uint32_t errors = 0;
    uint32_t timeouts = 0;
    uint32_t relays = 0;       // relays whose time was measured
    uint64_t relayMicros = 0;  // their summed time
    uint32_t local = 0;        // answered from local names

    MinuteCounts& operator+=(const MinuteCounts& o);
    bool operator==(const MinuteCounts&) const = default;
};

class MinuteSeries {
public:
    static constexpr int64_t kMinutes = 24 * 60;

    // `minute` counts minutes since the epoch. A bucket last used for another minute starts
    // again from zero, so a quiet stretch leaves no stale counts behind.
    void Count(int64_t minute, QueryOutcome outcome);
    void RelayTime(int64_t minute, uint64_t micros);

    // Adds the buckets of the 24 hours that end with `lastMinute` to `window` (kMinutes entries,
    // oldest first).
    void AddTo(std::vector<MinuteCounts>& window, int64_t lastMinute) const;

private:
    MinuteCounts& bucket(int64_t minute);

    std::array<int64_t, kMinutes> stamps_ = filled(-1);
    std::array<MinuteCounts, kMinutes> counts_{};

    static std::array<int64_t, kMinutes> filled(int64_t v) {
        std::array<int64_t, kMinutes> a;
        a.fill(v);
        return a;
    }
};

}  // namespace sv
