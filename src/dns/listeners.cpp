// UDP and TCP listeners. UDP on Linux: a socket per worker (SO_REUSEPORT, datagrams handed to
// the socket of the CPU that took them in), each read on its own loop in batches (recvmmsg) by a
// read operation that stays queued on the loop's reactor, answered inline where possible and sent
// back in one batch (sendmmsg). UDP elsewhere: one socket with a pending receive per worker.
// TCP: one acceptor that deals the connections out to the workers in turn; one connection object
// per client, its messages one after another on the connection's strand.
#include "dns/listeners.h"

#if defined(__linux__)
#define SV_UDP_BATCHES 1
#endif

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/log.h"
#include "core/port_owner.h"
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
#ifdef SV_UDP_BATCHES
    Receiver(asio::io_context& loop, int fd, ListenerShared shared);
    ~Receiver();
    // Takes the socket off the loop's reactor; the socket stays open for answers still on their
    // way. Called once the workers have ended, before their loops go.
    void detach();
#else
    Receiver(std::shared_ptr<asio::ip::udp::socket> socket, ListenerShared shared)
        : socket_(std::move(socket)), shared_(shared) {}
#endif

    void start();
    // No more reads: a read already under way sees the flag, a pending one is cancelled.
    void stop();
    // An answer that comes after its batch (a relay): sent on its own.
    void sendLater(const asio::ip::udp::endpoint& to, std::string_view answer);

private:
    struct Slot {
        uint8_t in[kMaxQuery + 1];  // one spare octet tells an oversized datagram apart
        asio::ip::udp::endpoint from;
        std::string out;  // keeps its capacity from query to query
        bool answered = false;
    };
    class SlotChannel;

    void serveSlot(Slot& slot, size_t length, bool truncated);
    bool stopping() const { return stopped_ || shared_.stopping->load(); }
#ifdef SV_UDP_BATCHES
    class Reader;
    void drain();
    static constexpr int kBatch = 32;
    static constexpr int kRounds = 8;  // batches per wake-up, so relays and TCP on this loop get a turn
    Slot slots_[kBatch];
    // The read headers point into the slots once and for all; a read rewrites only the lengths
    // of the headers it filled, `filled_` of them.
    mmsghdr in_[kBatch];
    iovec inVec_[kBatch];
    int filled_ = 0;
    asio::io_context& loop_;
    int fd_;
    asio::detail::reactor::per_descriptor_data reactorData_ = nullptr;
#else
    void arm();
    Slot slot_;
    std::shared_ptr<asio::ip::udp::socket> socket_;
#endif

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

// The read operation of a worker's socket. It stays queued on the loop's reactor for as long as
// the socket is read: whenever the socket turns readable the reactor calls perform, which serves
// what is queued and reports "not done", so the operation waits on. A wake-up costs the reactor's
// wait, one recvmmsg and one sendmmsg, with no completion handler, no allocation and no
// re-arming call. The operation completes only when it is cancelled (stop) or dropped.
class UdpListener::Receiver::Reader final : public asio::detail::reactor_op {
public:
    explicit Reader(std::shared_ptr<Receiver> receiver)
        : reactor_op(asio::error_code(), &Reader::perform, &Reader::complete), receiver_(std::move(receiver)) {}

private:
    static status perform(reactor_op* op) {
        static_cast<Reader*>(op)->receiver_->drain();
        return not_done;
    }
    static void complete(void*, asio::detail::operation* op, const asio::error_code&, std::size_t) {
        delete static_cast<Reader*>(op);
    }

    std::shared_ptr<Receiver> receiver_;
};

namespace {
asio::detail::reactor& reactorOf(asio::io_context& loop) { return asio::use_service<asio::detail::reactor>(loop); }
}  // namespace

UdpListener::Receiver::Receiver(asio::io_context& loop, int fd, ListenerShared shared)
    : loop_(loop), fd_(fd), shared_(shared) {
    for (int i = 0; i < kBatch; ++i) {
        inVec_[i] = {slots_[i].in, kMaxQuery};
        in_[i] = {};
        in_[i].msg_hdr.msg_name = slots_[i].from.data();
        in_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots_[i].from.capacity());
        in_[i].msg_hdr.msg_iov = &inVec_[i];
        in_[i].msg_hdr.msg_iovlen = 1;
    }
}

UdpListener::Receiver::~Receiver() {
    detach();
    ::close(fd_);
}

