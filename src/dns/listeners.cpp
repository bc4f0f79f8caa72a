// UDP and TCP listeners. UDP: one receive in flight per socket; when it completes, whatever
// else is queued is read in one batch (recvmmsg), answered inline where possible and sent back
// in one batch (sendmmsg). TCP: one connection object per client, its messages one after
// another on the connection's strand.
#include "dns/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "core/log.h"
#include "dns/intake.h"
#include "dns/reply.h"

namespace sv {

std::string addressText(const sockaddr* sa) {
    // Built in one buffer: most client addresses then fit the string's inline storage.
    char text[INET6_ADDRSTRLEN + 8];
    char* p = text;
    unsigned port = 0;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, p, INET6_ADDRSTRLEN);
        p += std::strlen(p);
        port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        *p++ = '[';
        inet_ntop(AF_INET6, &in6->sin6_addr, p, INET6_ADDRSTRLEN);
        p += std::strlen(p);
        *p++ = ']';
        port = ntohs(in6->sin6_port);
    } else {
        return "unknown";
    }
    *p++ = ':';
    p = std::to_chars(p, text + sizeof text, port).ptr;
    return std::string(text, p);
}

namespace {

// An answer to a UDP client that comes after the batch: sent when the relay lets go of it.
class UdpLaterChannel final : public ResponseChannel {
public:
    UdpLaterChannel(std::shared_ptr<UdpListener> listener, const sockaddr_storage& to, socklen_t toLen)
        : listener_(std::move(listener)), to_(to), toLen_(toLen) {}
    ~UdpLaterChannel() override {
        if (written_) ::sendto(listener_->fd(), out_.data(), out_.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&to_), toLen_);
    }
    std::string remoteAddress() const override { return addressText(reinterpret_cast<const sockaddr*>(&to_)); }
    void writeMsg(dns::Bytes message) override {
        if (written_) return;
        out_.assign(reinterpret_cast<const char*>(message.data()), message.size());
        written_ = true;
    }
    std::shared_ptr<ResponseChannel> keep() override { return nullptr; }  // already kept

private:
    std::shared_ptr<UdpListener> listener_;
    sockaddr_storage to_;
    socklen_t toLen_;
    std::string out_;
    bool written_ = false;
};

}  // namespace

struct UdpListener::Slot {
    uint8_t in[kMaxQuery + 1];  // one spare octet tells an oversized datagram apart
    sockaddr_storage from{};
    socklen_t fromLen = 0;
    std::string out;  // keeps its capacity from query to query
    bool answered = false;
};

// The channel of a query answered within its batch: the answer lands in the slot.
class UdpListener::SlotChannel final : public ResponseChannel {
public:
    SlotChannel(UdpListener& listener, Slot& slot) : listener_(listener), slot_(slot) {}
    std::string remoteAddress() const override {
        return addressText(reinterpret_cast<const sockaddr*>(&slot_.from));
    }
    void writeMsg(dns::Bytes message) override {
        if (slot_.answered) return;
        slot_.out.assign(reinterpret_cast<const char*>(message.data()), message.size());
        slot_.answered = true;
    }
    std::shared_ptr<ResponseChannel> keep() override {
        return std::make_shared<UdpLaterChannel>(listener_.shared_from_this(), slot_.from, slot_.fromLen);
    }

private:
    UdpListener& listener_;
    Slot& slot_;
};

UdpListener::UdpListener(asio::io_context& io, ListenerShared shared)
    : socket_(io), shared_(shared), slots_(new Slot[kBatch]) {}

UdpListener::~UdpListener() = default;

Error UdpListener::bind(const asio::ip::udp::endpoint& at, bool v6only) {
    asio::error_code ec;
    socket_.open(at.protocol(), ec);
    if (!ec && v6only) socket_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket_.bind(at, ec);
    if (ec) return Error(ec.message(), ErrorKind::Network);
    asio::error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);  // rides out bursts
    socket_.non_blocking(true, ignored);
    fd_ = socket_.native_handle();
    port_ = socket_.local_endpoint(ignored).port();
    return {};
}

void UdpListener::start() { arm(); }

