// The TCP listener of the name server (internal to the DNS service): one acceptor that deals the
// connections out to the loop threads in turn, one connection object per client whose messages
// are served one after another.
#pragma once

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "dns/listener.h"
#include "net/event_loops.h"

namespace sv {

class TcpListener : public std::enable_shared_from_this<TcpListener> {
public:
    TcpListener(EventLoops& loops, ListenerShared shared, std::string failurePrefix);
    Error bind(const net::ip::tcp::endpoint& at, bool v6only);
    void start();
    // Closes the acceptor (posted to its loop); open connections go on with their messages.
    void stop();
    uint16_t port() const { return port_; }

private:
    using Executor = net::io_context::executor_type;
    void accept();

    EventLoops& loops_;
    net::basic_socket_acceptor<net::ip::tcp, Executor> acceptor_;
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor> retry_;
    ListenerShared shared_;
    std::string failurePrefix_;
    uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
};

}  // namespace sv
