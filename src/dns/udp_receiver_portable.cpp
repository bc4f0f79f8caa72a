// The portable UDP receiver (every system but Linux): one socket per listener, with one receive
// pending per loop thread, so that as many datagrams are served at once as there are threads.
// Each answer goes out before its receiver reads again.
#include "dns/udp_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "core/port_owner.h"

namespace sv {
namespace {

using Socket = net::basic_datagram_socket<net::ip::udp, net::io_context::executor_type>;

class PortableReceiver final : public UdpReceiver {
public:
    PortableReceiver(std::shared_ptr<Socket> socket, ListenerShared shared)
        : UdpReceiver(shared), socket_(std::move(socket)) {}

    void start() override { receive(); }

    void stop() override {
        net::post(socket_->get_executor(), [self = self()] {
            self->stopped_ = true;
            ErrorCode ignored;
            self->socket_->cancel(ignored);
        });
    }

    void sendLater(const net::ip::udp::endpoint& to, std::string_view answer) override {
        ErrorCode ignored;
        socket_->send_to(net::buffer(answer.data(), answer.size()), to, 0, ignored);
    }

private:
    std::shared_ptr<PortableReceiver> self() { return std::static_pointer_cast<PortableReceiver>(shared_from_this()); }

    void receive() {
        socket_->async_receive_from(
            net::buffer(slot_.in, sizeof slot_.in), slot_.from,
            [self = self()](const ErrorCode& ec, size_t n) {
                if (ec == net::error::operation_aborted || self->stopping()) return;
                // Read errors are ignored: the listener keeps reading. A datagram too long for the
                // buffer arrives cut, with its header.
                bool oversized = ec == net::error::message_size;
                if (!ec || oversized) {
                    Slot& s = self->slot_;
                    self->serveSlot(s, std::min(n, kMaxQuery), oversized || n > kMaxQuery);
                    if (s.answered) self->sendLater(s.from, s.out);
                }
                self->receive();
            });
    }

    Slot slot_;
    std::shared_ptr<Socket> socket_;
};

}  // namespace

// One loop that every thread runs: the socket's completions go to whichever thread is free.
EventLoops::Layout udpLoopLayout() { return EventLoops::Layout::OneLoop; }

Error openUdpReceivers(EventLoops& loops, const net::ip::udp::endpoint& at, bool v6only, ListenerShared shared,
                       std::vector<std::shared_ptr<UdpReceiver>>& receivers, uint16_t& port) {
    auto socket = std::make_shared<Socket>(loops.loop(0).get_executor());
    ErrorCode ec;
    socket->open(at.protocol(), ec);
    if (!ec && v6only) socket->set_option(net::ip::v6_only(true), ec);
    if (!ec) socket->bind(at, ec);
    if (!ec) port = socket->local_endpoint(ec).port();
    if (ec) return Error(ec.message(), bindErrorKind(ec.value()));
    ErrorCode ignored;
    socket->set_option(net::socket_base::receive_buffer_size(4 << 20), ignored);  // rides out bursts
    socket->non_blocking(true, ignored);
    for (size_t i = 0; i < loops.threads(); ++i)
        receivers.push_back(std::make_shared<PortableReceiver>(socket, shared));
    return {};
}

}  // namespace sv
