// The name server: the thread pool, the four listeners and the handler registration.
#include "dns/name_server.h"

#include <asio.hpp>

#include <charconv>

#include "config/config.h"
#include "core/log.h"
#include "dns/listeners.h"

namespace sv {

struct NameServer::Work {
    asio::executor_work_guard<asio::io_context::executor_type> guard;
};

NameServer::NameServer(const DnsContext& ctx, unsigned threads)
    : ctx_(ctx), io_(std::make_unique<asio::io_context>()) {
    handler_ = std::make_unique<QueryHandler>(ctx_, *io_);
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    work_ = std::make_unique<Work>(Work{asio::make_work_guard(*io_)});
    for (unsigned i = 0; i < threads; ++i) {
        pool_.emplace_back([this] {
            for (;;) {
                try {
                    io_->run();
                    return;
                } catch (const std::exception& e) {
                    // A handler let something escape: log it and keep the thread serving.
                    logUnexpected(e.what());
                } catch (...) {
                    logUnexpected("unknown failure on a name server thread");
                }
            }
        });
    }
}

NameServer::~NameServer() {
    stopping_ = true;
    work_.reset();
    io_->stop();
    for (auto& t : pool_) t.join();
    udp4_.reset();
    udp6_.reset();
    tcp4_.reset();
    tcp6_.reset();
    io_.reset();  // destroys whatever handlers were still queued, with the objects they hold
    handler_.reset();
}

void NameServer::initializeNameServer() { registered_ = handler_.get(); }

Result<uint16_t> NameServer::dnsPort() const {
    std::string text = ctx_.config.get("DnsPort");
    if (text.empty()) return {53, {}};
    unsigned value = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value > 65535)
        return {0, Error("invalid DnsPort " + text)};
    return {static_cast<uint16_t>(value), {}};
}

Error NameServer::startUdp(bool v6, const char* prefix, std::shared_ptr<UdpListener>& slot) {
    Error error;
    try {
        auto port = dnsPort();
        error = port.error;
        if (!error) {
            auto listener = std::make_shared<UdpListener>(*io_, ListenerShared{&registered_, &stopping_});
            asio::ip::udp::endpoint at(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), port.value);
            error = listener->bind(at, v6);
            if (!error) {
                listener->start();
                slot = listener;
            }
        }
    } catch (const std::exception& e) {
        error = Error(e.what());
    }
    if (error) log::critical(prefix, error.message());
    return error;
}

Error NameServer::startTcp(bool v6, const char* prefix, std::shared_ptr<TcpListener>& slot) {
    Error error;
    try {
        auto port = dnsPort();
        error = port.error;
        if (!error) {
            auto listener = std::make_shared<TcpListener>(*io_, ListenerShared{&registered_, &stopping_}, prefix);
            asio::ip::tcp::endpoint at(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), port.value);
            error = listener->bind(at, v6);
            if (!error) {
                listener->start();
                slot = listener;
            }
        }
    } catch (const std::exception& e) {
        error = Error(e.what());
    }
    if (error) log::critical(prefix, error.message());
    return error;
}

Error NameServer::startUDP4NameServer() {
    return startUdp(false, "Failed to setup the local UDP4 name server: ", udp4_);
}
Error NameServer::startUDP6NameServer() {
    return startUdp(true, "Failed to setup the local UDP6 name server: ", udp6_);
}
Error NameServer::startTCP4NameServer() {
    return startTcp(false, "Failed to setup the local TCP4 name server: ", tcp4_);
}
Error NameServer::startTCP6NameServer() {
    return startTcp(true, "Failed to setup the local TCP6 name server: ", tcp6_);
}

uint16_t NameServer::udp4Port() const { return udp4_ ? udp4_->port() : 0; }
uint16_t NameServer::udp6Port() const { return udp6_ ? udp6_->port() : 0; }
uint16_t NameServer::tcp4Port() const { return tcp4_ ? tcp4_->port() : 0; }
uint16_t NameServer::tcp6Port() const { return tcp6_ ? tcp6_->port() : 0; }

}  // namespace sv
