// UDP and TCP listeners. UDP on Linux: a socket per worker (SO_REUSEPORT), each read on its
// own loop in batches (recvmmsg), answered inline where possible and sent back in one batch
// (sendmmsg). UDP elsewhere: one socket with a pending receive per worker. TCP: one acceptor
// that deals the connections out to the workers in turn; one connection object per client, its
// messages one after another on the connection's strand.
#include "dns/listeners.h"

#if defined(__linux__)
#define SV_UDP_BATCHES 1
#endif

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/log.h"
#include "dns/intake.h"
#include "dns/reply.h"

namespace sv {

ClientAddress clientAddress(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return ClientAddress::v4(reinterpret_cast<const uint8_t*>(&in->sin_addr), ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        return ClientAddress::v6(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), ntohs(in6->sin6_port));
    }
    return {};
}

// One receive loop of a UDP listener with its own buffers: on Linux the only reader of its own
// socket, elsewhere one of several pending receives on a shared socket.
class UdpListener::Receiver : public std::enable_shared_from_this<Receiver> {
public:
    Receiver(std::shared_ptr<asio::ip::udp::socket> socket, ListenerShared shared)
        : socket_(std::move(socket)), shared_(shared) {}

    void start() { arm(); }

    // No more reads: a wait already queued sees the flag, a pending one is cancelled.
    void stop() {
        asio::post(socket_->get_executor(), [self = shared_from_this()] {
            self->stopped_ = true;
            asio::error_code ignored;
            self->socket_->cancel(ignored);
        });
    }

    // An answer that comes after its batch (a relay): sent on its own.
    void sendLater(const asio::ip::udp::endpoint& to, std::string_view answer) {
        asio::error_code ignored;
        socket_->send_to(asio::buffer(answer.data(), answer.size()), to, 0, ignored);
    }

private:
    struct Slot {
        uint8_t in[kMaxQuery + 1];  // one spare octet tells an oversized datagram apart
        asio::ip::udp::endpoint from;
        std::string out;  // keeps its capacity from query to query
        bool answered = false;
    };
    class SlotChannel;

    void arm();
    void serveSlot(Slot& slot, size_t length, bool truncated);
#ifdef SV_UDP_BATCHES
    void drain();
    static constexpr int kBatch = 32;
    static constexpr int kRounds = 8;  // batches per wake-up, so relays and TCP on this loop get a turn
    Slot slots_[kBatch];
#else
    Slot slot_;
#endif

    std::shared_ptr<asio::ip::udp::socket> socket_;
    ListenerShared shared_;
    std::atomic<bool> stopped_{false};
};

namespace {

// The answer to a UDP client that comes after the handler returned: sent when the relay lets go.
class UdpLaterChannel final : public ResponseChannel {
public:
    UdpLaterChannel(std::shared_ptr<UdpListener::Receiver> receiver, const asio::ip::udp::endpoint& to)
        : receiver_(std::move(receiver)), to_(to) {}
    ~UdpLaterChannel() override {
        if (written_) receiver_->sendLater(to_, out_);
    }
    ClientAddress remote() const override { return clientAddress(to_.data()); }
    void writeMsg(dns::Bytes message) override {
        if (written_) return;
        out_.assign(reinterpret_cast<const char*>(message.data()), message.size());
        written_ = true;
    }
    std::shared_ptr<ResponseChannel> keep() override { return nullptr; }  // already kept

private:
    std::shared_ptr<UdpListener::Receiver> receiver_;
    asio::ip::udp::endpoint to_;
    std::string out_;
    bool written_ = false;
};

}  // namespace

