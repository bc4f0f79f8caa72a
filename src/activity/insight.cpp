// Insight: per-thread shards of the minute series, the hour's top lists and the relay time
// histogram, merged when read.
#include "activity/insight.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "core/threads.h"

namespace sv {
namespace {

// floor rather than truncation, so a time 30 seconds before the epoch lands in minute -1, not
// minute 0.
int64_t minutesSinceEpoch(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()).count();
}

// Floor division for negative minutes: minute 59 gives hour 0, minute -1 gives (-1 - 59) / 60 = -1
// where plain division would give 0.
int64_t hourOf(int64_t minute) { return minute >= 0 ? minute / 60 : (minute - 59) / 60; }

// A client's top-list key: '4' or '6' and the address bytes, so counting formats no text.
std::string_view clientKey(const ClientAddress& a, char (&key)[17]) {
    // A client without an address yields an empty view, which Answered takes as no client to
    // count.
    if (a.family == ClientAddress::Family::None) return {};
    size_t n = a.family == ClientAddress::Family::V4 ? 4 : 16;
    // The key is a family tag then the raw bytes, 5 bytes for V4 and 17 for V6; the returned view
    // points into `key`, so `key` must outlive it.
    key[0] = a.family == ClientAddress::Family::V4 ? '4' : '6';
    std::memcpy(key + 1, a.bytes.data(), n);
    return {key, n + 1};
}

std::string clientKeyText(std::string_view key) {
    char text[INET6_ADDRSTRLEN] = "";
    // Only keys shaped as clientKey makes them become address text; any other key comes back
    // unchanged.
    if (key.size() == 5 && key[0] == '4') inet_ntop(AF_INET, key.data() + 1, text, sizeof text);
    else if (key.size() == 17 && key[0] == '6') inet_ntop(AF_INET6, key.data() + 1, text, sizeof text);
    else return std::string(key);
    return text;
}

// Drops the port (stored as 0, since clients are counted by address alone); text that parses as
// neither family yields a None address, which counts no client.
ClientAddress parseClient(std::string_view source) {
    std::string host(clientAddress(source));
    uint8_t bytes[16];
    if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return ClientAddress::v4(bytes, 0);
    if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) return ClientAddress::v6(bytes, 0);
    return {};
}

size_t bucketOf(std::chrono::nanoseconds elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    // lower_bound picks the first bound not below the time, so a time equal to a bound falls in
    // that bound's bucket: 0.001 s goes to 0, 0.003 s to 2, anything over 5 s to 12, the last
    // bucket.
    auto it = std::lower_bound(kRelayTimeBounds.begin(), kRelayTimeBounds.end(), seconds);
    return static_cast<size_t>(it - kRelayTimeBounds.begin());
}

// Sums keys over several lists and keeps the `top` largest.
class TopMerge {
public:
    // Count and error of a key both add up over every list passed in, whether a shard's or an
    // hour's.
    void add(const TopList& list) {
        for (const TopList::Entry& e : list.Sorted()) {
            auto& [count, error] = sums_[e.key];
            count += e.count;
            error += e.error;
        }
    }
    std::vector<TopList::Entry> top(size_t n) const {
        std::vector<TopList::Entry> out;
        out.reserve(sums_.size());
        for (const auto& [key, v] : sums_) out.push_back({key, v.first, v.second});
        // Largest count first; equal counts are ordered by key, so ties come out the same on every
        // read.
        std::sort(out.begin(), out.end(), [](const TopList::Entry& a, const TopList::Entry& b) {
            return a.count != b.count ? a.count > b.count : a.key < b.key;
        });
        if (out.size() > n) out.resize(n);
        return out;
    }

private:
    // Per key: the summed count, then the summed error.
    std::map<std::string, std::pair<uint64_t, uint64_t>, std::less<>> sums_;
};

}  // namespace

