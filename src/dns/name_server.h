// The DNS service.
//
// A query arrives at one of four listeners (UDP and TCP, IPv4 and IPv6) served by a small pool
// of threads, one per core; each UDP listener reads on every worker at once, so the cores serve
// the clients side by side. The listener applies the decode rules (intake) and hands every proper query to
// the query handler, which counts and records it, asks the lists whether its name is blocked,
// and answers at once with the blocked answer or a copy from the answer cache. Otherwise it
// starts a relay exchange with the upstream server on its own sockets and timers; when that
// ends, the answer is stored in the cache and sent (or SERVFAIL on failure), and a TCP
// connection goes on with its next message. Trace entries render whole messages (formatMsg)
// only when the trace level is on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "core/error.h"
#include "dns/query_handler.h"

namespace sv {

class EventLoops;
class UdpListener;
class TcpListener;

class NameServer {
public:
    // `threads` 0: one per core.
    explicit NameServer(const DnsContext& ctx, unsigned threads = 0);
    ~NameServer();
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    // Registers dnsHandler for every name. Until then every query gets SERVFAIL.
    void initializeNameServer();

    // Each binds its socket on DnsPort (configuration, default 53) and serves it on the pool.
    // A failure is logged at critical level with the listener's message prefix and returned.
    Error startUDP4NameServer();
    Error startUDP6NameServer();
    Error startTCP4NameServer();
    Error startTCP6NameServer();

    // The orderly stop: the listeners stop taking queries (last started, first stopped), relays in
    // flight get up to `grace` to bring their answers, then the workers end and are joined;
    // relays still running are dropped with the loops. Once; the destructor calls it too.
    void stop(std::chrono::milliseconds grace);

    QueryHandler& queryHandler() { return *handler_; }
    // The port a listener is bound to (0 when it is not): tests bind DnsPort 0.
    uint16_t udp4Port() const;
    uint16_t udp6Port() const;
    uint16_t tcp4Port() const;
    uint16_t tcp6Port() const;

private:
    Error startUdp(bool v6, const char* prefix, std::unique_ptr<UdpListener>& slot);
    Error startTcp(bool v6, const char* prefix, std::shared_ptr<TcpListener>& slot);

    DnsContext ctx_;
    std::unique_ptr<EventLoops> loops_;
    std::unique_ptr<QueryHandler> handler_;
    QueryHandler* registered_ = nullptr;
    std::atomic<bool> stopping_{false};
    bool stopped_ = false;
    std::unique_ptr<UdpListener> udp4_, udp6_;
    std::shared_ptr<TcpListener> tcp4_, tcp6_;
};

}  // namespace sv