void UdpListener::Receiver::start() {
    asio::detail::reactor& reactor = reactorOf(loop_);
    if (int err = reactor.register_descriptor(fd_, reactorData_)) {
        log::error("UDP socket cannot be watched: ", asio::error_code(err, asio::system_category()).message());
        return;
    }
    // Edge-triggered: a datagram that is already queued is reported when the operation starts.
    reactor.start_op(asio::detail::reactor::read_op, fd_, reactorData_, new Reader(shared_from_this()), false,
                     false);
}

void UdpListener::Receiver::stop() {
    asio::post(loop_, [self = shared_from_this()] {
        self->stopped_ = true;
        reactorOf(self->loop_).cancel_ops(self->fd_, self->reactorData_);
    });
}

void UdpListener::Receiver::detach() {
    if (!reactorData_) return;
    asio::detail::reactor& reactor = reactorOf(loop_);
    reactor.deregister_descriptor(fd_, reactorData_, false);
    reactor.cleanup_descriptor_data(reactorData_);
}

void UdpListener::Receiver::sendLater(const asio::ip::udp::endpoint& to, std::string_view answer) {
    // Send errors are ignored, as for the answers of a batch.
    (void)::sendto(fd_, answer.data(), answer.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
}

// Reads what is queued in batches (recvmmsg), answers inline where possible and sends the
// answers of a batch in one call (sendmmsg). A short batch means the queue was empty: a datagram
// that comes later raises a new edge on the reactor.
void UdpListener::Receiver::drain() {
    if (stopping()) return;
    mmsghdr out[kBatch];
    iovec outVec[kBatch];
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < filled_; ++i)
            in_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots_[i].from.capacity());
        int got = ::recvmmsg(fd_, in_, kBatch, MSG_DONTWAIT, nullptr);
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
            int n = ::sendmmsg(fd_, out + sent, count - sent, MSG_DONTWAIT);
            sent += n > 0 ? static_cast<unsigned>(n) : 1;
        }
        if (got < kBatch) return;
    }
    // Still more queued after the last round: the reactor's edge for it may have passed while
    // this round read, so the loop is asked to come back once its other work had a turn.
    asio::post(loop_, [self = shared_from_this()] { self->drain(); });
}

#else

void UdpListener::Receiver::start() { arm(); }

void UdpListener::Receiver::stop() {
    asio::post(socket_->get_executor(), [self = shared_from_this()] {
        self->stopped_ = true;
        asio::error_code ignored;
        self->socket_->cancel(ignored);
    });
}

void UdpListener::Receiver::sendLater(const asio::ip::udp::endpoint& to, std::string_view answer) {
    asio::error_code ignored;
    socket_->send_to(asio::buffer(answer.data(), answer.size()), to, 0, ignored);
}

// One pending receive; the answer goes out before the next receive is started.
void UdpListener::Receiver::arm() {
    socket_->async_receive_from(
        asio::buffer(slot_.in, sizeof slot_.in), slot_.from,
        [self = shared_from_this()](const asio::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || self->stopping()) return;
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

UdpListener::~UdpListener() {
#ifdef SV_UDP_BATCHES
    for (auto& r : receivers_) r->detach();
#endif
}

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

#ifdef SV_UDP_BATCHES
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
#endif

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
        if (!socket) return Error(ec.message(), bindErrorKind(ec.value()));
        if (i == 0) where.port(socket->local_endpoint(ec).port());  // port 0 chose one: the others join it
        sockets.push_back(std::move(socket));
    }
    port_ = where.port();
#ifdef SV_UDP_BATCHES
    if (share) steerByCpu(sockets[0]->native_handle(), sockets.size());
#endif
    for (size_t i = 0; i < workers_.size(); ++i) {
#ifdef SV_UDP_BATCHES
        // Read by the worker's own operation, outside the socket object: see Reader.
        receivers_.push_back(std::make_shared<Receiver>(*workers_[i], sockets[i]->release(ec), shared_));
#else
        receivers_.push_back(std::make_shared<Receiver>(sockets[0], shared_));
#endif
    }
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
#ifdef _WIN32
    // SO_REUSEADDR would let the listener share a port that another program holds there: with
    // exclusive use a taken port fails the bind instead.
    asio::error_code unsupported;
    if (!ec) acceptor_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), unsupported);
#else
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(ec.message(), bindErrorKind(ec.value()));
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
