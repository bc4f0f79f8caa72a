// Runs the block server alone (for benchmarks and manual checks): prints "port <n>", serves
// until SIGINT or SIGTERM. Usage: sv_blockserver_serve [listen]   (default 127.0.0.1:0)
#include <csignal>
#include <cstdio>

#include "blockserver/block_server.h"
#include "core/log.h"
#include "http/server.h"
#include "net/event_loops.h"

int main(int argc, char** argv) {
    sv::Logger::global().setMinimumLevel(sv::Level::Info);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread inherits the mask

    sv::Settings settings;
    sv::Stats stats;
    sv::Histories histories;
    sv::initializeHistory(histories, 50);
    // On an HTTP event loop of its own threads, as the program runs it.
    std::unique_ptr<sv::EventLoops> loops = sv::http::makeHttpLoops();
    sv::EventLoops& loop = *loops;
    loop.start();
    sv::BlockServer server(sv::BlockServerContext{settings, stats, histories}, argc > 1 ? argv[1] : "127.0.0.1:0",
                           sv::blockServerLimits(), &loop);
    server.startBlockServer();
    if (server.port() == 0) return 1;
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
    loop.stop();
    std::printf("requests %lld\n", static_cast<long long>(stats.Get("block.server.requests")));
    return 0;
}
