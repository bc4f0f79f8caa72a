// Start-up, listening and stopping of the block server.
#include "blockserver/block_server.h"

#include <exception>

#include "blockserver/block_router.h"
#include "core/log.h"
#include "http/listen_address.h"

namespace sv {

BlockServer::BlockServer(BlockServerContext ctx, std::string listen, BlockServerOptions options)
    : ctx_(ctx), listen_(std::move(listen)), options_(options) {}

BlockServer::~BlockServer() { stop(); }

void BlockServer::setPhase(Phase phase) {
    {
        std::lock_guard lock(mu_);
        phase_ = phase;
    }
    changed_.notify_all();
}

void BlockServer::startBSServ() {
    {
        std::lock_guard lock(mu_);
        if (phase_ != Phase::Idle) return;  // one run per server
        phase_ = Phase::Starting;
    }
    try {
        log::info("Block Server Started");
        serve();
    } catch (const std::exception& e) {
        logUnexpected(e.what());
    } catch (...) {
        logUnexpected("unknown failure");
    }
    port_ = 0;
    log::flush();
    setPhase(Phase::Finished);
}

void BlockServer::serve() {
    Result<ListenAddress> address = parseListenAddress(listen_);
    if (address.error) {
        log::critical(address.error.message());
        return;
    }
    // Every method is answered alike; a body is read off the connection first and dropped.
    const BlockServerContext& ctx = ctx_;
    http::Server* server = nullptr;
    {
        std::lock_guard lock(mu_);
        server_ = std::make_unique<http::Server>(
            options_, http::answerAtOnce([&ctx](const http::Request& req, http::Response& res) { bsMux(ctx, req, res); }));
        server = server_.get();
    }
    // ":port" means every address: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is off.
    Result<int> port = server->listen(address.value);
    if (port.error) {
        log::critical(listenFailure(listen_, port.error.message()));
        return;
    }
    port_ = port.value;
    setPhase(Phase::Listening);
    if (stopRequested_) return;
    server->run();
}

void BlockServer::stop() {
    stopRequested_ = true;
    std::unique_lock lock(mu_);
    if (phase_ == Phase::Idle) return;
    if (server_) server_->stop();
    changed_.wait(lock, [&] { return phase_ == Phase::Finished; });
}

bool BlockServer::waitUntilListening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return phase_ == Phase::Listening || phase_ == Phase::Finished; });
    return phase_ == Phase::Listening;
}

}  // namespace sv
