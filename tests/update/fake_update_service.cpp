// The scripted update service of the update tests, on cpp-httplib.
#include "fake_update_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "typedstream/typedstream.h"

namespace sv::testing {
namespace {

// Sleeps up to `d`, waking early when the service is being stopped.
void pause(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
    // Polls every 5 ms rather than sleeping once, so the destructor's `stopping_` flag cuts index
    // delays and stalls short within about 5 ms.
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// Sets up recording, the index, redirect and chunk routes, then binds a loopback port and blocks
// until the listener runs.
FakeUpdateService::FakeUpdateService() : server_(std::make_unique<httplib::Server>()) {
    auto& s = *server_;
    s.set_keep_alive_timeout(1);
    // Runs before any route, so every request is recorded, including redirects, unknown paths and
    // 404s. Returning Unhandled lets normal routing continue.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        record(req.path, req.get_header_value("User-Agent"), req.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/index", [this](const httplib::Request&, httplib::Response& res) {
        // Tracks peak concurrency. The CAS loop raises the maximum only while this request's count
        // is higher; a failed exchange reloads `seen`. For example, a second overlapping request
        // has now=2 against seen=1 and stores 2.
        int now = ++indexInFlight_;
        int seen = maxIndexInFlight_.load();
        while (now > seen && !maxIndexInFlight_.compare_exchange_weak(seen, now)) {
        }
        // The reply is copied under the lock, but the delay is spent outside it, so setters and
        // other requests are not blocked during a slow index.
        std::chrono::milliseconds delay;
        {
            std::lock_guard g(mu_);
            delay = indexDelay_;
            res.status = indexStatus_;
            res.set_content(indexBody_, "application/octet-stream");
        }
        pause(delay, stopping_);
        // Decremented only after the delay, so delayed requests that overlap count as concurrent.
        --indexInFlight_;
    });
    // /moved/N redirects N times before it reaches the index.
    s.Get(R"(/moved/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // Each hop lowers N by one: /moved/3 → /moved/2 → /moved/1 → /index. Zero also goes
        // straight to /index.
        int n = std::stoi(req.matches[1]);
        res.set_redirect(n <= 1 ? "/index" : "/moved/" + std::to_string(n - 1));
    });
    s.Get(R"(/chunks/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        Chunk chunk;
        {
            std::lock_guard g(mu_);
            // The capture is everything after /chunks/, so a name containing slashes is looked up
            // whole.
            auto it = chunks_.find(req.matches[1]);
            if (it == chunks_.end()) {
                res.status = 404;
                res.set_content("no such chunk", "text/plain");
                return;
            }
            // The chunk is copied, so the fault handling below runs without holding the lock.
            chunk = it->second;
        }
        switch (chunk.fault) {
        case Fault::None:
            res.set_content(chunk.bytes, "application/octet-stream");
            break;
        case Fault::Status500:
            res.status = 500;
            res.set_content("internal error", "text/plain");
            break;
        case Fault::Status404:
            res.status = 404;
            res.set_content("not found", "text/plain");
            break;
        case Fault::CutShort:
        case Fault::Stall: {
            // The provider runs after the handler returns, while the reply is written. The
            // shared_ptr keeps the bytes alive until then.
            auto bytes = std::make_shared<std::string>(chunk.bytes);
            bool stall = chunk.fault == Fault::Stall;
            // The full size is announced as Content-Length, but only half is written. A 100-byte
            // chunk announces 100 and sends 50, and returning false ends the connection.
            res.set_content_provider(bytes->size(), "application/octet-stream",
                                     [this, bytes, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;
                                         sink.write(bytes->data(), bytes->size() / 2);
                                         // A stall holds the half-sent reply for up to five
                                         // seconds, waking early on shutdown, before dropping it.
                                         if (stall) pause(std::chrono::seconds(5), stopping_);
                                         return false;  // drop the connection part-way
                                     });
            break;
        }
        }
    });

    port_ = s.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake update service: cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUpdateService::~FakeUpdateService() {
    // The flag is set before `stop()` so any handler paused in a delay or stall returns promptly
    // and the join does not wait out the full pause.
    stopping_.store(true);
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeUpdateService::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// The encoder returns false on success; a failed encoding is reported as a test failure, and the
// reply is still set to 200.
void FakeUpdateService::setIndex(const std::vector<std::string>& names) {
    std::string body;
    typedstream::Encoder encoder(body);
    EXPECT_FALSE(encoder.encodeStringList(names));
    setIndexReply(200, std::move(body));
}

void FakeUpdateService::setIndexReply(int status, std::string body) {
    std::lock_guard g(mu_);
    indexStatus_ = status;
    indexBody_ = std::move(body);
}

void FakeUpdateService::setIndexDelay(std::chrono::milliseconds delay) {
    std::lock_guard g(mu_);
    indexDelay_ = delay;
}

void FakeUpdateService::setChunk(const std::string& name, std::string bytes, Fault fault) {
    std::lock_guard g(mu_);
    chunks_[name] = Chunk{std::move(bytes), fault};
}

void FakeUpdateService::serveDirectory(const std::string& dir) { server_->set_mount_point("/", dir); }

// `requests_` keeps every path in order. The two maps keep only the latest request's values for
// each path.
void FakeUpdateService::record(const std::string& path, const std::string& userAgent, int clientPort) {
    std::lock_guard g(mu_);
    requests_.push_back(path);
    userAgents_[path] = userAgent;
    clientPorts_[path] = clientPort;
}

// 0 means the path was never requested.
int FakeUpdateService::clientPortOf(const std::string& path) const {
    std::lock_guard g(mu_);
    auto it = clientPorts_.find(path);
    return it == clientPorts_.end() ? 0 : it->second;
}

std::vector<std::string> FakeUpdateService::requests() const {
    std::lock_guard g(mu_);
    return requests_;
}

size_t FakeUpdateService::chunkRequests() const {
    std::lock_guard g(mu_);
    // `rfind(..., 0) == 0` is a prefix test, so chunk requests answered 404 are counted too.
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [](const std::string& p) { return p.rfind("/chunks/", 0) == 0; }));
}

std::string FakeUpdateService::userAgentOf(const std::string& path) const {
    std::lock_guard g(mu_);
    auto it = userAgents_.find(path);
    return it == userAgents_.end() ? std::string() : it->second;
}

}  // namespace sv::testing
