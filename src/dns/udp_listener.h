// The UDP listener of the name server (internal to the DNS service), and the seam to the
// receivers that read its sockets: the batched receiver on Linux (udp_receiver_batched_linux),
// the portable one elsewhere (udp_receiver_portable). Both read datagrams into slots, serve them
// here (serveSlot) and send the answers back from the socket the query came in on.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "dns/listener.h"
#include "net/event_loops.h"

namespace sv {

class UdpReceiver : public std::enable_shared_from_this<UdpReceiver> {
public:
    static constexpr size_t kMaxQuery = 512;  // larger datagrams are answered with FORMERR

    virtual ~UdpReceiver() = default;
    virtual void start() = 0;
    // No more reads: a read already under way sees the flag, a pending one is cancelled. The
    // socket stays open for answers still on their way.
    virtual void stop() = 0;
    // An answer that comes after the handler returned (a relay): sent on its own. Send errors
    // are ignored, as for every answer.
    virtual void sendLater(const net::ip::udp::endpoint& to, std::string_view answer) = 0;

protected:
    explicit UdpReceiver(ListenerShared shared) : shared_(shared) {}

    struct Slot {
        uint8_t in[kMaxQuery + 1];  // one spare octet tells an oversized datagram apart
        net::ip::udp::endpoint from;
        std::string out;  // keeps its capacity from query to query
        bool answered = false;
    };

    // Serves the datagram of `length` octets in `slot.in` (`truncated`: it was longer than
    // kMaxQuery). An answer written at once is left in `slot.out` with `slot.answered` set; one
    // that comes later goes out through sendLater.
    void serveSlot(Slot& slot, size_t length, bool truncated);
    bool stopping() const { return stopped_.load(std::memory_order_relaxed) || shared_.stopping->load(); }

    ListenerShared shared_;
    std::atomic<bool> stopped_{false};
};

// How the receivers of this platform want the name server's loops laid out.
EventLoops::Layout udpLoopLayout();

// Opens the sockets of one listener on `at` and makes one receiver per loop thread; `port` gets
// the port bound (port 0 chooses one). The error is the socket's, as the platform words it.
Error openUdpReceivers(EventLoops& loops, const net::ip::udp::endpoint& at, bool v6only, ListenerShared shared,
                       std::vector<std::shared_ptr<UdpReceiver>>& receivers, uint16_t& port);

class UdpListener {
public:
    UdpListener(EventLoops& loops, ListenerShared shared) : loops_(loops), shared_(shared) {}
    Error bind(const net::ip::udp::endpoint& at, bool v6only) {
        return openUdpReceivers(loops_, at, v6only, shared_, receivers_, port_);
    }
    void start() {
        for (auto& r : receivers_) r->start();
    }
    // Stops reading (posted to the loops).
    void stop() {
        for (auto& r : receivers_) r->stop();
    }
    uint16_t port() const { return port_; }

private:
    EventLoops& loops_;
    ListenerShared shared_;
    uint16_t port_ = 0;
    std::vector<std::shared_ptr<UdpReceiver>> receivers_;
};

}  // namespace sv