std::string_view clientAddress(std::string_view source) {
    if (source.starts_with('[')) {
        size_t close = source.find(']');
        // A '[' with no ']' returns the text whole.
        return close == std::string_view::npos ? source : source.substr(1, close - 1);
    }
    size_t colon = source.rfind(':');
    // One colon: IPv4 with a port. More (a bare IPv6 address) or none: as it is.
    if (colon == std::string_view::npos || source.find(':') != colon) return source;
    return source.substr(0, colon);
}

// One slot of the hourly ring; hour -1 marks a slot never filled.
struct Insight::Hour {
    int64_t hour = -1;
    TopList blocked{kTopCapacity}, queried{kTopCapacity}, clients{kTopCapacity};
};

// One shard per thread group; mu guards every field, and retireHour runs while it is held.
struct Insight::Shard {
    std::mutex mu;
    MinuteSeries series;
    int64_t hour = -1;  // the hour the top lists below are counting
    TopList blocked{kTopCapacity}, queried{kTopCapacity}, clients{kTopCapacity};
    RelayTimeHistogram relayTimes;
};

Insight::Insight(Now now) : now_(now), hours_(std::make_unique<Hour[]>(kHours)) {}

// Deletes each shard that shard() made; cells never used hold null, and deleting null does
// nothing.
Insight::~Insight() {
    for (auto& s : shards_) delete s.load();
}

