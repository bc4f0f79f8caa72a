// The published lists of the blocklist source tests, on cpp-httplib.
#include "fake_list_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace sv::testing {

// Builds the routes, binds a loopback port and starts serving before returning, so a test can
// request `url(...)` as soon as construction finishes.
FakeListServer::FakeListServer() : server_(std::make_unique<httplib::Server>()) {
    // cpp-httplib closes kept-alive connections after one idle second.
    server_->set_keep_alive_timeout(1);
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        // The lock covers the whole reply, so a request sees either the old or the new state of a
        // concurrent setList or setFailure, and `hits_` grows in arrival order.
        std::lock_guard g(mu_);
        // The recorded status starts at 404 and stays there for unknown paths; the branches below
        // overwrite it.
        Hit hit{req.path, req.get_header_value("If-None-Match"), 404};
        auto it = lists_.find(req.path);
        if (it == lists_.end()) {
            res.status = 404;
        } else if (it->second.failure != 0) {
            res.status = hit.status = it->second.failure;
            res.set_content("failure", "text/plain");
        } else if (!hit.ifNoneMatch.empty() && hit.ifNoneMatch == it->second.etag) {
            res.status = hit.status = 304;
            res.set_header("ETag", it->second.etag);
        } else {
            res.status = hit.status = 200;
            res.set_header("ETag", it->second.etag);
            res.set_content(it->second.body, "text/plain");
        }
        hits_.push_back(hit);
    });
    // Binding before the thread starts gives a known free port without a race between binding and
    // listening.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake list server: cannot bind");
    // After starting the listener, the constructor spins until `is_running()`, so the first
    // request cannot reach a closed port.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeListServer::~FakeListServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeListServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeListServer::setList(const std::string& path, std::string body) {
    std::lock_guard g(mu_);
    // One counter serves every path, so each call yields a distinct ETag, even for an unchanged
    // body. The first call gives `"v1"`, the next `"v2"`. Replacing the Entry also clears any
    // failure.
    lists_[path] = Entry{std::move(body), "\"v" + std::to_string(++version_) + "\"", 0};
}

void FakeListServer::setFailure(const std::string& path, int status) {
    std::lock_guard g(mu_);
    // For a path never set, this creates an Entry with an empty body and ETag that only ever
    // answers `status`.
    lists_[path].failure = status;
}

std::vector<FakeListServer::Hit> FakeListServer::hits() const {
    std::lock_guard g(mu_);
    return hits_;
}

}  // namespace sv::testing
