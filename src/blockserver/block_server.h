// The block server: the HTTP server that receives what blocked names draw to this machine.
//
// A request flows: the shared HTTP server (http/server.h) reads it under its deadlines and caps
// -> bsMux (block_router) redirects uncleaned paths, sends "/assets/" to the
// asset route and everything else to dummyIndexHandler (block_handler), which counts and
// records it and writes a constant placeholder (placeholders). Nothing is forwarded and no
// request is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "blockserver/block_handler.h"
#include "http/server.h"

namespace sv {

// The block server's caps: browsers open many connections to it at once (one group per blocked
// name), and beacons carry small bodies at most.
inline http::Limits blockServerLimits() {
    http::Limits limits;
    limits.headDeadline = std::chrono::seconds(5);
    limits.keepAliveTimeout = std::chrono::seconds(2);
    limits.bodyDeadline = std::chrono::seconds(10);
    limits.writeDeadline = std::chrono::seconds(5);
    limits.maxBodyBytes = 64 * 1024;  // read and dropped
    limits.maxConnections = 768;
    limits.maxConnectionsPerClient = 256;
    return limits;
}
using BlockServerOptions = http::Limits;

class BlockServer {
public:
    // `listen` as "host:port", ":port" for every address (BlockServerListen, default ":80").
    // With `loop`, it serves on that event loop, which the caller runs; otherwise on a loop of
    // its own, run by the thread that calls startBlockServer.
    BlockServer(BlockServerContext ctx, std::string listen, BlockServerOptions options = blockServerLimits(),
                EventLoops* loop = nullptr);
    ~BlockServer();
    BlockServer(const BlockServer&) = delete;
    BlockServer& operator=(const BlockServer&) = delete;

    // Logs "Block Server Started", opens the port and serves until stop() (on the caller's loop:
    // returns once the port is open). When the port cannot be opened, logs the error at critical
    // level and returns. Never throws.
    void startBlockServer();

    // Ends startBlockServer (from any thread) and waits for it to return.
    void stop();

    // Waits until the port is open (true) or opening it failed or `timeout` passed (false).
    bool waitUntilListening(std::chrono::milliseconds timeout);
    // The bound port (useful with port 0); 0 while not listening.
    int port() const { return port_.load(); }

private:
    enum class Phase { Idle, Starting, Listening, Finished };
    void setPhase(Phase phase);
    bool serve();  // true: serving goes on on the caller's loop

    BlockServerContext ctx_;
    BlockCounters counters_;
    std::string listen_;
    BlockServerOptions options_;
    EventLoops* loop_;
    std::unique_ptr<http::Server> server_;  // made by startBlockServer, under mu_
    std::atomic<int> port_{0};
    std::atomic<bool> stopRequested_{false};
    std::mutex mu_;
    std::condition_variable changed_;
    Phase phase_ = Phase::Idle;
};

}  // namespace sv