void UdpListener::arm() {
    Slot& first = slots_[0];
    socket_.async_receive_from(asio::buffer(first.in, sizeof first.in), firstFrom_,
                               [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                                   if (ec == asio::error::operation_aborted || self->shared_.stopping->load())
                                       return;
                                   // Read errors are ignored: the listener keeps reading.
                                   if (!ec) self->serveBatch(n);
                                   self->arm();
                               });
}

void UdpListener::serveBatch(size_t firstLength) {
    Slot& first = slots_[0];
    std::memcpy(&first.from, firstFrom_.data(), firstFrom_.size());
    first.fromLen = static_cast<socklen_t>(firstFrom_.size());

    // Whatever else is already queued, in one call.
    mmsghdr in[kBatch];
    iovec inVec[kBatch];
    for (int i = 1; i < kBatch; ++i) {
        Slot& s = slots_[i];
        inVec[i] = {s.in, kMaxQuery};
        in[i] = {};
        in[i].msg_hdr.msg_name = &s.from;
        in[i].msg_hdr.msg_namelen = sizeof s.from;
        in[i].msg_hdr.msg_iov = &inVec[i];
        in[i].msg_hdr.msg_iovlen = 1;
    }
    int more = ::recvmmsg(fd_, in + 1, kBatch - 1, MSG_DONTWAIT, nullptr);
    if (more < 0) more = 0;

    serveSlot(first, std::min(firstLength, kMaxQuery), firstLength > kMaxQuery);
    for (int i = 1; i <= more; ++i) {
        slots_[i].fromLen = in[i].msg_hdr.msg_namelen;
        serveSlot(slots_[i], in[i].msg_len, in[i].msg_hdr.msg_flags & MSG_TRUNC);
    }

    mmsghdr out[kBatch];
    iovec outVec[kBatch];
    unsigned count = 0;
    for (int i = 0; i <= more; ++i) {
        Slot& s = slots_[i];
        if (!s.answered) continue;
        outVec[count] = {s.out.data(), s.out.size()};
        out[count] = {};
        out[count].msg_hdr.msg_name = &s.from;
        out[count].msg_hdr.msg_namelen = s.fromLen;
        out[count].msg_hdr.msg_iov = &outVec[count];
        out[count].msg_hdr.msg_iovlen = 1;
        ++count;
    }
    // Send errors are ignored; a message the kernel refuses is skipped.
    for (unsigned sent = 0; sent < count;) {
        int n = ::sendmmsg(fd_, out + sent, count - sent, MSG_DONTWAIT);
        sent += n > 0 ? static_cast<unsigned>(n) : 1;
    }
}

void UdpListener::serveSlot(Slot& slot, size_t length, bool truncated) {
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
        remote_ = ec ? "unknown" : addressText(remote.data());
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

    const std::string& remote() const { return remote_; }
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
    std::string remote_;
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
    std::string remoteAddress() const override { return conn_->remote(); }
    void writeMsg(dns::Bytes message) override { conn_->setAnswer(message); }
    std::shared_ptr<ResponseChannel> keep() override { return nullptr; }

private:
    std::shared_ptr<TcpConnection> conn_;
};

class TcpConnection::Channel final : public ResponseChannel {
public:
    explicit Channel(TcpConnection& c) : conn_(c) {}
    std::string remoteAddress() const override { return conn_.remote(); }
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

TcpListener::TcpListener(asio::io_context& io, ListenerShared shared, std::string failurePrefix)
    : io_(io), acceptor_(io), retry_(io), shared_(shared), failurePrefix_(std::move(failurePrefix)) {}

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

void TcpListener::accept() {
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](const asio::error_code& ec,
                                                                               asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || self->shared_.stopping->load()) return;
        if (!ec) {
            std::make_shared<TcpConnection>(std::move(socket), self->shared_)->start();
            return self->accept();
        }
        if (temporaryAcceptError(ec)) {
            // Out of descriptors and the like: wait a little instead of spinning.
            self->retry_.expires_after(std::chrono::milliseconds(50));
            self->retry_.async_wait([self](const asio::error_code& e) {
                if (!e) self->accept();
            });
            return;
        }
        log::critical(self->failurePrefix_, ec.message());
    });
}

}  // namespace sv
