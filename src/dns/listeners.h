// UDP and TCP listeners of the name server (internal to the DNS service).
#pragma once

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "core/error.h"
#include "dns/query_handler.h"

namespace sv {

// Where a listener finds the registered handler and learns that the server is stopping.
struct ListenerShared {
    QueryHandler* const* handler;
    const std::atomic<bool>* stopping;
};

class UdpListener : public std::enable_shared_from_this<UdpListener> {
public:
    static constexpr size_t kMaxQuery = 512;  // larger datagrams are answered with FORMERR
    static constexpr int kBatch = 32;

    UdpListener(asio::io_context& io, ListenerShared shared);
    ~UdpListener();
    Error bind(const asio::ip::udp::endpoint& at, bool v6only);
    void start();
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    struct Slot;
    class SlotChannel;
    void arm();
    void serveBatch(size_t firstLength);
    void serveSlot(Slot& slot, size_t length, bool truncated);

    asio::ip::udp::socket socket_;
    ListenerShared shared_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::unique_ptr<Slot[]> slots_;
    asio::ip::udp::endpoint firstFrom_;
};

class TcpListener : public std::enable_shared_from_this<TcpListener> {
public:
    TcpListener(asio::io_context& io, ListenerShared shared, std::string failurePrefix);
    Error bind(const asio::ip::tcp::endpoint& at, bool v6only);
    void start();
    uint16_t port() const { return port_; }

private:
    void accept();

    asio::io_context& io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    ListenerShared shared_;
    std::string failurePrefix_;
    uint16_t port_ = 0;
};

// "192.0.2.1:53", "[::1]:53"
std::string addressText(const sockaddr* sa);

}  // namespace sv
