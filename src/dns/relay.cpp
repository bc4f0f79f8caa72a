// The relay client, as one asynchronous exchange per query. All handlers of an exchange run on
// its own strand, so a time-out and a late answer never race.
#include "dns/relay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <memory>

#include "dns/wire.h"

namespace sv::dns {
namespace {

Error networkError(const char* op, const char* proto, const std::string& where, const ErrorCode& ec) {
    return Error(std::string(op) + " " + proto + " " + where + ": " + ec.message(), ErrorKind::Network);
}

Error timeoutError(const char* op, const char* proto, const std::string& where) {
    return Error(std::string(op) + " " + proto + " " + where + ": i/o timeout", ErrorKind::Timeout);
}

// Sends one query to one upstream address. It looks the host up when needed, sends and receives
// over UDP, retries over TCP when the answer is truncated, and reports once through done_. The
// shared pointers held by its handlers keep it alive until the last of them returns.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    // Every I/O object is bound to the one strand, so no two handlers run at once. The query is
    // parsed once into queryView_, which views query_'s bytes and is used for the EDNS size and
    // the answer check.
    Exchange(net::io_context& io, std::vector<uint8_t> query, const RelayTimeouts& t, RoutedRelayDone done)
        : strand_(net::make_strand(io)),
          resolver_(strand_),
          udp_(strand_),
          tcp_(strand_),
          timer_(strand_),
          query_(std::move(query)),
          timeouts_(t),
          done_(std::move(done)) {
        parseMessage(Bytes(query_), queryView_);
    }

    // shared_from_this needs an owning shared_ptr, so this is called only after make_shared. The
    // dispatch moves begin onto the strand.
    void start(const std::string& address) {
        net::dispatch(strand_, [self = shared_from_this(), address] { self->begin(address); });
    }

private:
    void begin(const std::string& address) {
        std::string host;
        uint16_t port = 0;
        // This fails before where_ is set, so the reported route names no transport.
        if (Error e = splitHostPort(address, host, port)) {
            return finish(Error("dial udp: " + e.message(), ErrorKind::Network));
        }
        ErrorCode ec;
        net::ip::address ip = net::ip::make_address(host, ec);
        // A literal IP address skips the lookup, and no timer is armed for it.
        if (!ec) return sendUdp({ip, port});
        arm(timeouts_.connect, "dial", "udp", address);
        resolver_.async_resolve(host, std::to_string(port),
                                [self = shared_from_this(), host](const ErrorCode& ec,
                                                                  net::ip::udp::resolver::results_type results) {
                                    // When the time-out has already ended the exchange, a late
                                    // lookup result is dropped.
                                    if (self->finished_) return;
                                    if (ec || results.empty()) {
                                        return self->finish(Error("dial udp: lookup " + host + ": " +
                                                                      (ec ? ec.message() : "no such host"),
                                                                  ErrorKind::Network));
                                    }
                                    // This moves past the lookup's phase, so a time-out already
                                    // queued for it is ignored.
                                    ++self->phase_;
                                    // Only the first address the lookup returns is tried.
                                    self->sendUdp(results.begin()->endpoint());
                                });
    }

    // From here on, where_ holds the endpoint text, so errors and the route name the endpoint.
    void sendUdp(const net::ip::udp::endpoint& upstream) {
        upstream_ = upstream;
        where_ = endpointText(upstream);
        ErrorCode ec;
        udp_.open(upstream.protocol(), ec);
        if (!ec) udp_.connect(upstream, ec);  // also makes the kernel drop datagrams from other senders
        if (ec) return finish(networkError("dial", "udp", where_, ec));
        arm(timeouts_.send, "write", "udp", where_);
        udp_.async_send(net::buffer(query_), [self = shared_from_this()](const ErrorCode& ec, size_t) {
            if (self->finished_) return;
            if (ec) return self->finish(networkError("write", "udp", self->where_, ec));
            self->receiveUdp();
        });
    }

