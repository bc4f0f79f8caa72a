// Insight: the dashboard's view of the DNS traffic. Per-minute counts of the last 24 hours, the
// most blocked and most queried names and the busiest clients of about the last 24 hours, and a
// histogram of relay times since start. In memory only, like the counters.
//
// The DNS workers count into shards of their own (picked per thread), each behind a lock that
// only a reader ever contends for; a reader merges the shards. Top lists are bounded sketches:
// each shard keeps the current hour, and at the turn of the hour it hands its lists to a ring of
// 24 hourly lists, so memory stays fixed whatever the traffic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "activity/client_address.h"
#include "activity/minute_series.h"
#include "activity/top_list.h"

namespace sv {

// Upper bounds (seconds) of the relay time histogram's buckets; one more bucket takes the rest.
inline constexpr std::array<double, 12> kRelayTimeBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1,    2.5,   5};

struct RelayTimeHistogram {
    std::array<uint64_t, kRelayTimeBounds.size() + 1> counts{};  // per bucket, not cumulative
    uint64_t count = 0;
    double sumSeconds = 0;
};

struct InsightSnapshot {
    int64_t lastMinute = 0;             // minutes since the epoch of the newest bucket
    std::vector<MinuteCounts> minutes;  // MinuteSeries::kMinutes buckets, oldest first
    std::vector<TopList::Entry> topBlocked, topQueried, topClients;
    RelayTimeHistogram relayTimes;
};

// "192.0.2.1:53022" -> "192.0.2.1", "[2001:db8::1]:53" -> "2001:db8::1"; anything else as it is.
std::string_view clientAddress(std::string_view source);

class Insight {
public:
    using Now = std::chrono::system_clock::time_point (*)();
    static constexpr size_t kShards = 16;
    static constexpr size_t kTopCapacity = 256;  // entries of each shard's and each hour's lists
    static constexpr int64_t kHours = 24;

    explicit Insight(Now now = &std::chrono::system_clock::now);
    ~Insight();
    Insight(const Insight&) = delete;
    Insight& operator=(const Insight&) = delete;

    // One query ended. `domain` may be empty (a query that failed before its name was read).
    // Clients are counted by address alone, kept binary until the lists are read.
    void Answered(QueryOutcome outcome, std::string_view domain, const ClientAddress& source);
    // The same at a time the caller has already read (the DNS path reads the clock once a query).
    void Answered(QueryOutcome outcome, std::string_view domain, const ClientAddress& source,
                  std::chrono::system_clock::time_point at);
    // The same with the client as "address:port" text (tests, benchmarks).
    void Answered(QueryOutcome outcome, std::string_view domain, std::string_view source);
    // One relay exchange was answered after `elapsed`.
    void RelayTime(std::chrono::nanoseconds elapsed);

    // The merged figures; top lists hold at most `top` entries each.
    InsightSnapshot Read(size_t top = 10) const;
    // The relay time histogram alone (for scrapes: no top lists merged).
    RelayTimeHistogram RelayTimes() const;

private:
    struct Shard;
    struct Hour;

    Shard& shard() const;
    void retireHour(Shard& s) const;  // under s's lock

    Now now_;
    mutable std::array<std::atomic<Shard*>, kShards> shards_{};
    mutable std::mutex hoursMu_;  // taken after a shard's lock, never before
    std::unique_ptr<Hour[]> hours_;
};

}  // namespace sv
