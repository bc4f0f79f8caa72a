// The dashboard summary and the metrics exposition.
#include "admin/insight_figures.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "activity/insight.h"
#include "activity/stats.h"
#include "admin/admin.h"
#include "admin/figures.h"
#include "admin/host_names.h"
#include "config/config.h"
#include "core/file.h"
#include "dns/answer_cache.h"
#include "lists/lists.h"
#include "state/status.h"

namespace sv {
namespace {

using nlohmann::json;

constexpr size_t kTopEntries = 10;

// The first minute (since the epoch) of the local day that contains `now`.
int64_t localMidnightMinute(TimePoint now) {
    std::time_t t = Clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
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
        std::optional<std::string> host = names->Name(client["name"].get<std::string>());
        if (host && !host->empty()) client["host"] = *host;
    }
    return out;
}

double seconds(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

std::string summaryJson(const AdminContext& c, TimePoint now) {
    InsightSnapshot s = c.insight ? c.insight->Read(kTopEntries) : InsightSnapshot{};
    if (!c.insight) s.lastMinute = std::chrono::floor<std::chrono::minutes>(now.time_since_epoch()).count();
    s.minutes.resize(MinuteSeries::kMinutes);

    json series = {{"start", (s.lastMinute - MinuteSeries::kMinutes + 1) * 60}, {"step", 60}};
    json queries = json::array(), blocked = json::array(), cached = json::array(), relayed = json::array(),
         errors = json::array(), timeouts = json::array(), relayMs = json::array();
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
        if (m.relays) relayMs.push_back(static_cast<double>(m.relayMicros) / m.relays / 1000.0);
        else relayMs.push_back(nullptr);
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

    json counters = json::object();
    for (const char* name : {"Queries", "BlockedQueries", "RelayedQueries", "QueryErrors", "RelayedQueryTimeouts"})
        counters[name] = c.stats.Get(name);

    double share = todayQueries ? 100.0 * static_cast<double>(todayBlocked) / static_cast<double>(todayQueries) : 0;
    json out = {
        {"now", static_cast<int64_t>(seconds(now))},
        {"counters", std::move(counters)},
        {"today", {{"queries", todayQueries}, {"blocked", todayBlocked}, {"blockedShare", share}}},
        {"series", std::move(series)},
        {"top", {{"blocked", topJson(s.topBlocked)}, {"queried", topJson(s.topQueried)}, {"clients", clientsJson(s.topClients, c.hostNames)}}},
    };
    return out.dump();
}

namespace {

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
        if (v == static_cast<double>(static_cast<int64_t>(v)) && std::abs(v) < 9e15) return std::to_string(static_cast<int64_t>(v));
        std::ostringstream s;
        s.precision(17);
        s << v;
        return s.str();
    }
    std::ostringstream out_;
};

struct ProcessFigures {
    double cpuSeconds = 0, startTime = 0, virtualBytes = 0, residentBytes = 0, openFds = 0, maxFds = 0;
    bool ok = false;
};

#ifdef _WIN32
ProcessFigures readProcessFigures() {
    ProcessFigures f;
    HANDLE self = ::GetCurrentProcess();
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(self, &created, &exited, &kernel, &user)) return f;
    // FILETIME: 100 ns steps since 1601-01-01.
    auto count = [](FILETIME t) { return static_cast<double>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime); };
    f.cpuSeconds = (count(kernel) + count(user)) / 1e7;
    f.startTime = count(created) / 1e7 - 11644473600.0;
    PROCESS_MEMORY_COUNTERS_EX mem{};
    if (::GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem)) {
        f.residentBytes = static_cast<double>(mem.WorkingSetSize);
        f.virtualBytes = static_cast<double>(mem.PrivateUsage);
    }
    DWORD handles = 0;
    if (::GetProcessHandleCount(self, &handles)) f.openFds = handles;
    f.maxFds = 1 << 24;  // the per-process handle limit
    f.ok = true;
    return f;
}
#else
ProcessFigures readProcessFigures() {
    ProcessFigures f;
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return f;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> v{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // v[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
    if (v.size() < 22) return f;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    f.cpuSeconds = (std::stod(v[11]) + std::stod(v[12])) / ticks;
    f.virtualBytes = std::stod(v[20]);
    f.residentBytes = std::stod(v[21]) * static_cast<double>(sysconf(_SC_PAGESIZE));
    std::ifstream procStat("/proc/stat");
    for (std::string key; procStat >> key;) {
        if (key == "btime") {
            double boot = 0;
            procStat >> boot;
            f.startTime = boot + std::stod(v[19]) / ticks;
            break;
        }
    }
    if (Result<std::vector<std::string>> fds = listDirectory("/proc/self/fd"); !fds.error)
        f.openFds = static_cast<double>(fds.value.size()) - 1;  // less the listing's own stream
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) f.maxFds = static_cast<double>(limit.rlim_cur);
    f.ok = true;
    return f;
}
#endif

