// The query log under realistic traffic: what the writer sustains, what a row costs on disk and on
// the DNS thread that hands it over, and how fast the admin's searches answer.
//
//   bench_querylog write <dir> [rows]   generate rows (default 10,000,000) through the real rings
//                                       and writer into <dir>/querylog.db; rows/s, writer CPU,
//                                       hand-over cost, bytes per row by table and index
//   bench_querylog search <dir>         first pages of name, client and other searches on it
//   bench_querylog handover <dir>       what record() costs the DNS thread: processor time per
//                                       call with the writer running, rows taken and rows dropped
//
// Traffic: 400,000 names drawn with a Zipf law (s = 1), 300 clients (Zipf, s = 0.8) with names
// and groups, 15% blocked (list sources, the custom list, rules), 45% from the cache, 37%
// relayed (two plain upstreams and one over TLS), 1% local, 2% errors; A, AAAA, HTTPS and some
// other types; answers that repeat per name. Rows are spaced 100 ms apart on average (a busy home
// network), so 10,000,000 rows span about 12 days ending now.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "querylog/query_log.h"
#include "querylog/sqlite_db.h"

namespace {

using namespace sv;
using Clock = std::chrono::steady_clock;

constexpr int kNames = 400'000;
constexpr int kClients = 300;
constexpr int64_t kSpacingMicros = 100'000;

const char* const kLabels[] = {"www", "api",   "cdn",  "img",  "static", "ads", "tracker", "telemetry",
                               "mail", "push", "sync", "time", "update", "m",   "app",     "graph"};
const char* const kTlds[] = {"com", "net", "org", "de", "io", "co.uk"};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int64_t wallMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Ranks drawn by a Zipf law over n items.
class Zipf {
public:
    Zipf(int n, double s) : cdf_(size_t(n)) {
        double sum = 0;
        for (int i = 0; i < n; ++i) cdf_[size_t(i)] = sum += 1.0 / std::pow(i + 1, s);
        for (double& c : cdf_) c /= sum;
    }
    int draw(std::mt19937_64& rng) {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        return int(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    }

private:
    std::vector<double> cdf_;
};

std::string nameOf(int rank) {
    // Popular ranks are spread over the label list, so no label is only popular or only rare.
    return std::string(kLabels[(rank * 7) % 16]) + ".site" + std::to_string(rank % 50'000) + "." +
           kTlds[(rank / 50'000 + rank) % 6];
}

struct Traffic {
    Zipf names{kNames, 1.0};
    Zipf clients{kClients, 0.8};
    std::vector<std::string> nameText;
    std::mt19937_64 rng{42};

    Traffic() {
        nameText.reserve(kNames);
        for (int i = 0; i < kNames; ++i) nameText.push_back(nameOf(i));
    }

    int percent() { return int(rng() % 100); }

    void fill(QueryLogRow& r, int64_t time) {
        const int rank = names.draw(rng);
        const int client = clients.draw(rng);
        r.time = time;
        r.name.set(nameText[size_t(rank)]);
        const int t = percent();
        r.type = t < 55 ? 1 : t < 85 ? 28 : t < 95 ? 65 : (t % 2 ? 16 : 12);
        r.cls = 1;
        uint8_t a[4] = {192, 168, uint8_t(client / 250), uint8_t(client % 250 + 2)};
        r.client = ClientIp::v4(a);
        if (client % 10 == 9) {
            uint8_t v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, uint8_t(client >> 8), uint8_t(client)};
            r.client = ClientIp::v6(v6);
        }
        r.clientName.set(client % 3 ? "device-" + std::to_string(client) : std::string());
        static const char* const groups[] = {"", "kids", "adults", "iot"};
        r.group.set(groups[client % 4]);
        r.protocol = t % 25 == 0 ? Protocol::Tcp : t % 97 == 0 ? Protocol::Tls : Protocol::Udp;
        r.reason.set("");
        r.upstream.set("");
        r.answer.set("");
        r.transport = Transport::None;
        r.reasonKind = ReasonKind::None;
        r.rcode = 0;
        const int v = percent();
        // A name's answers: one to three variants, the first most of the time.
        const int variant = percent() < 80 ? 0 : int(rng() % 3);
        char answer[96];
        if (r.type == 1)
            std::snprintf(answer, sizeof answer, rank % 5 == 0 ? "edge%d.cdn.example.net." : "10.%d.%d.%d 10.%d.%d.%d",
                          rank % 200, (rank / 200) % 250, variant, rank % 200, (rank / 200) % 250, variant + 1);
        else if (r.type == 28)
            std::snprintf(answer, sizeof answer, "2001:db8:%x:%x::%x", rank % 65536, rank / 65536, variant + 1);
        else
            answer[0] = 0;
        if (v < 15) {
            r.verdict = Verdict::Blocked;
            const int k = percent();
            static const char* const sources[] = {"https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts",
                                                  "https://urlhaus.abuse.ch/downloads/hostfile/",
                                                  "https://lists.example/ads-and-trackers.txt"};
            r.reasonKind = k < 70 ? ReasonKind::Source : k < 95 ? ReasonKind::List : ReasonKind::Rule;
            r.reason.set(k < 70 ? sources[k % 3] : k < 95 ? "custom blocklist" : "||ads.*^");
            if (r.type == 1) r.answer.set("192.168.1.2");
            r.duration = uint32_t(20 + rng() % 60);
        } else if (v < 60) {
            r.verdict = Verdict::Cached;
            r.answer.set(answer);
            r.duration = uint32_t(15 + rng() % 45);
        } else if (v < 97) {
            r.verdict = Verdict::Relayed;
            const int u = percent();
            r.upstream.set(u < 45 ? "192.168.1.1:53" : u < 90 ? "9.9.9.9:53" : "dns.quad9.net:853");
            r.transport = u < 90 ? Transport::Udp : Transport::Tls;
            r.answer.set(answer);
            if (percent() < 5) {
                r.rcode = 3;
                r.answer.set("");
            }
            r.duration = uint32_t(3000 + std::exp(std::uniform_real_distribution<double>(0, 11)(rng)));
        } else if (v < 98) {
            r.verdict = Verdict::Local;
            r.reason.set("router.lan");
            r.answer.set("192.168.1.1");
            r.duration = uint32_t(10 + rng() % 20);
        } else {
            r.verdict = Verdict::Error;
            r.reasonKind = percent() < 70 ? ReasonKind::Timeout : ReasonKind::Failure;
            r.reason.set(r.reasonKind == ReasonKind::Timeout ? "Relay Server Timeout" : "connection refused");
            r.upstream.set("9.9.9.9:53");
            r.transport = Transport::Udp;
            r.rcode = 2;
            r.duration = uint32_t(2'000'000 + rng() % 3'000'000);
        }
    }
};

std::atomic<int64_t> benchNow{0};
int64_t benchClock() { return benchNow.load(); }

void printTables(const std::string& path, int64_t rows) {
    Database db;
    if (Database::open(path, Database::Mode::ReadWrite, db)) return;
    Statement s;
    if (db.prepare("SELECT name, sum(pgsize), sum(unused) FROM dbstat GROUP BY name ORDER BY 2 DESC", s)) return;
    DbError e;
    std::printf("  %-28s %12s %9s %7s\n", "table or index", "bytes", "B/row", "unused");
    while (s.step(e))
        std::printf("  %-28s %12lld %9.2f %6.1f%%\n", std::string(s.text(0)).c_str(), (long long)s.integer(1),
                    double(s.integer(1)) / double(rows), 100.0 * double(s.integer(2)) / double(s.integer(1)));
}

int write(const std::string& dir, int64_t rows) {
    const std::string path = dir + "/querylog.db";
    std::remove(path.c_str());
    QueryLogOptions o;
    o.path = path;
    o.ringCapacity = 1 << 14;
    // The writer's capacity is measured here: at its normal priority, it does not yield to the
    // generator (or to the rest of a shared machine).
    o.lowPriority = false;
    const int64_t end = wallMicros();
    const int64_t start = end - rows * kSpacingMicros;
    benchNow = start;  // the file is made as if at the first row, and nothing is old enough to go
    o.now = benchClock;
    Traffic traffic;
    QueryLog log(o);
    QueryLogRow row;
    // The thread's first row registers its ring: not part of what is measured.
    traffic.fill(row, start);
    log.record(row);
    const auto t0 = Clock::now();
    const double cpu0 = threadCpuSeconds();
    double handOver = 0;  // processor time of record() alone, sampled
    int64_t sampled = 0, retries = 0;
    std::exponential_distribution<double> gap(1.0 / kSpacingMicros);
    int64_t time = start;
    int64_t lastReport = 0;
    uint64_t lastCpu = 0;
    auto reportAt = t0 + std::chrono::seconds(30);
    for (int64_t i = 0; i < rows; ++i) {
        time += std::max<int64_t>(1, int64_t(gap(traffic.rng)));
        traffic.fill(row, std::min(time, end));
        const bool sample = (i & 1023) == 0;
        const double c0 = sample ? threadCpuSeconds() : 0;
        bool taken = log.record(row);
        if (sample) {
            handOver += threadCpuSeconds() - c0;
            ++sampled;
        }
        // The benchmark wants every row: a full ring makes it wait (the DNS path would drop).
        while (!taken) {
            ++retries;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            taken = log.record(row);
        }
        if (Clock::now() > reportAt) {
            const QueryLogState s = log.state();
            const double rowsNow = double(s.rowsWritten - uint64_t(lastReport));
            std::printf("  %6.0f s: %lld rows written; last 30 s: %.0f rows/s, %.2f writer CPU us/row\n",
                        seconds(Clock::now() - t0), (long long)s.rowsWritten, rowsNow / 30.0,
                        double(s.writerCpuNanos - lastCpu) / 1000.0 / rowsNow);
            std::fflush(stdout);
            lastReport = int64_t(s.rowsWritten);
            lastCpu = s.writerCpuNanos;
            reportAt += std::chrono::seconds(30);
        }
    }
    const double producerCpu = threadCpuSeconds() - cpu0;
    while (log.state().rowsWritten < uint64_t(rows) + 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double wall = seconds(Clock::now() - t0);
    const QueryLogState s = log.state();
    log.stop();
    const double writerCpu = double(s.writerCpuNanos) / 1e9;
    std::printf("rows: %lld in %.1f s wall: %.0f rows/s\n", (long long)rows, wall, double(rows) / wall);
    std::printf("writer CPU: %.1f s: %.0f rows per writer CPU second (%.2f us/row)\n", writerCpu,
                double(rows) / writerCpu, writerCpu * 1e6 / double(rows));
    std::printf("hand-over on the producing thread: %.0f ns/row (sampled 1 in 1024); generator and hand-over "
                "together %.2f us/row\n",
                handOver * 1e9 / double(sampled), producerCpu * 1e6 / double(rows));
    std::printf("ring full, producer waited: %lld times; dropped by the writer: %llu\n", (long long)retries,
                (unsigned long long)(s.rowsDropped - uint64_t(retries)));
    FILE* f = std::fopen(path.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fclose(f);
    std::printf("file: %ld bytes, %.2f bytes/row (indexes and dictionaries included)\n", bytes,
                double(bytes) / double(rows));
    printTables(path, rows);
    return 0;
}

struct Timed {
    double firstMs = 0, medianMs = 0;
    size_t rows = 0;
};

template <class F>
Timed timeIt(F&& run) {
    Timed t;
    std::vector<double> ms;
    for (int i = 0; i < 6; ++i) {
        const auto a = Clock::now();
        t.rows = run();
        ms.push_back(seconds(Clock::now() - a) * 1000);
    }
    t.firstMs = ms[0];
    std::sort(ms.begin() + 1, ms.end());
    t.medianMs = ms[3];
    return t;
}

int search(const std::string& dir) {
    const std::string path = dir + "/querylog.db";
    // A start of the real log on the file: opening and checking it.
    {
        QueryLogOptions o;
        o.path = path;
        o.now = benchClock;
        benchNow = wallMicros();
        const auto a = Clock::now();
        QueryLog log(o);
        while (log.state().kind == QueryLogState::Kind::Starting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::printf("start on the file (open, check, ready to write): %.0f ms\n", seconds(Clock::now() - a) * 1000);
    }
    QueryLogReader reader(path);
    const Result<QueryLogPage> newest = reader.search({}, 0, 1);
    if (newest.error || newest.value.rows.empty()) {
        std::fprintf(stderr, "no rows in %s\n", path.c_str());
        return 1;
    }
    const int64_t last = newest.value.rows[0].time;
    struct Case {
        const char* what;
        QueryLogFilter filter;
    };
    auto name = [](const std::string& n) {
        QueryLogFilter f;
        f.name = n;
        return f;
    };
    auto clientHour = [last](const std::string& c) {
        QueryLogFilter f;
        f.client = c;
        f.from = last - 3'600'000'000;
        return f;
    };
    QueryLogFilter blocked;
    blocked.verdict = Verdict::Blocked;
    QueryLogFilter hourAgo;
    hourAgo.to = last - 3'600'000'000;
    const std::vector<Case> cases = {
        {"no filter", {}},
        {"name: the most asked name", name(nameOf(0))},
        {"name: a common site (\"site1.\")", name("site1.")},
        {"name: a label in 1/16 of names (\"tracker\")", name("tracker")},
        {"name: 11 sites, rarer (\"site4999\")", name("site4999")},
        {"name: one rare name", name(nameOf(300'001))},
        {"name: matches nothing", name("no-such-name")},
        {"name: 100% of names (\".\")", name(".")},
        {"client over the last hour: busiest", clientHour("192.168.0.2")},
        {"client over the last hour: a quiet one", clientHour("192.168.1.49")},
        {"client over the last hour: by name", clientHour("device-200")},
        {"verdict blocked", blocked},
        {"an hour ago and older", hourAgo},
    };
    std::printf("%-48s %9s %9s %6s\n", "first page of 100 rows", "first ms", "median ms", "rows");
    for (const Case& c : cases) {
        const Timed t = timeIt([&] {
            Result<QueryLogPage> p = reader.search(c.filter, 0, 100);
            if (p.error) std::fprintf(stderr, "%s: %s\n", c.what, p.error.message().c_str());
            return p.value.rows.size();
        });
        std::printf("%-48s %9.1f %9.1f %6zu\n", c.what, t.firstMs, t.medianMs, t.rows);
    }
    return 0;
}

int handover(const std::string& dir) {
    QueryLogOptions o;
    o.path = dir + "/handover.db";
    std::remove(o.path.c_str());
    QueryLog log(o);
    Traffic traffic;
    std::vector<QueryLogRow> rows(1000);
    for (QueryLogRow& r : rows) traffic.fill(r, wallMicros());
    log.record(rows[0]);  // the thread's ring
    // Bursts of 2,000 (half a ring), then a pause for the writer: every row is taken.
    double cpu = 0;
    int64_t calls = 0, taken = 0;
    for (int burst = 0; burst < 500; ++burst) {
        const double c0 = threadCpuSeconds();
        for (int i = 0; i < 2000; ++i) taken += log.record(rows[size_t(i) % rows.size()]);
        cpu += threadCpuSeconds() - c0;
        calls += 2000;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("record(), row taken: %.0f ns per call (%lld calls, %lld taken)\n", cpu * 1e9 / double(calls),
                (long long)calls, (long long)taken);
    // With the ring full: the row is dropped and counted.
    while (log.record(rows[0])) {
    }
    const double c0 = threadCpuSeconds();
    int64_t dropped = 0;
    for (int i = 0; i < 1'000'000; ++i) dropped += !log.record(rows[size_t(i) % rows.size()]);
    std::printf("record(), ring full: %.0f ns per call (%lld of 1,000,000 dropped)\n",
                (threadCpuSeconds() - c0) * 1e9 / 1e6, (long long)dropped);
    log.stop();
    std::remove(o.path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0)
        return write(argv[2], argc > 3 ? std::atoll(argv[3]) : 10'000'000);
    if (argc == 3 && std::strcmp(argv[1], "search") == 0) return search(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "handover") == 0) return handover(argv[2]);
    std::fprintf(stderr, "usage: bench_querylog write <dir> [rows] | search <dir> | handover <dir>\n");
    return 2;
}
