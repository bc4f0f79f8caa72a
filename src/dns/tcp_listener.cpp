// TCP listener: accepting, and the connections with their framing, waits and message limit.
#include "dns/tcp_listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/port_owner.h"
#include "dns/intake.h"
#include "dns/wire.h"

namespace sv {
namespace {

constexpr auto kFirstMessageWait = std::chrono::seconds(2);
constexpr auto kNextMessageWait = std::chrono::seconds(8);
constexpr auto kWriteWait = std::chrono::seconds(8);
constexpr int kMessagesPerConnection = 130;

// A connection's handlers run on its strand: on a loop that several threads run, a time-out
// and a read never run at once.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<net::ip::tcp, Strand>;

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
    TcpConnection(Socket socket, ListenerShared shared)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(shared) {}

    void start() {
        ErrorCode ec;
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
    Strand executor() { return socket_.get_executor(); }

private:
    class Channel;
    class LaterChannel;

    void readMessage(std::chrono::seconds wait) {
        arm(wait);
        net::async_read(socket_, net::buffer(length_), [self = shared_from_this()](const ErrorCode& ec, size_t) {
            if (ec) return self->close();
            self->message_.resize(dns::get16(self->length_));
            net::async_read(self->socket_, net::buffer(self->message_),
                            [self](const ErrorCode& ec, size_t) {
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
        net::async_write(socket_, net::buffer(answer_), [self = shared_from_this()](const ErrorCode& ec, size_t) {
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
        timer_.async_wait([self = shared_from_this(), phase](const ErrorCode& ec) {
            if (!ec && phase == self->phase_) self->close();
        });
    }

    void close() {
        ErrorCode ignored;
        timer_.cancel();
        socket_.shutdown(net::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }

    Socket socket_;
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Strand> timer_;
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
        net::post(conn_->executor(), [c = conn_] { c->resume(); });
    }
    ClientAddress remote() const override { return conn_->remote(); }
    ClientProtocol protocol() const override { return ClientProtocol::Tcp; }
    void writeMsg(dns::Bytes message) override { conn_->setAnswer(message); }
    std::shared_ptr<ResponseChannel> keep() override { return nullptr; }

private:
    std::shared_ptr<TcpConnection> conn_;
};

class TcpConnection::Channel final : public ResponseChannel {
public:
    explicit Channel(TcpConnection& c) : conn_(c) {}
    ClientAddress remote() const override { return conn_.remote(); }
    ClientProtocol protocol() const override { return ClientProtocol::Tcp; }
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

// Out of descriptors or memory, a connection that went away before it was taken, and the like:
// the listener waits a little and accepts again.
bool temporaryAcceptError(const ErrorCode& ec) {
    namespace errc = boost::system::errc;
    for (errc::errc_t c : {errc::resource_unavailable_try_again, errc::connection_aborted, errc::interrupted,
                           errc::too_many_files_open, errc::too_many_files_open_in_system, errc::no_buffer_space,
                           errc::not_enough_memory, errc::protocol_error, errc::operation_not_permitted})
        if (ec == c) return true;
    return ec == net::error::connection_aborted;
}

}  // namespace

TcpListener::TcpListener(EventLoops& loops, ListenerShared shared, std::string failurePrefix)
    : loops_(loops),
      acceptor_(loops.loop(0).get_executor()),
      retry_(loops.loop(0).get_executor()),
      shared_(shared),
      failurePrefix_(std::move(failurePrefix)) {}

namespace {

// Quick restarts, but never a port shared with another program. On Windows SO_REUSEADDR would let
// the listener share a port that another program holds there; with exclusive use a taken port
// fails the bind instead.
template <class Acceptor>
void exclusiveAddress(Acceptor& acceptor, ErrorCode& ec) {
#ifdef _WIN32
    BOOL yes = TRUE;
    (void)::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                       sizeof yes);
#else
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
}

}  // namespace

Error TcpListener::bind(const net::ip::tcp::endpoint& at, bool v6only) {
    ErrorCode ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec && v6only) acceptor_.set_option(net::ip::v6_only(true), ec);
    if (!ec) exclusiveAddress(acceptor_, ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Error(ec.message(), bindErrorKind(ec.value()));
    ErrorCode ignored;
    port_ = acceptor_.local_endpoint(ignored).port();
    return {};
}

// The acceptor and every connection are used only on their own loops (their loops may take no
// locks around socket operations: see udpLoopLayout).
void TcpListener::start() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void TcpListener::stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        self->stopped_ = true;
        ErrorCode ignored;
        self->acceptor_.close(ignored);
        self->retry_.cancel();
    });
}

void TcpListener::accept() {
    acceptor_.async_accept(net::make_strand(loops_.next()), [self = shared_from_this()](const ErrorCode& ec,
                                                                                        Socket socket) {
        if (ec == net::error::operation_aborted || self->stopped_ || self->shared_.stopping->load()) return;
        if (!ec) {
            auto connection = std::make_shared<TcpConnection>(std::move(socket), self->shared_);
            net::post(connection->executor(), [connection] { connection->start(); });
            return self->accept();
        }
        if (temporaryAcceptError(ec)) {
            // Out of descriptors and the like: wait a little instead of spinning.
            self->retry_.expires_after(std::chrono::milliseconds(50));
            self->retry_.async_wait([self](const ErrorCode& e) {
                if (!e && !self->stopped_) self->accept();
            });
            return;
        }
        log::critical(self->failurePrefix_, ec.message());
    });
}

}  // namespace sv