    void receiveUdp() {
        // The buffer takes the query's advertised EDNS payload, with a floor of 512. A query
        // advertising 1232 gets 1232 bytes; one with no EDNS, or advertising 400, gets 512.
        size_t size = queryView_.ednsPayload >= 512 ? queryView_.ednsPayload : 512;
        answer_.resize(size);
        arm(timeouts_.receive, "read", "udp", where_);
        udp_.async_receive(net::buffer(answer_), [self = shared_from_this()](const ErrorCode& ec, size_t n) {
            if (self->finished_) return;
            if (ec) return self->finish(networkError("read", "udp", self->where_, ec));
            // The buffer is trimmed to the bytes that arrived before the answer is checked.
            self->answer_.resize(n);
            MessageView m;
            if (Error e = self->checkAnswer(m)) return self->finish(e);
            // A truncated answer is dropped, and the same query is sent again over TCP to the same
            // address and port.
            if (m.header.tc()) return self->connectTcp();
            self->finish({});
        });
    }

    void connectTcp() {
        // The transport is set before connecting, so even a failed connect reports the route as
        // TCP.
        transport_ = RelayRoute::Transport::Tcp;
        net::ip::tcp::endpoint ep(upstream_.address(), upstream_.port());
        arm(timeouts_.connect, "dial", "tcp", where_);
        tcp_.async_connect(ep, [self = shared_from_this()](const ErrorCode& ec) {
            if (self->finished_) return;
            if (ec) return self->finish(networkError("dial", "tcp", self->where_, ec));
            self->sendTcp();
        });
    }

    void sendTcp() {
        // DNS over TCP prefixes each message with a two-byte length. The gather write sends the
        // prefix and the query in one operation.
        put16(length_, static_cast<uint16_t>(query_.size()));
        std::array<net::const_buffer, 2> out = {net::buffer(length_), net::buffer(query_)};
        arm(timeouts_.send, "write", "tcp", where_);
        net::async_write(tcp_, out, [self = shared_from_this()](const ErrorCode& ec, size_t) {
            if (self->finished_) return;
            if (ec) return self->finish(networkError("write", "tcp", self->where_, ec));
            self->receiveTcp();
        });
    }

    void receiveTcp() {
        arm(timeouts_.receive, "read", "tcp", where_);
        // The two-byte length is read first, and then exactly that many bytes are read into
        // answer_.
        net::async_read(tcp_, net::buffer(length_), [self = shared_from_this()](const ErrorCode& ec, size_t) {
            if (self->finished_) return;
            if (ec) return self->finish(networkError("read", "tcp", self->where_, ec));
            self->answer_.resize(get16(self->length_));
            net::async_read(self->tcp_, net::buffer(self->answer_),
                             [self](const ErrorCode& ec, size_t) {
                                 if (self->finished_) return;
                                 if (ec) return self->finish(networkError("read", "tcp", self->where_, ec));
                                 MessageView m;
                                 // A TCP answer is checked but never tested for truncation. The
                                 // check's result decides between error and success.
                                 self->finish(self->checkAnswer(m));
                             });
        });
    }

    Error checkAnswer(MessageView& m) { return checkRelayAnswer(queryView_, Bytes(answer_), m); }

