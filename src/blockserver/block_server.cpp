// Start-up, listening and stopping of the block server.
#include "blockserver/block_server.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <thread>

#include "blockserver/block_router.h"
#include "http/listen_address.h"
#include "core/log.h"

namespace sv {

namespace {

// The methods the HTTP library routes to registered handlers after reading any body.
const std::set<std::string, std::less<>> routedMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

bool hasBody(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

}  // namespace

BlockServer::BlockServer(BlockServerContext ctx, std::string listen, BlockServerOptions options)
    : ctx_(ctx), listen_(std::move(listen)), options_(options), server_(std::make_unique<httplib::Server>()) {}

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

    httplib::Server& server = *server_;
    const BlockServerContext& ctx = ctx_;
    std::size_t workers = options_.workers;
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server.set_read_timeout(options_.readTimeout);
    server.set_write_timeout(options_.writeTimeout);
    server.set_keep_alive_timeout(options_.keepAliveTimeout.count());
    server.set_keep_alive_max_count(options_.keepAliveMaxCount);
    server.set_payload_max_length(options_.maxRequestBody);
    server.set_tcp_nodelay(true);

    // Requests without a body are answered straight away, whatever their method. Those with a
    // body go through the library's routing so that the body is read off the connection first.
    server.set_pre_routing_handler([&ctx](const httplib::Request& req, httplib::Response& res) {
        bool body = hasBody(req);
        if (body && routedMethods.contains(req.method)) return httplib::Server::HandlerResponse::Unhandled;
        if (body) res.set_header("Connection", "close");  // its body stays unread
        bsMux(ctx, req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    auto route = [&ctx](const httplib::Request& req, httplib::Response& res) { bsMux(ctx, req, res); };
    server.Get(".*", route);
    server.Post(".*", route);
    server.Put(".*", route);
    server.Patch(".*", route);
    server.Delete(".*", route);
    server.Options(".*", route);

    // ":port" means every address: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is off.
    errno = 0;
    int port = bindListener(server, address.value);
    if (port < 0) {
        log::critical(listenFailure(listen_, errno));
        return;
    }
    port_ = port;
    setPhase(Phase::Listening);
    if (stopRequested_) return;
    if (!server.listen_after_bind() && !stopRequested_) log::critical("Block server stopped serving on ", listen_);
}

void BlockServer::stop() {
    stopRequested_ = true;
    std::unique_lock lock(mu_);
    if (phase_ == Phase::Idle) return;
    // The library ignores a stop that comes before its accept loop runs, and must not be
    // stopped twice: stop it once it runs, then wait for startBSServ to end.
    bool stopped = false;
    while (phase_ != Phase::Finished) {
        if (!stopped && server_->is_running()) {
            server_->stop();
            stopped = true;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
}

bool BlockServer::waitUntilListening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return phase_ == Phase::Listening || phase_ == Phase::Finished; });
    return phase_ == Phase::Listening;
}

}  // namespace sv
