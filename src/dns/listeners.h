// UDP and TCP listeners of the name server (internal to the DNS service).
#pragma once

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "dns/query_handler.h"

namespace sv {

// Where a listener finds the registered handler and learns that the server is stopping.
struct ListenerShared {
    QueryHandler* const* handler;
    const std::atomic<bool>* stopping;
};

// The pool's event loops. On Linux every worker thread runs a loop of its own, so a socket read
// on one core is served on that core; on Windows one loop is run by all worker threads, and the
// completion port hands each finished receive to a free thread.
using Workers = std::vector<asio::io_context*>;

class UdpListener {
public:
    static constexpr size_t kMaxQuery = 512;  // larger datagrams are answered with FORMERR

    UdpListener(const Workers& workers, ListenerShared shared);
    ~UdpListener();
    // Linux: one socket per worker, all bound to the same address with SO_REUSEPORT, so the
    // kernel spreads the clients over the workers. Elsewhere: one socket with one pending
    // receive per worker.
    Error bind(const asio::ip::udp::endpoint& at, bool v6only);
    void start();
    // Stops reading (posted to the workers); the sockets stay open for answers still on their way.
    void stop();
    uint16_t port() const { return port_; }

    class Receiver;

private:
    Workers workers_;
    ListenerShared shared_;
    uint16_t port_ = 0;
    std::vector<std::shared_ptr<Receiver>> receivers_;
};

class TcpListener : public std::enable_shared_from_this<TcpListener> {
public:
    TcpListener(const Workers& workers, ListenerShared shared, std::string failurePrefix);
    Error bind(const asio::ip::tcp::endpoint& at, bool v6only);
    void start();
    // Closes the acceptor (posted to its worker); open connections go on with their messages.
    void stop();
    uint16_t port() const { return port_; }

private:
    void accept();

    Workers workers_;
    size_t next_ = 0;  // the worker that gets the next connection
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    ListenerShared shared_;
    std::string failurePrefix_;
    uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
};

// The binary form of a socket address; no address for another family.
ClientAddress clientAddress(const sockaddr* sa);

}  // namespace sv
