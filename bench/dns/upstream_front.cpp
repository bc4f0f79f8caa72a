// Benchmark peer: one local upstream reachable three ways, plain UDP, DNS over TLS and DNS over
// HTTPS, all answering every query at once with the same synthetic A record, so a run compares
// the transports and nothing else.
//
//   upstream_front --udp 5300 --tls 8530 --https 8443 --http 8080 --cert cert.pem --key key.pem
//
// --https speaks HTTP/1.1 only; --http is the same service without TLS, for an HTTP/2 front such
// as nghttpx.
//
// Prints "ready" once listening; on SIGINT or SIGTERM prints "tls-handshakes <n>
// https-connections <n>" and ends.
#include <httplib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The program's one name for Boost.Asio, as in the server.
namespace net = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

std::atomic<long> tlsHandshakes{0};

// The query's header and question, turned into an answer with one A record (192.0.2.1, TTL
// 300); empty for a message without a question.
std::vector<uint8_t> answer(const uint8_t* q, size_t n) {
    // Byte 12 is where the question starts, and bytes 4-5 hold the question count, so a short
    // message or a count of zero gets no answer.
    if (n < 12 || ((q[4] << 8) | q[5]) == 0) return {};
    size_t at = 12;
    while (at < n && q[at] != 0) {
        // A name given as a compression pointer has its two top bits set, which this walk cannot
        // follow, so it gives up.
        if ((q[at] & 0xC0) != 0) return {};
        at += q[at] + 1;
    }
    // For "a.b" the walk stops at the zero byte at 16, so at becomes 21 and bytes 0-20 are copied;
    // anything after the question, such as an OPT record, is dropped.
    at += 5;  // the root label, type and class
    if (at > n) return {};
    std::vector<uint8_t> out(q, q + at);
    // Sets QR and keeps only the RD bit of the query; the opcode and other flag bits come out
    // zero.
    out[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x01));  // QR, RD as asked
    out[3] = 0x80;                                        // RA
    out[6] = 0, out[7] = 1;                               // one answer
    // The authority and additional counts are zeroed to match the truncated copy.
    out[8] = out[9] = out[10] = out[11] = 0;
    // A pointer to offset 12 (the question's name), type A, class IN, TTL 0x12C = 300, length 4,
    // then 192.0.2.1.
    const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x01, 0x2C, 0, 4, 192, 0, 2, 1};
    out.insert(out.end(), rr, rr + sizeof rr);
    return out;
}

class UdpServer {
public:
    // Binds to loopback and arms the first receive at once, so the server works as soon as it is
    // constructed.
    UdpServer(net::io_context& io, uint16_t port) : socket_(io, {net::ip::make_address("127.0.0.1"), port}) { receive(); }

private:
    void receive() {
        // buf_ and from_ can be shared by every datagram because the reply is sent synchronously
        // before the next receive is armed; a receive error ends the chain.
        socket_.async_receive_from(net::buffer(buf_), from_, [this](const ErrorCode& ec, size_t n) {
            if (ec) return;
            auto out = answer(buf_, n);
            ErrorCode ignored;
            if (!out.empty()) socket_.send_to(net::buffer(out), from_, 0, ignored);
            receive();
        });
    }
    net::ip::udp::socket socket_;
    net::ip::udp::endpoint from_;
    uint8_t buf_[65536];
};

// Each pending handler holds a shared_ptr to the session, so it lives while an operation is queued
// and is destroyed once a handler returns on error. It must be owned by a shared_ptr before
// start() is called.
class TlsSession : public std::enable_shared_from_this<TlsSession> {
public:
    TlsSession(net::ip::tcp::socket s, net::ssl::context& ctx) : stream_(std::move(s), ctx) {}
    void start() {
        stream_.async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](const ErrorCode& ec) {
            if (ec) return;
            tlsHandshakes.fetch_add(1);
            self->readLength();
        });
    }