// The channel of a query answered within its batch: the answer lands in the slot.
class UdpListener::Receiver::SlotChannel final : public ResponseChannel {
public:
    SlotChannel(Receiver& receiver, Slot& slot) : receiver_(receiver), slot_(slot) {}
    ClientAddress remote() const override { return clientAddress(slot_.from.data()); }
    void writeMsg(dns::Bytes message) override {
        if (slot_.answered) return;
        slot_.out.assign(reinterpret_cast<const char*>(message.data()), message.size());
        slot_.answered = true;
    }
    std::shared_ptr<ResponseChannel> keep() override {
        return std::make_shared<UdpLaterChannel>(receiver_.shared_from_this(), slot_.from);
    }

private:
    Receiver& receiver_;
    Slot& slot_;
};

void UdpListener::Receiver::serveSlot(Slot& slot, size_t length, bool truncated) {
    slot.answered = false;
    SlotChannel channel(*this, slot);
    try {
        if (truncated) {
            // Longer than a plain DNS datagram: it cannot be read whole, so it cannot be decoded.
            uint8_t reply[dns::kHeaderSize];
            channel.writeMsg(dns::Bytes(reply, dns::writeFormErr(dns::Bytes(slot.in, length), reply)));
            return;
        }
        dns::serveMessage(*shared_.handler, channel, dns::Bytes(slot.in, length));
    } catch (const std::exception& e) {
        logUnexpected(e.what());
    } catch (...) {
        logUnexpected("unknown failure while serving a UDP query");
    }
}

#ifdef SV_UDP_BATCHES

// Waits until the socket is readable, then reads whatever is queued in batches (recvmmsg),
// answers inline where possible and sends the answers of a batch in one call (sendmmsg).
void UdpListener::Receiver::arm() {
    socket_->async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted || self->stopped_ || self->shared_.stopping->load()) return;
        // Read errors are ignored: the listener keeps reading.
        if (!ec) self->drain();
        self->arm();
    });
}

