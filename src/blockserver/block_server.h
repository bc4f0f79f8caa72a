// The block server: the HTTP server that receives what blocked names draw to this machine.
//
// A request flows: the listener's worker reads it (time-outs keep idle and slow clients from
// holding workers) -> bsMux (block_router) redirects uncleaned paths, sends "/assets/" to the
// asset route and everything else to dummyIndexHandler (block_handler), which counts and
// records it and writes a constant placeholder (placeholders). Nothing is forwarded and no
// request is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "blockserver/block_handler.h"

namespace httplib {
class Server;
}

namespace sv {

struct BlockServerOptions {
    std::size_t workers = 64;                       // requests served at once
    std::chrono::seconds readTimeout{5};            // a client silent this long is dropped
    std::chrono::seconds writeTimeout{5};
    std::chrono::seconds keepAliveTimeout{2};       // idle time between requests on one connection
    std::size_t keepAliveMaxCount = 100;            // requests per connection
    std::size_t maxRequestBody = 1024 * 1024;       // bodies are read and dropped
};

class BlockServer {
public:
    // `listen` as "host:port", ":port" for every address (BlockServerListen, default ":80").
    BlockServer(BlockServerContext ctx, std::string listen, BlockServerOptions options = {});
    ~BlockServer();
    BlockServer(const BlockServer&) = delete;
    BlockServer& operator=(const BlockServer&) = delete;

    // Logs "Block Server Started", opens the port and serves until stop(). When the port cannot
    // be opened, logs the error at critical level and returns. Never throws.
    void startBSServ();

    // Ends startBSServ (from any thread) and waits for it to return.
    void stop();

    // Waits until the port is open (true) or opening it failed or `timeout` passed (false).
    bool waitUntilListening(std::chrono::milliseconds timeout);
    // The bound port (useful with port 0); 0 while not listening.
    int port() const { return port_.load(); }

private:
    enum class Phase { Idle, Starting, Listening, Finished };
    void setPhase(Phase phase);
    void serve();

    BlockServerContext ctx_;
    std::string listen_;
    BlockServerOptions options_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<int> port_{0};
    std::atomic<bool> stopRequested_{false};
    std::mutex mu_;
    std::condition_variable changed_;
    Phase phase_ = Phase::Idle;
};

}  // namespace sv
