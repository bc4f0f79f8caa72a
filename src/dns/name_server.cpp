// The name server: the event loops, the four listeners and the handler registration.
#include "dns/name_server.h"

#include <thread>

#include "config/config.h"
#include "core/log.h"
#include "core/port_owner.h"
#include "core/process_limits.h"
#include "dns/tcp_listener.h"
#include "dns/udp_listener.h"
#include "net/event_loops.h"

namespace sv {

// One loop per worker thread where the UDP receivers read a socket each (the reads and the relays
// their queries start stay on one core without hand-offs between threads), else one loop that
// every worker runs.
NameServer::NameServer(const DnsContext& ctx, unsigned threads) : ctx_(ctx) {
    if (threads == 0) threads = usableCores();
    loops_ = std::make_unique<EventLoops>(threads, udpLoopLayout(), "unknown failure on a name server thread");
    handler_ = std::make_unique<QueryHandler>(ctx_, loops_->loop(0));
    loops_->start();
}

NameServer::~NameServer() {
    stop(std::chrono::milliseconds(0));
    udp4_.reset();
    udp6_.reset();
    tcp4_.reset();
    tcp6_.reset();
    loops_.reset();  // destroys whatever handlers were still queued, with the objects they hold
    handler_.reset();
}

void NameServer::stop(std::chrono::milliseconds grace) {
    if (stopped_) return;
    stopped_ = true;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    if (tcp6_) tcp6_->stop();
    if (tcp4_) tcp4_->stop();
    if (udp6_) udp6_->stop();
    if (udp4_) udp4_->stop();
    while (handler_->relaysInFlight() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    loops_->settle(deadline);  // what was queued before it (the answers of the last relays) is sent
    stopping_ = true;
    handler_->stopUpstreams();  // encrypted upstreams post to the loops
    loops_->stop();
}

void NameServer::initializeNameServer() { registered_ = handler_.get(); }

Error NameServer::startUdp(bool v6, const char* prefix, std::unique_ptr<UdpListener>& slot) {
    Error error;
    try {
        const Result<uint16_t>& port = ctx_.config.dnsPort();
        error = port.error;
        if (!error) {
            auto listener = std::make_unique<UdpListener>(*loops_, ListenerShared{&registered_, &stopping_});
            net::ip::udp::endpoint at(v6 ? net::ip::udp::v6() : net::ip::udp::v4(), port.value);
            error = listener->bind(at, v6);
            if (!error) {
                listener->start();
                slot = std::move(listener);
            }
        }
    } catch (const std::exception& e) {
        error = Error(e.what());
    }
    if (error) {
        error = explainBindFailure(std::move(error), PortTransport::Udp, ctx_.config.dnsPort().value);
        log::critical(prefix, error.message());
    }
    return error;
}

Error NameServer::startTcp(bool v6, const char* prefix, std::shared_ptr<TcpListener>& slot) {
    Error error;
    try {
        const Result<uint16_t>& port = ctx_.config.dnsPort();
        error = port.error;
        if (!error) {
            auto listener = std::make_shared<TcpListener>(*loops_, ListenerShared{&registered_, &stopping_}, prefix);
            net::ip::tcp::endpoint at(v6 ? net::ip::tcp::v6() : net::ip::tcp::v4(), port.value);
            error = listener->bind(at, v6);
            if (!error) {
                listener->start();
                slot = listener;
            }
        }
    } catch (const std::exception& e) {
        error = Error(e.what());
    }
    if (error) {
        error = explainBindFailure(std::move(error), PortTransport::Tcp, ctx_.config.dnsPort().value);
        log::critical(prefix, error.message());
    }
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