private:
    void readLength() {
        // DNS over TLS frames each message with a two-byte big-endian length; a zero length reads
        // nothing and yields no answer.
        net::async_read(stream_, net::buffer(len_), [self = shared_from_this()](const ErrorCode& ec, size_t) {
            if (ec) return;
            self->query_.resize(static_cast<size_t>(self->len_[0] << 8 | self->len_[1]));
            net::async_read(self->stream_, net::buffer(self->query_), [self](const ErrorCode& ec, size_t) {
                if (ec) return;
                auto out = answer(self->query_.data(), self->query_.size());
                if (!out.empty()) {
                    // A 45-byte answer gets the prefix 0x00 0x2D.
                    std::vector<uint8_t> frame{static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
                    frame.insert(frame.end(), out.begin(), out.end());
                    self->out_.push_back(std::move(frame));
                    // At most one async_write runs at a time: only a push into an empty queue
                    // starts writing, and write() drains the rest.
                    if (self->out_.size() == 1) self->write();
                }
                // The next query is read without waiting for the reply to be written, so pipelined
                // queries are answered in order.
                self->readLength();
            });
        });
    }
    void write() {
        net::async_write(stream_, net::buffer(out_.front()), [self = shared_from_this()](const ErrorCode& ec, size_t) {
            if (ec) return;
            self->out_.pop_front();
            if (!self->out_.empty()) self->write();
        });
    }
    net::ssl::stream<net::ip::tcp::socket> stream_;
    uint8_t len_[2] = {};
    std::vector<uint8_t> query_;
    std::deque<std::vector<uint8_t>> out_;
};

class TlsServer {
public:
    TlsServer(net::io_context& io, uint16_t port, net::ssl::context& ctx)
        : acceptor_(io, {net::ip::make_address("127.0.0.1"), port}), ctx_(ctx) {
        accept();
    }

private:
    void accept() {
        // Each accepted socket gets its own session; the loop re-arms after each accept and stops
        // on an error. ctx_ must outlive the server.
        acceptor_.async_accept([this](const ErrorCode& ec, net::ip::tcp::socket s) {
            if (ec) return;
            std::make_shared<TlsSession>(std::move(s), ctx_)->start();
            accept();
        });
    }
    net::ip::tcp::acceptor acceptor_;
    net::ssl::context& ctx_;
};

}  // namespace

int main(int argc, char** argv) {
    uint16_t udpPort = 0, tlsPort = 0, httpsPort = 0, httpPort = 0;
    std::string cert, key;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--udp") udpPort = static_cast<uint16_t>(std::stoul(value));
        else if (flag == "--tls") tlsPort = static_cast<uint16_t>(std::stoul(value));
        else if (flag == "--https") httpsPort = static_cast<uint16_t>(std::stoul(value));
        else if (flag == "--http") httpPort = static_cast<uint16_t>(std::stoul(value));
        else if (flag == "--cert") cert = value;
        else if (flag == "--key") key = value;
        else {
            std::cerr << "unknown flag " << flag << "\n";
            return 2;
        }
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any thread starts so every thread inherits the mask and only sigwait below
    // receives these signals.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    net::io_context io;
    net::ssl::context ctx(net::ssl::context::tls_server);
    ctx.use_certificate_chain_file(cert);
    ctx.use_private_key_file(key, net::ssl::context::pem);
    UdpServer udp(io, udpPort);
    TlsServer tls(io, tlsPort, ctx);
    // One thread runs both the UDP and the TLS servers, so their handlers never run concurrently
    // and need no locks.
    std::thread loop([&] { io.run(); });

    httplib::SSLServer https(cert.c_str(), key.c_str());
    std::mutex portsMu;
    std::set<int> ports;
    https.set_keep_alive_max_count(1000000);
    https.set_tcp_nodelay(true);
    // Runs on httplib's worker threads for both servers, hence the mutex. Distinct client ports
    // stand for distinct connections in the final count.
    auto handle = [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(portsMu);
            ports.insert(req.remote_port);
        }
        auto out = answer(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
        res.set_content(std::string(out.begin(), out.end()), "application/dns-message");
    };
    https.Post("/dns-query", handle);
    // Binding before the thread starts means "ready" is printed only after the port is bound.
    if (!https.bind_to_port("127.0.0.1", httpsPort)) return 1;
    std::thread web([&] { https.listen_after_bind(); });
    httplib::Server http;
    http.set_keep_alive_max_count(1000000);
    http.set_tcp_nodelay(true);
    http.Post("/dns-query", handle);
    // With no --http port nothing is bound, and the thread returns at once, so the join below
    // still works.
    if (httpPort && !http.bind_to_port("127.0.0.1", httpPort)) return 1;
    std::thread plain([&] {
        if (httpPort) http.listen_after_bind();
    });

    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // The servers and the I/O loop are stopped before their threads are joined; the counters are
    // read only after the threads end.
    https.stop();
    http.stop();
    io.stop();
    web.join();
    plain.join();
    loop.join();
    std::printf("tls-handshakes %ld https-connections %zu\n", tlsHandshakes.load(), ports.size());
    return 0;
}
