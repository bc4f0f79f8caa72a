// Benchmark driver: the DNS service alone, with a blocklist read from a text file, so the
// throughput and memory runs need neither the data directory nor an update service.
//
//   bench_dns_server --port 5353 --upstream 127.0.0.1:5300 [--blocklist names.txt] [--threads N]
//                    [--insight on|off] [--relay <RelayNameServer list>] [--trust cert.pem] [--cache on|off]
//
// --relay sets RelayNameServer as it is (a list, tls://, https://) instead of --upstream;
// --trust sets RelayTrustFile; --cache off relays every query. At the end it also prints one line
// per listed upstream: "upstream <name> queries <n> failures <n> connections <n>".
//
// --insight off leaves out the dashboard's per-minute series and top lists (on in the server), so
// one run can show what that counting costs.
// Prints "ready <names>" once it answers, then serves until SIGINT or SIGTERM. On SIGUSR1 it
// prints "allocations <n> queries <q>": every heap allocation the process has made so far (all
// threads) and the queries handled, so a benchmark can take the allocations per query of a run.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "activity/history.h"
#include "activity/insight.h"
#include "activity/stats.h"
#include "config/config.h"
#include "core/log.h"
#include "dns/answer_cache.h"
#include "dns/name_server.h"
#include "lists/lists.h"
#include "state/settings.h"

namespace {
std::atomic<unsigned long long> allocations{0};
}

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    size_t align = static_cast<size_t>(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    std::string port = "5353", upstream = "127.0.0.1:53", blocklist;
    unsigned threads = 0;
    bool withInsight = true, withCache = true;
    std::string relay, trust;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--port") port = value;
        else if (flag == "--upstream") upstream = value;
        else if (flag == "--blocklist") blocklist = value;
        else if (flag == "--threads") threads = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--insight") withInsight = value != "off";
        else if (flag == "--relay") relay = value;
        else if (flag == "--trust") trust = value;
        else if (flag == "--cache") withCache = value != "off";
        else {
            std::cerr << "unknown flag " << flag << "\n";
            return 2;
        }
    }
    size_t colon = upstream.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "--upstream wants host:port\n";
        return 2;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts

    sv::Logger::global().setMinimumLevel(sv::Level::Info);
    sv::Config config("");
    config.set("DnsPort", port);
    config.set("RelayNameServer", upstream.substr(0, colon));
    config.set("RelayNameServerPort", upstream.substr(colon + 1));
    if (!relay.empty()) config.set("RelayNameServer", relay);
    if (!trust.empty()) config.set("RelayTrustFile", trust);
    sv::Settings settings;
    settings.CacheServerEnabled = withCache;
    sv::Lists lists;
    sv::Stats stats;
    sv::Histories histories;
    sv::initializeHistory(histories, settings.HistoryLimit);

    size_t names = 0;
    if (!blocklist.empty()) {
        std::ifstream in(blocklist);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && !lists.blocklist.Add(line, sv::domainRegex)) ++names;
    }

    sv::AnswerCache cache(stats);
    sv::startCacheServ(cache);
    sv::Insight insight;
    sv::NameServer server(
        sv::DnsContext{config, settings, lists, stats, histories, cache, withInsight ? &insight : nullptr}, threads);
    server.initializeNameServer();
    if (server.startUDP4NameServer() || server.startTCP4NameServer()) return 1;
    std::printf("ready %zu\n", names);
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stopSignals, &sig) == 0 && sig == SIGUSR1) {
        std::printf("allocations %llu queries %lld\n", allocations.load(), static_cast<long long>(stats.Get("Queries")));
        std::fflush(stdout);
    }
    std::printf("Queries=%lld Blocked=%lld Relayed=%lld Timeouts=%lld Errors=%lld\n",
                static_cast<long long>(stats.Get("Queries")), static_cast<long long>(stats.Get("BlockedQueries")),
                static_cast<long long>(stats.Get("RelayedQueries")),
                static_cast<long long>(stats.Get("RelayedQueryTimeouts")),
                static_cast<long long>(stats.Get("QueryErrors")));
    for (const auto& u : server.queryHandler().upstreamStatus())
        std::printf("upstream %s queries %lld failures %lld connections %lld\n", u.name.c_str(),
                    static_cast<long long>(u.queries), static_cast<long long>(u.failures),
                    static_cast<long long>(u.connections));
    return 0;
}