void UdpListener::Receiver::drain() {
    int fd = socket_->native_handle();
    mmsghdr in[kBatch];
    iovec inVec[kBatch];
    mmsghdr out[kBatch];
    iovec outVec[kBatch];
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kBatch; ++i) {
            Slot& s = slots_[i];
            inVec[i] = {s.in, kMaxQuery};
            in[i] = {};
            in[i].msg_hdr.msg_name = s.from.data();
            in[i].msg_hdr.msg_namelen = static_cast<socklen_t>(s.from.capacity());
            in[i].msg_hdr.msg_iov = &inVec[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(fd, in, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) return;

        unsigned count = 0;
        for (int i = 0; i < got; ++i) {
            Slot& s = slots_[i];
            s.from.resize(in[i].msg_hdr.msg_namelen);
            serveSlot(s, in[i].msg_len, in[i].msg_hdr.msg_flags & MSG_TRUNC);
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

#else

// One pending receive; the answer goes out before the next receive is started.
void UdpListener::Receiver::arm() {
    socket_->async_receive_from(
        asio::buffer(slot_.in, sizeof slot_.in), slot_.from,
        [self = shared_from_this()](const asio::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || self->stopped_ || self->shared_.stopping->load()) return;
            // Read errors are ignored: the listener keeps reading. A datagram too long for the
            // buffer arrives cut, with its header.
            bool oversized = ec == asio::error::message_size;
            if (!ec || oversized) {
                Slot& s = self->slot_;
                self->serveSlot(s, std::min(n, kMaxQuery), oversized || n > kMaxQuery);
                if (s.answered) self->sendLater(s.from, s.out);
            }
            self->arm();
        });
}

#endif

UdpListener::UdpListener(const Workers& workers, ListenerShared shared) : workers_(workers), shared_(shared) {}

UdpListener::~UdpListener() = default;

namespace {

std::shared_ptr<asio::ip::udp::socket> openUdp(asio::io_context& io, const asio::ip::udp::endpoint& at,
                                               bool v6only, bool shareAddress, asio::error_code& ec) {
    auto socket = std::make_shared<asio::ip::udp::socket>(io);
    socket->open(at.protocol(), ec);
    if (!ec && v6only) socket->set_option(asio::ip::v6_only(true), ec);
#ifdef SV_UDP_BATCHES
    if (!ec && shareAddress) socket->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
#else
    (void)shareAddress;
#endif
    if (!ec) socket->bind(at, ec);
    if (ec) return nullptr;
    asio::error_code ignored;
    socket->set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);  // rides out bursts
    socket->non_blocking(true, ignored);
    return socket;
}

}  // namespace

Error UdpListener::bind(const asio::ip::udp::endpoint& at, bool v6only) {
    asio::error_code ec;
#ifdef SV_UDP_BATCHES
    const bool perWorker = true;
#else
    const bool perWorker = false;
#endif
    bool share = perWorker && workers_.size() > 1;
    std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets;
    asio::ip::udp::endpoint where = at;
    for (size_t i = 0; i < (perWorker ? workers_.size() : 1); ++i) {
        auto socket = openUdp(*workers_[i], where, v6only, share, ec);
        if (!socket) return Error(ec.message(), ErrorKind::Network);
        if (i == 0) where.port(socket->local_endpoint(ec).port());  // port 0 chose one: the others join it
        sockets.push_back(std::move(socket));
    }
    port_ = where.port();
    for (size_t i = 0; i < workers_.size(); ++i)
        receivers_.push_back(std::make_shared<Receiver>(sockets[perWorker ? i : 0], shared_));
    return {};
}

void UdpListener::start() {
    for (auto& r : receivers_) r->start();
}

void UdpListener::stop() {
    for (auto& r : receivers_) r->stop();
}

namespace {

constexpr auto kFirstMessageWait = std::chrono::seconds(2);
constexpr auto kNextMessageWait = std::chrono::seconds(8);
constexpr auto kWriteWait = std::chrono::seconds(8);
constexpr int kMessagesPerConnection = 130;

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
    TcpConnection(asio::ip::tcp::socket socket, ListenerShared shared)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(shared) {}

    void start() {
        asio::error_code ec;
        auto remote = socket_.remote_endpoint(ec);
        if (!ec) remote_ = clientAddress(remote.data());
        readMessage(kFirstMessageWait);
    }

    // Called on the connection's strand once the handler is done with the current message.
    void resume() {
        if (!answer_.empty()) return writeAnswer();
        next();
    }

    void setAnswer(dns::Bytes message) {
        if (!answer_.empty()) return;
        answer_.resize(2 + message.size());
        dns::put16(reinterpret_cast<uint8_t*>(answer_.data()), static_cast<uint16_t>(message.size()));
        std::memcpy(answer_.data() + 2, message.data(), message.size());
    }

    const ClientAddress& remote() const { return remote_; }
    const std::atomic<bool>& stopping() const { return *shared_.stopping; }
    asio::any_io_executor executor() { return socket_.get_executor(); }

private:
    class Channel;
    class LaterChannel;

    void readMessage(std::chrono::seconds wait) {
        arm(wait);
        asio::async_read(socket_, asio::buffer(length_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
            if (ec) return self->close();
            self->message_.resize(dns::get16(self->length_));
            asio::async_read(self->socket_, asio::buffer(self->message_),
                             [self](const asio::error_code& ec, size_t) {
                                 if (ec) return self->close();
                                 ++self->phase_;
                                 self->timer_.cancel();
                                 self->serve();
                             });
        });
    }

    void serve();

    void writeAnswer() {
        arm(kWriteWait);
        asio::async_write(socket_, asio::buffer(answer_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
            self->answer_.clear();
            if (ec) return self->close();
            self->next();
        });
    }

    void next() {
        if (++served_ >= kMessagesPerConnection) return close();
        readMessage(kNextMessageWait);
    }

    void arm(std::chrono::seconds wait) {
        unsigned phase = ++phase_;
        timer_.expires_after(wait);
        timer_.async_wait([self = shared_from_this(), phase](const asio::error_code& ec) {
            if (!ec && phase == self->phase_) self->close();
        });
    }

    void close() {
        asio::error_code ignored;
        timer_.cancel();
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    ListenerShared shared_;
    ClientAddress remote_;  // no address: "unknown"
    uint8_t length_[2] = {};
    std::vector<uint8_t> message_;
    std::string answer_;  // length prefix and message
    unsigned phase_ = 0;
    int served_ = 0;
};

// The answer arrives after the handler returned: the connection goes on when this is released.
class TcpConnection::LaterChannel final : public ResponseChannel {
public:
    explicit LaterChannel(std::shared_ptr<TcpConnection> c) : conn_(std::move(c)) {}
    ~LaterChannel() override {
        if (conn_->stopping().load()) return;
        asio::post(conn_->executor(), [c = conn_] { c->resume(); });
    }
    ClientAddress remote() const override { return conn_->remote(); }
    void writeMsg(dns::Bytes message) override { conn_->setAnswer(message); }
    std::shared_ptr<ResponseChannel> keep() override { return nullptr; }

private:
    std::shared_ptr<TcpConnection> conn_;
};

class TcpConnection::Channel final : public ResponseChannel {
public:
    explicit Channel(TcpConnection& c) : conn_(c) {}
    ClientAddress remote() const override { return conn_.remote(); }
    void writeMsg(dns::Bytes message) override { conn_.setAnswer(message); }
    std::shared_ptr<ResponseChannel> keep() override {
        kept = true;
        return std::make_shared<LaterChannel>(conn_.shared_from_this());
    }
    bool kept = false;

private:
    TcpConnection& conn_;
};

void TcpConnection::serve() {
    Channel channel(*this);
    try {
        dns::serveMessage(*shared_.handler, channel, dns::Bytes(message_));
    } catch (const std::exception& e) {
        logUnexpected(e.what());
    } catch (...) {
        logUnexpected("unknown failure while serving a TCP query");
    }
    if (!channel.kept) resume();
}

bool temporaryAcceptError(const asio::error_code& ec) {
    switch (ec.value()) {
        case EAGAIN: case ECONNABORTED: case EINTR: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
        case EPROTO: case EPERM:
            return ec.category() == asio::system_category();
        default:
            return ec == asio::error::connection_aborted;
    }
}

}  // namespace

TcpListener::TcpListener(const Workers& workers, ListenerShared shared, std::string failurePrefix)
    : workers_(workers),
      acceptor_(*workers.front()),
      retry_(*workers.front()),
      shared_(shared),
      failurePrefix_(std::move(failurePrefix)) {}

Error TcpListener::bind(const asio::ip::tcp::endpoint& at, bool v6only) {
    asio::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec && v6only) acceptor_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(ec.message(), ErrorKind::Network);
    asio::error_code ignored;
    port_ = acceptor_.local_endpoint(ignored).port();
    return {};
}

void TcpListener::start() { accept(); }

void TcpListener::stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        self->stopped_ = true;
        asio::error_code ignored;
        self->acceptor_.close(ignored);
        self->retry_.cancel();
    });
}

void TcpListener::accept() {
    asio::io_context& worker = *workers_[next_++ % workers_.size()];
    acceptor_.async_accept(asio::make_strand(worker), [self = shared_from_this()](const asio::error_code& ec,
                                                                                  asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || self->stopped_ || self->shared_.stopping->load()) return;
        if (!ec) {
            std::make_shared<TcpConnection>(std::move(socket), self->shared_)->start();
            return self->accept();
        }
        if (temporaryAcceptError(ec)) {
            // Out of descriptors and the like: wait a little instead of spinning.
            self->retry_.expires_after(std::chrono::milliseconds(50));
            self->retry_.async_wait([self](const asio::error_code& e) {
                if (!e && !self->stopped_) self->accept();
            });
            return;
        }
        log::critical(self->failurePrefix_, ec.message());
    });
}

}  // namespace sv
