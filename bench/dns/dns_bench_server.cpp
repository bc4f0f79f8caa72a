// Benchmark driver: the DNS service alone, with a blocklist read from a text file, so the
// throughput and memory runs need neither the data directory nor an update service.
//
//   bench_dns_server --port 5353 --upstream 127.0.0.1:5300 [--blocklist names.txt] [--threads N]
//                    [--insight on|off]
//
// --insight off leaves out the dashboard's per-minute series and top lists (on in the server), so
// one run can show what that counting costs.
// Prints "ready <names>" once it answers, then serves until SIGINT or SIGTERM.
#include <csignal>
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

int main(int argc, char** argv) {
    std::string port = "5353", upstream = "127.0.0.1:53", blocklist;
    unsigned threads = 0;
    bool withInsight = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--port") port = value;
        else if (flag == "--upstream") upstream = value;
        else if (flag == "--blocklist") blocklist = value;
        else if (flag == "--threads") threads = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--insight") withInsight = value != "off";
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
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts

    sv::Logger::global().setMinimumLevel(sv::Level::Info);
    sv::Config config("");
    config.set("DnsPort", port);
    config.set("RelayNameServer", upstream.substr(0, colon));
    config.set("RelayNameServerPort", upstream.substr(colon + 1));
    sv::Settings settings;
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
    sigwait(&stopSignals, &sig);
    std::printf("Queries=%lld Blocked=%lld Relayed=%lld Timeouts=%lld Errors=%lld\n",
                static_cast<long long>(stats.Get("Queries")), static_cast<long long>(stats.Get("BlockedQueries")),
                static_cast<long long>(stats.Get("RelayedQueries")),
                static_cast<long long>(stats.Get("RelayedQueryTimeouts")),
                static_cast<long long>(stats.Get("QueryErrors")));
    return 0;
}