std::string escapeLabel(std::string_view s) {
    std::string out;
    for (char ch : s) {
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
    auto counter = [&](std::string_view metric, std::string_view help, std::string_view stat) {
        e.one(metric, "counter", help, static_cast<double>(c.stats.Get(stat)));
    };
    e.family("sorvanta_build_info", "gauge", "The running version.");
    e.sample("sorvanta_build_info", 1, "version=\"" + escapeLabel(Version) + "\"");

    counter("sorvanta_dns_queries_total", "DNS queries handled.", "Queries");
    counter("sorvanta_dns_blocked_queries_total", "Queries answered with the blocked answer.", "BlockedQueries");
    counter("sorvanta_dns_relayed_queries_total", "Queries answered from the cache or by the upstream server.",
            "RelayedQueries");
    counter("sorvanta_dns_relayed_query_timeouts_total", "Relays to the upstream server that timed out.",
            "RelayedQueryTimeouts");
    counter("sorvanta_dns_query_errors_total", "Queries that failed.", "QueryErrors");

    counter("sorvanta_cache_attempts_total", "Answer cache look-ups.", "cache.server.attempts");
    counter("sorvanta_cache_hits_total", "Answer cache look-ups that found a live entry.", "cache.server.hits");
    counter("sorvanta_cache_misses_total", "Answer cache look-ups that found none.", "cache.server.misses");
    counter("sorvanta_cache_evictions_total", "Expired entries removed from the answer cache.", "cache.server.evictions");
    CacheFigures cache = c.cacheServ.cacheStats();
    e.family("sorvanta_cache_entries", "gauge", "Entries in the answer cache, live or expired.");
    e.sample("sorvanta_cache_entries", static_cast<double>(cache.active), "state=\"active\"");
    e.sample("sorvanta_cache_entries", static_cast<double>(cache.expired), "state=\"expired\"");

    counter("sorvanta_block_server_requests_total", "Requests to the block server's placeholders.",
            "block.server.requests");
    e.family("sorvanta_block_server_responses_total", "counter", "Block server placeholders by kind.");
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
    for (const auto& [name, store] : lists)
        e.sample("sorvanta_list_domains", static_cast<double>(store->Count()), std::string("list=\"") + name + "\"");
    e.one("sorvanta_blocklist_updated_timestamp_seconds", "gauge",
          "When the downloaded blocklist file was last written (Unix time).", seconds(c.status.BlocklistUpdated()));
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
            cumulative += h.counts[i];
            std::ostringstream le;
            le << "le=\"" << kRelayTimeBounds[i] << '"';
            e.sample("sorvanta_relay_duration_seconds_bucket", static_cast<double>(cumulative), le.str());
        }
        e.sample("sorvanta_relay_duration_seconds_bucket", static_cast<double>(h.count), "le=\"+Inf\"");
        e.sample("sorvanta_relay_duration_seconds_sum", h.sumSeconds);
        e.sample("sorvanta_relay_duration_seconds_count", static_cast<double>(h.count));
    }

    e.one("sorvanta_start_time_seconds", "gauge", "When the server started (Unix time).", seconds(c.status.StartedTime()));
    ProcessFigures p = readProcessFigures();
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
