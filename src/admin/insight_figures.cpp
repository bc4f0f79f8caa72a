// The dashboard summary and the metrics exposition.
#include "admin/insight_figures.h"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

#include "activity/insight.h"
#include "activity/stats.h"
#include "admin/admin.h"
#include "admin/figures.h"
#include "admin/host_names.h"
#include "config/config.h"
#include "dns/answer_cache.h"
#include "lists/lists.h"
#include "localnames/local_names_store.h"
#include "querylog/query_log.h"
#include "state/status.h"

namespace sv {
namespace {

using nlohmann::json;

// Each top list in the summary is cut to this many entries.
constexpr size_t kTopEntries = 10;

// The first minute (since the epoch) of the local day that contains `now`.
int64_t localMidnightMinute(TimePoint now) {
    std::time_t t = Clock::to_time_t(now);
    std::tm local{};
    // The time is converted to the local calendar. Zeroing hour, minute and second gives the day's
    // start. tm_isdst -1 lets mktime work out daylight saving for that moment.
    localtime_r(&t, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    // Seconds become whole minutes: 14:37 local time maps to the minute of 00:00 the same day.
    return static_cast<int64_t>(std::mktime(&local)) / 60;
}

json topJson(const std::vector<TopList::Entry>& entries) {
    json out = json::array();
    for (const auto& e : entries) out.push_back({{"name", e.key}, {"count", e.count}});
    return out;
}

// The clients' list also gives each client's host name once a reverse look-up has found one.
json clientsJson(const std::vector<TopList::Entry>& entries, HostNames* names) {
    json out = topJson(entries);
    if (!names) return out;
    for (json& client : out) {
        // A pending name (nothing) starts or waits on a look-up as a side effect, so later polls
        // of the summary gain host fields. An empty name means none, and no host is added.
        std::optional<std::string> host = names->Name(client["name"].get<std::string>());
        if (host && !host->empty()) client["host"] = *host;
    }
    return out;
}

// Seconds since the epoch as a double, keeping any fraction.
double seconds(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

bool localNamesInUse(const AdminContext& c) {
    if (!c.localNames) return false;
    // Local figures show once any local names exist, or once any local query was ever counted, so
    // they stay visible after the names are emptied.
    return !c.localNames->snapshot()->empty() || c.stats.Get("LocalQueries") > 0;
}

std::string summaryJson(const AdminContext& c, TimePoint now) {
    // Without insight, an empty snapshot gets the current minute as lastMinute, so the series
    // still ends at now.
    InsightSnapshot s = c.insight ? c.insight->Read(kTopEntries) : InsightSnapshot{};
    if (!c.insight) s.lastMinute = std::chrono::floor<std::chrono::minutes>(now.time_since_epoch()).count();
    // Pads missing minutes with zero counts, or cuts extra ones, so every series has exactly
    // kMinutes points.
    s.minutes.resize(MinuteSeries::kMinutes);

    // start is the Unix time of the window's first minute: with 60 minutes and lastMinute 1000,
    // that is 941 × 60 seconds.
    json series = {{"start", (s.lastMinute - MinuteSeries::kMinutes + 1) * 60}, {"step", 60}};
    json queries = json::array(), blocked = json::array(), cached = json::array(), relayed = json::array(),
         errors = json::array(), timeouts = json::array(), relayMs = json::array(), local = json::array();
    const bool withLocal = localNamesInUse(c);
    int64_t first = s.lastMinute - MinuteSeries::kMinutes + 1, midnight = localMidnightMinute(now);
    uint64_t todayQueries = 0, todayBlocked = 0;
    for (size_t i = 0; i < s.minutes.size(); ++i) {
        const MinuteCounts& m = s.minutes[i];
        queries.push_back(m.queries);
        blocked.push_back(m.blocked);
        cached.push_back(m.cached);
        relayed.push_back(m.relayed);
        errors.push_back(m.errors);
        timeouts.push_back(m.timeouts);
        if (withLocal) local.push_back(m.local);
        // Average relay time in ms: 3 relays taking 45000 µs in all give 15. A minute without
        // relays gives null rather than 0.
        if (m.relays) relayMs.push_back(static_cast<double>(m.relayMicros) / m.relays / 1000.0);
        else relayMs.push_back(nullptr);
        // Today's totals add only minutes in the window from local midnight on, so they cover no
        // more of the day than the series holds.
        if (first + static_cast<int64_t>(i) >= midnight) {
            todayQueries += m.queries;
            todayBlocked += m.blocked;
        }
    }
    series["queries"] = std::move(queries);
    series["blocked"] = std::move(blocked);
    series["cached"] = std::move(cached);
    series["relayed"] = std::move(relayed);
    series["errors"] = std::move(errors);
    series["timeouts"] = std::move(timeouts);
    series["relayMs"] = std::move(relayMs);
    if (withLocal) series["local"] = std::move(local);

    json counters = json::object();
    for (const char* name : {"Queries", "BlockedQueries", "RelayedQueries", "QueryErrors", "RelayedQueryTimeouts"})
        counters[name] = c.stats.Get(name);
    if (withLocal) counters["LocalQueries"] = c.stats.Get("LocalQueries");

    // The blocked share is a percentage: 50 blocked of 200 gives 25. With no queries today it is
    // 0, not a division by zero.
    double share = todayQueries ? 100.0 * static_cast<double>(todayBlocked) / static_cast<double>(todayQueries) : 0;
    json out = {
        {"now", static_cast<int64_t>(seconds(now))},
        {"counters", std::move(counters)},
        {"today", {{"queries", todayQueries}, {"blocked", todayBlocked}, {"blockedShare", share}}},
        {"series", std::move(series)},
        {"top", {{"blocked", topJson(s.topBlocked)}, {"queried", topJson(s.topQueried)}, {"clients", clientsJson(s.topClients, c.hostNames)}}},
    };
    // The queryLog key is present only when a query log is configured.
    if (c.queryLog) {
        QueryLogState q = c.queryLog->state();
        out["queryLog"] = {{"state", stateText(q.kind)}, {"rowsWritten", q.rowsWritten},
                           {"rowsDropped", q.rowsDropped}, {"pauses", q.pauses}};
    }
    // Without an upstreams source, or with an empty list, the upstreams key is left out.
    std::vector<dns::UpstreamStatus> upstreams = c.upstreams ? c.upstreams() : std::vector<dns::UpstreamStatus>{};
    if (!upstreams.empty()) {
        json list = json::array();
        for (const auto& u : upstreams) {
            json item = {{"name", u.name}, {"up", u.up}, {"queries", u.queries}, {"failures", u.failures},
                         {"connections", u.connections}};
            // A negative latency means none measured yet and becomes null.
            item["latencyMs"] = u.latencyMs < 0 ? json(nullptr) : json(u.latencyMs);
            list.push_back(std::move(item));
        }
        out["upstreams"] = std::move(list);
    }
    return out.dump();
}

namespace {

// Builds text in the Prometheus exposition format: family writes the HELP and TYPE lines, and
// sample writes one "name{labels} value" line beneath them.
class Exposition {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    }
    void sample(std::string_view name, double value, std::string_view labels = {}) {
        out_ << name;
        if (!labels.empty()) out_ << '{' << labels << '}';
        out_ << ' ' << number(value) << '\n';
    }
    void one(std::string_view name, std::string_view type, std::string_view help, double value) {
        family(name, type, help);
        sample(name, value);
    }
    std::string text() const { return out_.str(); }

private:
    static std::string number(double v) {
        // Whole values below 9e15 in magnitude print as plain integers (3.0 as "3"). Others use 17
        // significant digits, enough to read the same double back (0.25 as "0.25").
        if (v == static_cast<double>(static_cast<int64_t>(v)) && std::abs(v) < 9e15) return std::to_string(static_cast<int64_t>(v));
        std::ostringstream s;
        s.precision(17);
        s << v;
        return s.str();
    }
    std::ostringstream out_;
};

std::string escapeLabel(std::string_view s) {
    std::string out;
    for (char ch : s) {
        // Backslash, quote and newline are escaped as label values in the exposition format
        // require; every other byte is kept.
        if (ch == '\\' || ch == '"') out += '\\';
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
    return out;
}

}  // namespace

std::string metricsText(const AdminContext& c) {
    Exposition e;
    // Each counter call emits one family with a single sample read from the named stats key.
    auto counter = [&](std::string_view metric, std::string_view help, std::string_view stat) {
        e.one(metric, "counter", help, static_cast<double>(c.stats.Get(stat)));
    };
    e.family("sorvanta_build_info", "gauge", "The running version.");
    // build_info is always 1; the version is carried in its label.
    e.sample("sorvanta_build_info", 1, "version=\"" + escapeLabel(Version) + "\"");

    counter("sorvanta_dns_queries_total", "DNS queries handled.", "Queries");
    counter("sorvanta_dns_blocked_queries_total", "Queries answered with the blocked answer.", "BlockedQueries");
    counter("sorvanta_dns_relayed_queries_total", "Queries answered from the cache or by the upstream server.",
            "RelayedQueries");
    counter("sorvanta_dns_relayed_query_timeouts_total", "Relays to the upstream server that timed out.",
            "RelayedQueryTimeouts");
    counter("sorvanta_dns_query_errors_total", "Queries that failed.", "QueryErrors");
    // Same test as the summary, so the metric appears exactly when the dashboard shows local
    // figures.
    if (localNamesInUse(c))
        counter("sorvanta_dns_local_queries_total", "Queries answered from local names.", "LocalQueries");

    counter("sorvanta_cache_attempts_total", "Answer cache look-ups.", "cache.server.attempts");
    counter("sorvanta_cache_hits_total", "Answer cache look-ups that found a live entry.", "cache.server.hits");
    counter("sorvanta_cache_misses_total", "Answer cache look-ups that found none.", "cache.server.misses");
    counter("sorvanta_cache_evictions_total", "Expired entries removed from the answer cache.", "cache.server.evictions");
    CacheFigures cache = c.cacheServ.cacheStats();
    e.family("sorvanta_cache_entries", "gauge", "Entries in the answer cache, live or expired.");
    // One gauge with two samples, told apart by the state label.
    e.sample("sorvanta_cache_entries", static_cast<double>(cache.active), "state=\"active\"");
    e.sample("sorvanta_cache_entries", static_cast<double>(cache.expired), "state=\"expired\"");

    counter("sorvanta_block_server_requests_total", "Requests to the block server's placeholders.",
            "block.server.requests");
    e.family("sorvanta_block_server_responses_total", "counter", "Block server placeholders by kind.");
    // One sample per kind, read from the stats key "block.server." followed by the kind.
    for (const char* kind : {"html", "css", "js", "gif", "png", "jpg", "ico", "swf", "unknown"})
        e.sample("sorvanta_block_server_responses_total",
                 static_cast<double>(c.stats.Get(std::string("block.server.") + kind)),
                 std::string("kind=\"") + kind + "\"");

    e.family("sorvanta_list_domains", "gauge", "Domains in each list.");
    const std::pair<const char*, const Store*> lists[] = {
        {"blocklist", &c.lists.blocklist},       {"custom_blocklist", &c.lists.customBlocklist},
        {"external_blocklist", &c.lists.externalBlocklist}, {"exceptions", &c.lists.exceptions},
        {"external_exceptions", &c.lists.externalExceptions},
    };
    // One sample per list, labelled with its name and counted by the store's Count().
    for (const auto& [name, store] : lists)
        e.sample("sorvanta_list_domains", static_cast<double>(store->Count()), std::string("list=\"") + name + "\"");
    e.one("sorvanta_blocklist_updated_timestamp_seconds", "gauge",
          "When the downloaded blocklist file was last written (Unix time).", seconds(c.status.BlocklistUpdated()));
    // Both run metrics appear only after an update run has been recorded.
    if (std::optional<UpdateRun> run = c.status.LastUpdateRun()) {
        e.one("sorvanta_blocklist_update_last_run_timestamp_seconds", "gauge",
              "When the last blocklist update run ended (Unix time).", seconds(run->ended));
        e.one("sorvanta_blocklist_update_last_run_success", "gauge",
              "1 when the last blocklist update run left the list up to date, else 0.", run->succeeded ? 1 : 0);
    }

    if (c.insight) {
        RelayTimeHistogram h = c.insight->RelayTimes();
        e.family("sorvanta_relay_duration_seconds", "histogram", "Time until the upstream server answered a relay.");
        uint64_t cumulative = 0;
        for (size_t i = 0; i < kRelayTimeBounds.size(); ++i) {
            // Buckets are cumulative: counts 2 and 3 in the first two buckets give 2 and 5.
            cumulative += h.counts[i];
            std::ostringstream le;
            // Each bound is formatted by the stream's default formatting inside the le label.
            le << "le=\"" << kRelayTimeBounds[i] << '"';
            e.sample("sorvanta_relay_duration_seconds_bucket", static_cast<double>(cumulative), le.str());
        }
        // The +Inf bucket uses the total count, so it holds every relay, including any above the
        // last bound.
        e.sample("sorvanta_relay_duration_seconds_bucket", static_cast<double>(h.count), "le=\"+Inf\"");
        e.sample("sorvanta_relay_duration_seconds_sum", h.sumSeconds);
        e.sample("sorvanta_relay_duration_seconds_count", static_cast<double>(h.count));
    }

    std::vector<dns::UpstreamStatus> upstreams = c.upstreams ? c.upstreams() : std::vector<dns::UpstreamStatus>{};
    if (!upstreams.empty()) {
        // For each metric, one family with one sample per upstream, labelled by its escaped name.
        // value(u) is cast to double.
        auto each = [&](const char* metric, const char* type, const char* help, auto value) {
            e.family(metric, type, help);
            for (const auto& u : upstreams)
                e.sample(metric, static_cast<double>(value(u)), "upstream=\"" + escapeLabel(u.name) + "\"");
        };
        each("sorvanta_upstream_up", "gauge", "1 while the upstream server is in use, 0 while it is backed off.",
             [](const dns::UpstreamStatus& u) { return u.up ? 1 : 0; });
        each("sorvanta_upstream_latency_seconds", "gauge", "Smoothed time until the upstream server answered.",
             [](const dns::UpstreamStatus& u) { return u.latencyMs < 0 ? 0 : u.latencyMs / 1000.0; });
        each("sorvanta_upstream_queries_total", "counter", "Queries sent to the upstream server.",
             [](const dns::UpstreamStatus& u) { return u.queries; });
        each("sorvanta_upstream_failures_total", "counter", "Queries the upstream server failed or let time out.",
             [](const dns::UpstreamStatus& u) { return u.failures; });
        each("sorvanta_upstream_connections_total", "counter", "Connections (TLS handshakes) opened to the upstream server.",
             [](const dns::UpstreamStatus& u) { return u.connections; });
    }

    if (c.queryLog) {
        QueryLogState q = c.queryLog->state();
        e.one("sorvanta_querylog_rows_written_total", "counter", "Rows written to the query log.",
              static_cast<double>(q.rowsWritten));
        e.one("sorvanta_querylog_rows_dropped_total", "counter",
              "Rows the query log did not keep: its writer was behind, or logging was paused.",
              static_cast<double>(q.rowsDropped));
        e.one("sorvanta_querylog_pauses_total", "counter",
              "Times logging paused (disk full, the file locked by another program).", static_cast<double>(q.pauses));
        e.one("sorvanta_querylog_paused", "gauge", "1 while query logging is paused, else 0.",
              q.kind == QueryLogState::Kind::Paused ? 1 : 0);
    }

    e.one("sorvanta_start_time_seconds", "gauge", "When the server started (Unix time).", seconds(c.status.StartedTime()));
    ProcessFigures p = readProcessFigures();
    // Process figures appear only when reading them succeeded. The thread count and heap figure
    // below are always emitted.
    if (p.ok) {
        e.one("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.", p.cpuSeconds);
        e.one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.residentBytes);
        e.one("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", p.virtualBytes);
        e.one("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.",
              p.startTime);
        e.one("process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
        e.one("process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
    }
    e.one("process_threads", "gauge", "Threads of the process.", static_cast<double>(numTasks()));
    HeapFigures heap = readHeapFigures();
    e.one("sorvanta_heap_allocated_bytes", "gauge", "Bytes allocated on the heap.", static_cast<double>(heap.alloc));
    return e.text();
}

}  // namespace sv
