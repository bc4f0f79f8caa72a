// Test helper: a DNS over TLS front for the scripted upstream, on its own thread.
#include "fake_tls_upstream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>

#include "dns/wire.h"
#include "net/net.h"

namespace sv::dns::test {

TestCertificate::TestCertificate() {
    char pattern[] = "/tmp/sv-cert-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir = pattern;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=dot.test"
                      " -addext subjectAltName=DNS:dot.test,IP:127.0.0.1 -keyout " +
                      key + " -out " + cert + " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
}

TestCertificate::~TestCertificate() {
    std::error_code ignored;
    // dir is empty only when mkdtemp failed, and then there is nothing to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

namespace {

// Serves one TLS connection. Every pending handler holds a shared pointer to the session. When a
// handler ends without starting another operation, the last pointer goes and the socket closes.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(net::ip::tcp::socket socket, net::ssl::context& ctx, FakeUpstream& answers,
            std::set<std::string>& dropped, std::mutex& mu)
        : stream_(std::move(socket), ctx), answers_(answers), dropped_(dropped), mu_(mu) {}

    void start() {
        // The handshake runs in the server role. On a failure no read is started, so the session
        // ends.
        stream_.async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](const ErrorCode& ec) {
            if (!ec) self->readLength();
        });
    }

private:
    void readLength() {
        // Reads the two-byte length, sizes query_ to it, then reads the body. After each handled
        // query it calls itself again for the next message.
        net::async_read(stream_, net::buffer(length_), [self = shared_from_this()](const ErrorCode& ec, size_t) {
            if (ec) return;
            self->query_.resize(get16(self->length_));
            net::async_read(self->stream_, net::buffer(self->query_),
                             [self](const ErrorCode& ec, size_t) {
                                 if (ec) return;
                                 if (!self->handle()) return;
                                 self->readLength();
                             });
        });
    }

    // False when the connection is to close.
    bool handle() {
        MessageView m;
        if (parseMessage(Bytes(query_), m) != ParseResult::Ok || !m.hasQuestion) return false;
        char text[kMaxNameText];
        std::string name(nameText(m.wire, m.question.start, text));
        // The first query for each distinct drop-once name closes the connection without a reply.
        // The set is shared by all sessions and guarded by mu_, so a reconnect and retry of the
        // same name gets an answer.
        if (name.starts_with("drop-once.")) {
            std::lock_guard lock(mu_);
            if (dropped_.insert(name).second) {
                ErrorCode ignored;
                stream_.lowest_layer().close(ignored);
                return false;
            }
        }
        std::vector<uint8_t> out = answers_.answer(query_, true);
        // An empty answer from the scripted upstream sends nothing and keeps the connection open.
        if (out.empty()) return true;
        // Answers to slow names wait until the next non-slow answer on this connection and are
        // sent after it, so the client receives replies out of query order.
        if (name.starts_with("slow.")) {
            held_.push_back(std::move(out));
            return true;
        }
        send(std::move(out));
        for (auto& h : held_) send(std::move(h));
        held_.clear();
        return true;
    }

    // A write starts only when the queue was empty, so at most one async_write runs at a time. The
    // completion handler sends the rest.
    void send(std::vector<uint8_t> answer) {
        std::vector<uint8_t> frame(2);
        put16(frame.data(), static_cast<uint16_t>(answer.size()));
        frame.insert(frame.end(), answer.begin(), answer.end());
        out_.push_back(std::move(frame));
        if (out_.size() == 1) write();
    }

    void write() {
        // The front frame stays in the deque until its write completes. Pushing to a deque keeps
        // existing elements in place, so the buffer stays valid.
        net::async_write(stream_, net::buffer(out_.front()), [self = shared_from_this()](const ErrorCode& ec, size_t) {
            if (ec) return;
            self->out_.pop_front();
            if (!self->out_.empty()) self->write();
        });
    }

    net::ssl::stream<net::ip::tcp::socket> stream_;
    FakeUpstream& answers_;
    std::set<std::string>& dropped_;
    std::mutex& mu_;
    uint8_t length_[2] = {};
    std::vector<uint8_t> query_;
    std::vector<std::vector<uint8_t>> held_;
    std::deque<std::vector<uint8_t>> out_;
};

}  // namespace

struct FakeTlsUpstream::Impl {
    void accept() {
        // Each accepted socket gets its own Session, and accept() re-arms the wait. An error, such
        // as the one after io.stop(), stops accepting.
        acceptor.async_accept([this](const ErrorCode& ec, net::ip::tcp::socket s) {
            if (ec) return;
            accepts->fetch_add(1);
            std::make_shared<Session>(std::move(s), ctx, *answers, dropped, mu)->start();
            accept();
        });
    }

    FakeUpstream* answers = nullptr;
    std::atomic<int>* accepts = nullptr;
    net::io_context io;
    net::ssl::context ctx{net::ssl::context::tls_server};
    net::ip::tcp::acceptor acceptor{io};
    std::set<std::string> dropped;
    std::mutex mu;
};

FakeTlsUpstream::FakeTlsUpstream(FakeUpstream& answers, const TestCertificate& certificate)
    : impl_(std::make_unique<Impl>()) {
    impl_->ctx.use_certificate_chain_file(certificate.cert);
    impl_->ctx.use_private_key_file(certificate.key, net::ssl::context::pem);
    // Port 0 lets the kernel pick a free port, and port_ reads back the one chosen.
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->answers = &answers;
    impl_->accepts = &accepts_;
    // The first accept is queued before the thread starts, so io.run() has work and does not
    // return at once.
    impl_->accept();
    thread_ = std::thread([this] { impl_->io.run(); });
}

FakeTlsUpstream::~FakeTlsUpstream() {
    // stop() makes run() return. The join must come before impl_ is destroyed, because handlers on
    // that thread use it.
    impl_->io.stop();
    thread_.join();
}

}  // namespace sv::dns::test