// Threads whose shard numbers agree modulo kShards share a shard, which is why its fields stay
// behind mu.
Insight::Shard& Insight::shard() const {
    std::atomic<Shard*>& cell = shards_[threadShard() % kShards];
    Shard* s = cell.load(std::memory_order_acquire);
    if (s) return *s;
    // Made on first use, so idle shards cost nothing; a thread that loses the race drops its own.
    auto made = std::make_unique<Shard>();
    // On success the cell owns the new shard; on failure compare_exchange has loaded the winner
    // into s and `made` frees the unused one.
    if (cell.compare_exchange_strong(s, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *s;
}

void Insight::retireHour(Shard& s) const {
    // A shard never stamped (hour -1) or with nothing counted has nothing to hand over; blocked
    // entries are only added alongside queried ones.
    if (s.hour < 0 || (s.queried.size() == 0 && s.clients.size() == 0)) return;
    std::lock_guard lock(hoursMu_);
    // hour % kHours picks the slot: hours 100 and 124 share slot 4.
    Hour& h = hours_[static_cast<size_t>(s.hour % kHours)];
    if (h.hour != s.hour) {
        // Only a newer hour may take a slot; a list from an hour already overwritten is dropped.
        if (h.hour > s.hour) return;
        // An older occupant gives way: its lists are cleared before this hour's are merged in.
        h.hour = s.hour;
        h.blocked.Clear();
        h.queried.Clear();
        h.clients.Clear();
    }
    h.blocked.Merge(s.blocked);
    h.queried.Merge(s.queried);
    h.clients.Merge(s.clients);
}

void Insight::Answered(QueryOutcome outcome, std::string_view domain, std::string_view source) {
    Answered(outcome, domain, parseClient(source));
}

void Insight::Answered(QueryOutcome outcome, std::string_view domain, const ClientAddress& source) {
    Answered(outcome, domain, source, now_());
}

void Insight::Answered(QueryOutcome outcome, std::string_view domain, const ClientAddress& source,
                       std::chrono::system_clock::time_point at) {
    char key[17];
    std::string_view client = clientKey(source, key);
    size_t domainHash = domain.empty() ? 0 : TopList::Hash(domain);  // one hash for both lists
    int64_t minute = minutesSinceEpoch(at);
    int64_t hour = hourOf(minute);
    Shard& s = shard();
    std::lock_guard lock(s.mu);
    s.series.Count(minute, outcome);
    // retireHour reads s.hour, so the old hour is handed over before the stamp moves on and the
    // lists restart empty.
    if (s.hour != hour) {
        retireHour(s);
        s.hour = hour;
        s.blocked.Clear();
        s.queried.Clear();
        s.clients.Clear();
    }
    // A query with no name counts in the minute series only.
    if (!domain.empty()) {
        s.queried.Add(domain, domainHash, 1);
        if (outcome == QueryOutcome::Blocked) s.blocked.Add(domain, domainHash, 1);
    }
    if (!client.empty()) s.clients.Add(client);
}

void Insight::RelayTime(std::chrono::nanoseconds elapsed) {
    int64_t minute = minutesSinceEpoch(now_());
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    Shard& s = shard();
    std::lock_guard lock(s.mu);
    // A negative elapsed time is clamped to zero before the unsigned cast.
    s.series.RelayTime(minute, static_cast<uint64_t>(std::max<int64_t>(micros, 0)));
    ++s.relayTimes.counts[bucketOf(elapsed)];
    ++s.relayTimes.count;
    s.relayTimes.sumSeconds += std::chrono::duration<double>(elapsed).count();
}

namespace {

void addTo(RelayTimeHistogram& sum, const RelayTimeHistogram& h) {
    for (size_t i = 0; i < sum.counts.size(); ++i) sum.counts[i] += h.counts[i];
    sum.count += h.count;
    sum.sumSeconds += h.sumSeconds;
}

}  // namespace

// Only shards already made are visited, each under its own lock.
RelayTimeHistogram Insight::RelayTimes() const {
    RelayTimeHistogram out;
    for (auto& cell : shards_) {
        if (Shard* s = cell.load(std::memory_order_acquire)) {
            std::lock_guard lock(s->mu);
            addTo(out, s->relayTimes);
        }
    }
    return out;
}

InsightSnapshot Insight::Read(size_t top) const {
    InsightSnapshot out;
    out.lastMinute = minutesSinceEpoch(now_());
    int64_t hour = hourOf(out.lastMinute);
    // Pre-sized so every shard's AddTo sums into the same window, aligned on lastMinute.
    out.minutes.assign(MinuteSeries::kMinutes, MinuteCounts{});
    TopMerge blocked, queried, clients;
    for (auto& cell : shards_) {
        Shard* s = cell.load(std::memory_order_acquire);
        if (!s) continue;
        std::lock_guard lock(s->mu);
        s->series.AddTo(out.minutes, out.lastMinute);
        addTo(out.relayTimes, s->relayTimes);
        // Lists still counting the current hour are merged live, without passing through the ring.
        if (s->hour == hour) {
            blocked.add(s->blocked);
            queried.add(s->queried);
            clients.add(s->clients);
        } else {
            // A shard that has been idle since an earlier hour hands its lists over now.
            retireHour(*s);
            // Stamping -1 makes a later Answered or Read skip retiring these lists a second time,
            // as retireHour returns early on hour -1.
            s->hour = -1;
            s->blocked.Clear();
            s->queried.Clear();
            s->clients.Clear();
        }
    }
    {
        // Taken with no shard lock held, keeping the order shard lock first, hoursMu_ second.
        std::lock_guard lock(hoursMu_);
        for (int64_t i = 0; i < kHours; ++i) {
            const Hour& h = hours_[static_cast<size_t>(i)];
            // Keeps the 24 hours ending with the current one: at hour 500, slots stamped 477 to
            // 500 count, while older stamps and the -1 of unfilled slots are skipped.
            if (h.hour <= hour - kHours || h.hour > hour) continue;
            blocked.add(h.blocked);
            queried.add(h.queried);
            clients.add(h.clients);
        }
    }
    out.topBlocked = blocked.top(top);
    out.topQueried = queried.top(top);
    out.topClients = clients.top(top);
    // Only the at most `top` clients returned are turned into text, so the merge itself formats
    // nothing.
    for (TopList::Entry& e : out.topClients) e.key = clientKeyText(e.key);
    return out;
}

}  // namespace sv