    // One timer serves every phase. expires_after cancels the earlier wait, whose handler sees an
    // error and returns. Each phase gets its own limit: connect, send or receive.
    void arm(std::chrono::milliseconds limit, const char* op, const char* proto, const std::string& where) {
        // A time-out that fired just as its phase completed must not end the next phase.
        unsigned phase = ++phase_;
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this(), op, proto, where, phase](const ErrorCode& ec) {
            if (ec || self->finished_ || phase != self->phase_) return;
            self->finish(timeoutError(op, proto, where));
        });
    }

    // This runs once. Closing the sockets and cancelling the timer and resolver makes pending
    // handlers complete, and each then stops at finished_. Moving done_ out means the callback and
    // its captures go with this call.
    void finish(const Error& error) {
        if (finished_) return;
        finished_ = true;
        ErrorCode ignored;
        timer_.cancel();
        resolver_.cancel();
        udp_.close(ignored);
        tcp_.close(ignored);
        RoutedRelayDone done = std::move(done_);
        // On failure the callback gets an empty answer together with the error.
        if (error) answer_.clear();
        // Before the address is known (it could not be parsed or looked up), the route names none.
        RelayRoute route{where_.empty() ? RelayRoute::Transport::None : transport_, where_};
        done(error, error ? std::vector<uint8_t>{} : std::move(answer_), route);
    }

    static std::string endpointText(const net::ip::udp::endpoint& ep) {
        std::string a = ep.address().to_string();
        if (ep.address().is_v6()) a = "[" + a + "]";
        return a + ":" + std::to_string(ep.port());
    }

    net::strand<net::io_context::executor_type> strand_;
    net::ip::udp::resolver resolver_;
    net::ip::udp::socket udp_;
    net::ip::tcp::socket tcp_;
    net::steady_timer timer_;
    std::vector<uint8_t> query_;
    MessageView queryView_;
    std::vector<uint8_t> answer_;
    uint8_t length_[2] = {};
    RelayTimeouts timeouts_;
    RoutedRelayDone done_;
    net::ip::udp::endpoint upstream_;
    std::string where_;
    RelayRoute::Transport transport_ = RelayRoute::Transport::Udp;
    // Raised by each arm and by the finished lookup. A timer handler acts only when its phase is
    // still current.
    unsigned phase_ = 0;
    // Set only by finish, and checked first by every handler.
    bool finished_ = false;
};

}  // namespace

// Mismatched or undecodable answers are Generic errors, which keeps them apart from Network and
// Timeout failures.
static Error unknownAnswer(const char* why) { return Error(why, ErrorKind::Generic); }

// FORMERR, SERVFAIL, NOTIMP, REFUSED
static bool isErrorAnswer(uint16_t rcode) { return rcode == 1 || rcode == 2 || rcode == 4 || rcode == 5; }

// The answer must decode and carry the query's ID and question. A server that could not make
// sense of the query may leave the question out of its error answer: with the right ID that is
// still the answer to this query.
Error checkRelayAnswer(const MessageView& query, Bytes answer, MessageView& m) {
    // The checks run in this order: decoding, then the ID, then the question.
    if (parseMessage(answer, m) != ParseResult::Ok) return unknownAnswer("answer cannot be decoded");
    if (m.header.id != query.header.id) return unknownAnswer("answer has another ID");
    // An answer with the right ID, no question and SERVFAIL is accepted. The same answer with
    // NOERROR fails below as "for another question", because hasQuestion is false.
    if (m.header.qdcount == 0 && isErrorAnswer(m.rcode())) return {};
    const RecordView& q = query.question;
    // The question must match in type, class and name, where the names are compared in their own
    // messages' wire bytes.
    if (!m.hasQuestion || m.question.type != q.type || m.question.cls != q.cls ||
        !namesEqual(m.wire, m.question.start, query.wire, q.start))
        return unknownAnswer("answer is for another question");
    return {};
}

// Each call makes a fresh Exchange. The caller keeps no handle to it, and its pending handlers
// keep it alive until it finishes.
void relayExchange(net::io_context& io, const std::string& address, std::vector<uint8_t> query,
                   const RelayTimeouts& timeouts, RoutedRelayDone done) {
    std::make_shared<Exchange>(io, std::move(query), timeouts, std::move(done))->start(address);
}

// Serves callers that have no use for the route: the route is dropped, and the error and answer
// are passed on.
void relayExchange(net::io_context& io, const std::string& address, std::vector<uint8_t> query,
                   const RelayTimeouts& timeouts, RelayDone done) {
    relayExchange(io, address, std::move(query), timeouts,
                  RoutedRelayDone([done = std::move(done)](const Error& error, std::vector<uint8_t> answer,
                                                           const RelayRoute&) { done(error, std::move(answer)); }));
}

}  // namespace sv::dns
