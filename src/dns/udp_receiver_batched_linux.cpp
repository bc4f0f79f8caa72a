// The batched UDP receiver of Linux. Each loop thread has a socket of its own, all bound to the
// listener's address with SO_REUSEPORT and a kernel program that hands every datagram to the
// socket of the CPU that took it in. A receiver waits until its socket is readable, reads what is
// queued in batches (recvmmsg), answers inline where it can, sends the answers of a batch in one
// call (sendmmsg), and waits again.
#include "dns/udp_listener.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <iterator>

#include "core/log.h"
#include "core/port_owner.h"

namespace sv {
namespace {

using Socket = net::basic_datagram_socket<net::ip::udp, net::io_context::executor_type>;

class BatchedReceiver final : public UdpReceiver {
public:
    BatchedReceiver(Socket socket, ListenerShared shared) : UdpReceiver(shared), socket_(std::move(socket)) {
        for (int i = 0; i < kBatch; ++i) {
            inVec_[i] = {slots_[i].in, kMaxQuery};
            in_[i] = {};
            in_[i].msg_hdr.msg_name = slots_[i].from.data();
            in_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots_[i].from.capacity());
            in_[i].msg_hdr.msg_iov = &inVec_[i];
            in_[i].msg_hdr.msg_iovlen = 1;
        }
    }

    // On the socket's own loop, as everything done with the socket (see udpLoopLayout).
    void start() override {
        net::post(socket_.get_executor(), [self = self()] { self->wait(Wake{self}); });
    }

    void stop() override {
        net::post(socket_.get_executor(), [self = self()] {
            self->stopped_ = true;
            ErrorCode ignored;
            self->socket_.cancel(ignored);
        });
    }

    void sendLater(const net::ip::udp::endpoint& to, std::string_view answer) override {
        (void)::sendto(socket_.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT, to.data(),
                       static_cast<socklen_t>(to.size()));
    }

private:
    // What a wait completes into: serve what is queued, then wait again. The same handler object
    // moves on from wait to wait, so a wake-up copies no reference and (with Asio's recycled
    // operation memory) allocates nothing.
    struct Wake {
        std::shared_ptr<BatchedReceiver> receiver;
        void operator()(const ErrorCode& ec) {
            BatchedReceiver& r = *receiver;
            if (ec == net::error::operation_aborted || r.stopping()) return;
            if (ec) {
                log::error("UDP socket cannot be watched: ", ec.message());
                return;
            }
            r.drain();
            r.wait(std::move(*this));
        }
    };

    std::shared_ptr<BatchedReceiver> self() { return std::static_pointer_cast<BatchedReceiver>(shared_from_this()); }
    void wait(Wake wake) { socket_.async_wait(net::socket_base::wait_read, std::move(wake)); }
    void drain();

    static constexpr int kBatch = 32;
    static constexpr int kRounds = 8;  // batches per wake-up, so relays and TCP on this loop get a turn
    Slot slots_[kBatch];
    // The read headers point into the slots once and for all; a read rewrites only the lengths
    // of the headers it filled, `filled_` of them.
    mmsghdr in_[kBatch];
    iovec inVec_[kBatch];
    int filled_ = 0;
    Socket socket_;
};

// Reads what is queued in batches, answers inline where possible and sends the answers of a
// batch in one call. A short batch means the queue was empty; after kRounds full ones the next
// wait finds the socket readable at once, once the loop's other work had its turn.
void BatchedReceiver::drain() {
    const int fd = socket_.native_handle();
    mmsghdr out[kBatch];
    iovec outVec[kBatch];
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < filled_; ++i)
            in_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots_[i].from.capacity());
        int got = ::recvmmsg(fd, in_, kBatch, MSG_DONTWAIT, nullptr);
        // Read errors are ignored: the listener keeps reading.
        if (got <= 0) return;
        filled_ = got;

        unsigned count = 0;
        for (int i = 0; i < got; ++i) {
            Slot& s = slots_[i];
            s.from.resize(in_[i].msg_hdr.msg_namelen);
            serveSlot(s, in_[i].msg_len, in_[i].msg_hdr.msg_flags & MSG_TRUNC);
            if (!s.answered) continue;
            outVec[count] = {s.out.data(), s.out.size()};
            out[count] = {};
            out[count].msg_hdr.msg_name = s.from.data();
            out[count].msg_hdr.msg_namelen = static_cast<socklen_t>(s.from.size());
            out[count].msg_hdr.msg_iov = &outVec[count];
            out[count].msg_hdr.msg_iovlen = 1;
            ++count;
        }
        // Send errors are ignored; a message the kernel refuses is skipped.
        for (unsigned sent = 0; sent < count;) {
            int n = ::sendmmsg(fd, out + sent, count - sent, MSG_DONTWAIT);
            sent += n > 0 ? static_cast<unsigned>(n) : 1;
        }
        if (got < kBatch) return;
    }
}

// Hands each datagram to the socket of the CPU that took it in (CPU number modulo the sockets),
// instead of by a hash of the sender. Clients whose traffic arrives on several CPUs are served by
// as many workers; traffic that one CPU takes in is served by one worker in large batches rather
// than split across workers that each wake for a few datagrams. Without it (an old kernel) the
// kernel's hash decides, which is only slower.
void steerByCpu(int fd, size_t sockets) {
    sock_filter code[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_CPU)},
        {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(sockets)},
        {BPF_RET | BPF_A, 0, 0, 0},
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program);
}

ErrorCode shareAddress(int fd) {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0) return {};
    return {errno, boost::system::system_category()};
}

}  // namespace

// Each socket is read, cancelled and re-armed only on its own loop's thread (a relay its query
// starts runs there too), so the loops can skip the per-socket locks.
EventLoops::Layout udpLoopLayout() { return EventLoops::Layout::LoopPerThreadConfined; }

Error openUdpReceivers(EventLoops& loops, const net::ip::udp::endpoint& at, bool v6only, ListenerShared shared,
                       std::vector<std::shared_ptr<UdpReceiver>>& receivers, uint16_t& port) {
    const size_t count = loops.threads();
    const bool share = count > 1;
    std::vector<Socket> sockets;
    net::ip::udp::endpoint where = at;
    ErrorCode ec;
    for (size_t i = 0; i < count; ++i) {
        Socket socket(loops.loop(i).get_executor());
        socket.open(at.protocol(), ec);
        if (!ec && v6only) socket.set_option(net::ip::v6_only(true), ec);
        if (!ec && share) ec = shareAddress(socket.native_handle());
        if (!ec) socket.bind(where, ec);
        if (ec) return Error(ec.message(), bindErrorKind(ec.value()));
        if (i == 0) where.port(socket.local_endpoint(ec).port());  // port 0 chose one: the others join it
        ErrorCode ignored;
        socket.set_option(net::socket_base::receive_buffer_size(4 << 20), ignored);  // rides out bursts
        sockets.push_back(std::move(socket));
    }
    if (share) steerByCpu(sockets[0].native_handle(), sockets.size());
    port = where.port();
    for (Socket& socket : sockets) receivers.push_back(std::make_shared<BatchedReceiver>(std::move(socket), shared));
    return {};
}

}  // namespace sv
