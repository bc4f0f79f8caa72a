// Start-up, listening and stopping of the block server.
#include "blockserver/block_server.h"

#include <exception>

#include "blockserver/block_router.h"
#include "core/log.h"
#include "core/port_owner.h"
#include "http/listen_address.h"

namespace sv {

// The counters are resolved from ctx.stats here, once for the server's life. Nothing is opened
// until startBlockServer runs.
BlockServer::BlockServer(BlockServerContext ctx, std::string listen, BlockServerOptions options,
                         EventLoops* loop)
    : ctx_(ctx), counters_(ctx.stats), listen_(std::move(listen)), options_(options), loop_(loop) {}

// stop() returns at once for a server that never started, so destroying an unused server does not
// block.
BlockServer::~BlockServer() { stop(); }

// Notifies after the lock is released, so waiters in stop and waitUntilListening can take it at
// once.
void BlockServer::setPhase(Phase phase) {
    {
        std::lock_guard lock(mu_);
        phase_ = phase;
    }
    changed_.notify_all();
}

void BlockServer::startBlockServer() {
    {
        std::lock_guard lock(mu_);
        if (phase_ != Phase::Idle) return;  // one run per server
        phase_ = Phase::Starting;
    }
    try {
        log::info("Block Server Started");
        // A true result leaves the server serving on the caller's loop in phase Listening. Every
        // other way out, a throw included, falls through to Finished.
        if (serve()) return;
    } catch (const std::exception& e) {
        logUnexpected(e.what());
        if (ctx_.listeners) ctx_.listeners->markFailed(Listener::BlockServer, e.what());
    } catch (...) {
        logUnexpected("unknown failure");
        if (ctx_.listeners) ctx_.listeners->markFailed(Listener::BlockServer, "unknown failure");
    }
    // Finished is set last, so stop() and waitUntilListening, which wait for it, already see
    // port() as 0.
    port_ = 0;
    log::flush();
    setPhase(Phase::Finished);
}

bool BlockServer::serve() {
    Result<ListenAddress> address = parseListenAddress(listen_);
    if (address.error) {
        log::critical(address.error.message());
        if (ctx_.listeners) ctx_.listeners->markFailed(Listener::BlockServer, address.error.message());
        return false;
    }
    // Every method is answered alike; a body is read off the connection first and dropped.
    const BlockServerContext& ctx = ctx_;
    BlockCounters& counters = counters_;
    // server_ is made under mu_, so a concurrent stop() sees either no server or a complete one.
    // The handler captures members by reference, and they live as long as server_.
    http::Server* server = nullptr;
    {
        std::lock_guard lock(mu_);
        auto handler =
            http::answerAtOnce([&ctx, &counters](const http::Request& req, http::Response& res) {
                bsMux(ctx, counters, req, res);
            });
        server_ = loop_ ? std::make_unique<http::Server>(*loop_, options_, std::move(handler))
                        : std::make_unique<http::Server>(options_, std::move(handler));
        server = server_.get();
    }
    // ":port" means every address: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is off.
    Result<int> port = server->listen(address.value);
    if (port.error) {
        const Error why = explainBindFailure(port.error, PortTransport::Tcp, static_cast<uint16_t>(address.value.port));
        const std::string text = listenFailure(listen_, why.message());
        log::critical(text);
        if (ctx_.listeners) ctx_.listeners->markFailed(Listener::BlockServer, text);
        return false;
    }
    port_ = port.value;
    if (ctx_.listeners) ctx_.listeners->markListening(Listener::BlockServer);
    setPhase(Phase::Listening);
    // A stop() that arrived during start-up ends the run here, before serving begins.
    if (stopRequested_) return false;
    if (loop_) return true;
    // Blocks in the server's own loop until stop() ends it.
    server->run();
    return false;
}

void BlockServer::stop() {
    stopRequested_ = true;
    std::unique_lock lock(mu_);
    if (phase_ == Phase::Idle) return;
    if (server_) server_->stop();
    // On the caller's loop nobody else ends the run: the first stop after listening does.
    changed_.wait(lock, [&] { return phase_ == Phase::Finished || (loop_ && phase_ == Phase::Listening); });
    // On the caller's loop the phase stays Listening after startBlockServer returns. So this call
    // stops the server itself, marks it Finished and wakes any other stop() that is waiting.
    if (phase_ == Phase::Listening) {
        server_->stop();
        port_ = 0;
        phase_ = Phase::Finished;
        changed_.notify_all();
    }
}

bool BlockServer::waitUntilListening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return phase_ == Phase::Listening || phase_ == Phase::Finished; });
    // Also false on timeout, and false after a failed start, since Finished ends the wait too.
    return phase_ == Phase::Listening;
}

}  // namespace sv
