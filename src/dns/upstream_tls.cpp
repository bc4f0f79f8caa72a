// DNS over TLS to one upstream: one connection, kept open while in use and for a while after,
// carrying many queries at once. Each query gets an ID unique on its connection and answers are
// matched by ID, so they may come in any order. A connection that breaks is replaced and its
// queries are sent once more on the new one. Everything runs on one strand.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <unordered_map>

#include "core/log.h"
#include "dns/trust_store.h"
#include "dns/upstream_transports.h"

namespace sv::dns {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Strand = net::strand<net::io_context::executor_type>;

// How long an unused connection stays open for the next query.
constexpr std::chrono::seconds kIdle{30};

// One relayed query on this transport, shared by the submit path, the connection's in-flight map
// and its own timer handler. Whichever of answer, time-out or connection end comes first finishes
// it; the others find it finished and do nothing.
struct Pending {
    Pending(Strand& strand, net::io_context& io, std::vector<uint8_t> q, RelayDone d)
        : timer(strand), io(io), query(std::move(q)), done(std::move(d)) {}

    // The flag is set before anything else, so a second finish from a late answer, time-out or
    // dying connection is a no-op. The callback is posted to the caller's io_context rather than
    // run here, so it never runs on the upstream's strand.
    void finish(const Error& error, std::vector<uint8_t> answer) {
        if (finished) return;
        finished = true;
        timer.cancel();
        net::post(io, [done = std::move(done), error, answer = std::move(answer)]() mutable {
            done(error, std::move(answer));
        });
    }

    // Made on the strand and armed once in exchange; it bounds the query's whole life, covering
    // lookup, connect, handshake, any re-send and the answer.
    net::steady_timer timer;
    net::io_context& io;
    std::vector<uint8_t> query;
    RelayDone done;
    // Stays the zero time point until add queues a frame for the query, and is stamped again if
    // the query is re-sent on a new connection.
    SteadyClock::time_point sent;
    // The ID written over the query's own ID on the wire; answered puts the client's ID back into
    // the answer.
    uint16_t wireId = 0;
    bool finished = false;
    // Limits re-sending after a broken connection to one time per query.
    bool retried = false;
};

class Core;

// One TLS stream and the queries waiting on it. Every handler captures shared_from_this, so the
// connection lives while any lookup, connect, read, write or idle wait is pending; Core only holds
// a weak_ptr.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Core> core);
    void start();
    void add(const std::shared_ptr<Pending>& p);
    // After this, a late answer with that ID finds nothing in the map and is dropped.
    void forget(const Pending& p) { inflight_.erase(p.wireId); }
    // Passing operation_aborted with no final error makes die finish every pending query with
    // "connection closed" instead of re-sending it.
    void close() { die({}, "", net::error::operation_aborted); }
    bool dead() const { return dead_; }
    // Whether nothing came back on this connection since `t`: a silent connection.
    bool silentSince(SteadyClock::time_point t) const { return lastRead_ < t; }

private:
    void connect(const net::ip::tcp::endpoint& ep);
    void handshake();
    void flush();
    void readLength();
    void readAnswer(size_t size);
    void answered();
    void armIdle();
    void die(const Error& final, const char* op, const ErrorCode& ec);

    std::shared_ptr<Core> core_;
    net::ssl::stream<net::ip::tcp::socket> stream_;
    net::ip::tcp::resolver resolver_;
    net::steady_timer idle_;
    // Keyed by wire ID. IDs are 16-bit, and add caps the map at 60000 entries, so a free ID always
    // exists.
    std::unordered_map<uint16_t, std::shared_ptr<Pending>> inflight_;
    // Frames waiting to be written; only the front one is ever being written.
    std::deque<std::vector<uint8_t>> out_;
    std::vector<uint8_t> in_;
    // The two-byte length prefix of the next answer, filled by readLength.
    uint8_t length_[2] = {};
    // Wraps from 65535 to 0 through uint16_t arithmetic.
    uint16_t nextId_ = 0;
    // ready_ turns true after the handshake, writing_ is true while one async_write is running,
    // and dead_ is set once by die and checked first in every handler.
    bool ready_ = false, writing_ = false, dead_ = false;
    SteadyClock::time_point lastRead_{};
    std::string refusal_;  // why the certificate was refused
};

// The state of one upstream that outlives its connections: the strand, the TLS context, the target
// and a weak link to the current connection. Everything except handshakes is used on the strand
// only.
class Core : public std::enable_shared_from_this<Core> {
public:
    Core(net::io_context& io, const UpstreamTarget& target) : strand(net::make_strand(io)), ssl(net::ssl::context::tls_client), target(target) {}

    // Runs on the strand. A missing or dead connection is replaced; a fresh connection accepts the
    // query at once and holds its frame in out_ until the handshake completes.
    void submit(const std::shared_ptr<Pending>& p) {
        if (closing) return p->finish(Error("dial tls " + target.address + ": upstream removed", ErrorKind::Network), {});
        std::shared_ptr<Connection> c = conn.lock();
        if (!c || c->dead()) {
            c = std::make_shared<Connection>(shared_from_this());
            conn = c;
            c->start();
        }
        c->add(p);
    }

    // Runs on the strand when the query's own timer expires.
    void timedOut(const std::shared_ptr<Pending>& p) {
        if (p->finished) return;
        std::shared_ptr<Connection> c = conn.lock();
        if (c) c->forget(*p);
        p->finish(Error("read tls " + target.address + ": i/o timeout", ErrorKind::Timeout), {});
        // Nothing at all came back since this query went out: the connection is likely dead.
        if (c && p->sent != SteadyClock::time_point{} && c->silentSince(p->sent)) c->close();
    }

    // After this, every new query fails at once; close finishes the current connection's queries
    // with "connection closed".
    void shutdown() {
        closing = true;
        if (auto c = conn.lock()) c->close();
        conn.reset();
    }

    Strand strand;
    net::ssl::context ssl;
    UpstreamTarget target;
    // The connection keeps itself alive through its pending operations.
    std::weak_ptr<Connection> conn;
    // Counted when each handshake starts, failed ones included, and read from other threads
    // through connections().
    std::atomic<int64_t> handshakes{0};
    bool closing = false;
};

Connection::Connection(std::shared_ptr<Core> core)
    : core_(std::move(core)), stream_(core_->strand, core_->ssl), resolver_(core_->strand), idle_(core_->strand) {}

// A literal IP address skips the lookup; otherwise only the first resolved endpoint is tried.
void Connection::start() {
    ErrorCode ec;
    net::ip::address ip = net::ip::make_address(core_->target.host, ec);
    if (!ec) return connect({ip, core_->target.port});
    resolver_.async_resolve(core_->target.host, std::to_string(core_->target.port),
                            [self = shared_from_this()](const ErrorCode& ec,
                                                        net::ip::tcp::resolver::results_type results) {
                                // die may have run while the lookup was pending; it cancels the
                                // resolver, and this check stops a late result from connecting.
                                if (self->dead_) return;
                                if (ec || results.empty()) {
                                    // A failed lookup is given as the final error, so the queries
                                    // are not re-sent on a new connection that would fail the same
                                    // way.
                                    return self->die(Error("dial tls: lookup " + self->core_->target.host + ": " +
                                                               (ec ? ec.message() : "no such host"),
                                                           ErrorKind::Network),
                                                     "", {});
                                }
                                self->connect(results.begin()->endpoint());
                            });
}

void Connection::connect(const net::ip::tcp::endpoint& ep) {
    stream_.lowest_layer().async_connect(ep, [self = shared_from_this()](const ErrorCode& ec) {
        if (self->dead_) return;
        if (ec) return self->die({}, "dial", ec);
        ErrorCode ignored;
        // DNS frames are small, so Nagle's delay is turned off; a failure to set it is ignored.
        self->stream_.lowest_layer().set_option(net::ip::tcp::no_delay(true), ignored);
        self->handshake();
    });
}

void Connection::handshake() {
    const std::string& name = core_->target.tlsName;
    ErrorCode ec;
    // SNI is sent only when tlsName is not an IP literal; the host name check below uses the name
    // either way.
    net::ip::make_address(name, ec);
    if (ec) SSL_set_tlsext_host_name(stream_.native_handle(), name.c_str());  // SNI for names only
    stream_.set_verify_mode(net::ssl::verify_peer);
    stream_.set_verify_callback([self = this, check = net::ssl::host_name_verification(name), name](
                                    bool preverified, net::ssl::verify_context& ctx) {
        // host_name_verification checks the certificate's name, and its result also depends on
        // preverified, the chain check.
        bool ok = check(preverified, ctx);
        // Only the first reason is kept. When the chain passed but the check failed, the name is
        // what was wrong; otherwise OpenSSL's text for the chain error is used.
        if (!ok && self->refusal_.empty()) {
            self->refusal_ = preverified ? "certificate is not for " + name
                                         : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.native_handle()));
        }
        return ok;
    });
    core_->handshakes.fetch_add(1);
    stream_.async_handshake(net::ssl::stream_base::client, [self = shared_from_this()](const ErrorCode& ec) {
        if (self->dead_) return;
        // A refused certificate ends the connection with a final error, so queries are not re-sent
        // to a server that would present the same certificate.
        if (ec && !self->refusal_.empty()) {
            log::error("Upstream ", self->core_->target.text, " refused: ", self->refusal_);
            return self->die(Error("handshake tls " + self->core_->target.address + ": certificate refused: " +
                                       self->refusal_,
                                   ErrorKind::Network),
                             "", {});
        }
        // Other handshake failures die without a final error, so each query not yet re-sent is
        // tried once more on a new connection.
        if (ec) return self->die({}, "handshake", ec);
        self->ready_ = true;
        // The read loop starts before the first write, so no answer can arrive unread.
        self->readLength();
        self->flush();
    });
}

void Connection::add(const std::shared_ptr<Pending>& p) {
    // The cap keeps the ID search below finite: with at most 60000 IDs taken, the loop always
    // finds a free one.
    if (inflight_.size() >= 60000) {
        return p->finish(Error("write tls " + core_->target.address + ": too many queries in flight", ErrorKind::Network), {});
    }
    // A new query stops any idle close that is counting down.
    idle_.cancel();
    // Takes the next ID not in flight; e.g. with nextId_ at 65535 the query gets 65535 and the
    // next one starts the search at 0.
    do {
        p->wireId = nextId_++;
    } while (inflight_.count(p->wireId));
    inflight_[p->wireId] = p;
    // The frame is the two-byte length and then the query; e.g. a 30-byte query gives a 32-byte
    // frame with 30 in its first two bytes and the wire ID in the next two.
    std::vector<uint8_t> frame(2 + p->query.size());
    put16(frame.data(), static_cast<uint16_t>(p->query.size()));
    std::copy(p->query.begin(), p->query.end(), frame.begin() + 2);
    put16(frame.data() + 2, p->wireId);
    p->sent = SteadyClock::now();
    out_.push_back(std::move(frame));
    flush();
}

// Writes one frame at a time; each completion pops the frame and calls flush again, so frames go
// out in queue order. Before the handshake this returns at once.
void Connection::flush() {
    if (!ready_ || writing_ || out_.empty() || dead_) return;
    writing_ = true;
    net::async_write(stream_, net::buffer(out_.front()), [self = shared_from_this()](const ErrorCode& ec, size_t) {
        // Cleared before the dead_ check so the flag never stays set on a connection that died
        // mid-write.
        self->writing_ = false;
        if (self->dead_) return;
        if (ec) return self->die({}, "write", ec);
        self->out_.pop_front();
        self->flush();
    });
}

void Connection::readLength() {
    net::async_read(stream_, net::buffer(length_), [self = shared_from_this()](const ErrorCode& ec, size_t) {
        if (self->dead_) return;
        if (ec) return self->die({}, "read", ec);
        // A zero length reads an empty answer, which answered drops as too short.
        self->readAnswer(get16(self->length_));
    });
}

void Connection::readAnswer(size_t size) {
    in_.resize(size);
    net::async_read(stream_, net::buffer(in_), [self = shared_from_this()](const ErrorCode& ec, size_t) {
        if (self->dead_) return;
        if (ec) return self->die({}, "read", ec);
        // Only complete answers count as something coming back, whether or not their ID matches a
        // query.
        self->lastRead_ = SteadyClock::now();
        self->answered();
        // The loop goes on after every answer, matched or not, until an error or die.
        self->readLength();
    });
}

void Connection::answered() {
    // Too short to hold an ID, so it cannot be matched and is dropped.
    if (in_.size() < kHeaderSize) return;
    auto it = inflight_.find(get16(in_.data()));
    if (it == inflight_.end()) return;  // a query that has timed out already
    std::shared_ptr<Pending> p = std::move(it->second);
    inflight_.erase(it);
    // Copied because in_ is reused by the next read.
    std::vector<uint8_t> answer = in_;
    // The client's own ID, from its query, replaces the wire ID.
    put16(answer.data(), get16(p->query.data()));
    MessageView query, m;
    parseMessage(Bytes(p->query), query);
    Error error = checkRelayAnswer(query, Bytes(answer), m);
    // An answer that checkRelayAnswer refuses finishes the query with that error and no bytes.
    p->finish(error, error ? std::vector<uint8_t>{} : std::move(answer));
    // Arms the idle close when the last query is answered.
    if (inflight_.empty()) armIdle();
}

void Connection::armIdle() {
    // After 30 s with no new query the connection closes; add cancels the wait, and the handler
    // checks again for queries in flight.
    idle_.expires_after(kIdle);
    idle_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
        if (ec || self->dead_ || !self->inflight_.empty()) return;
        self->close();
    });
}

// Ends the connection. Its queries are sent once more on a new connection, unless `final` is
// an error that a new connection would meet again, or they were retried already.
void Connection::die(const Error& final, const char* op, const ErrorCode& ec) {
    // die can be reached from several failing handlers and from close; only the first call acts.
    if (dead_) return;
    dead_ = true;
    ErrorCode ignored;
    idle_.cancel();
    resolver_.cancel();
    // Closing the socket makes pending reads and writes complete with errors; their handlers see
    // dead_ and return.
    stream_.lowest_layer().close(ignored);
    // The link is cleared only if it still names this connection, so a replacement made earlier is
    // not dropped.
    if (core_->conn.lock().get() == this) core_->conn.reset();
    // The map is taken out first; submit below then sees no live connection and builds a new one,
    // into which re-sent queries go.
    auto pending = std::move(inflight_);
    inflight_.clear();
    // Set by close, that is shutdown, idle close or a silent time-out; such queries are finished,
    // not re-sent.
    bool aborted = ec == net::error::operation_aborted;
    for (auto& [id, p] : pending) {
        if (p->finished) continue;
        if (final) {
            p->finish(final, {});
        } else if (!p->retried && !aborted) {
            p->retried = true;
            core_->submit(p);
        } else {
            // e.g. a query already re-sent whose second connection is reset gets "read tls
            // <address>: <reason>", and a closed one gets "read tls <address>: connection closed".
            std::string text = std::string(*op ? op : "read") + " tls " + core_->target.address + ": " +
                               (aborted ? std::string("connection closed") : ec.message());
            p->finish(Error(text, ErrorKind::Network), {});
        }
    }
}

// The transport face of one Core: each call is posted onto the strand, where all the connection's
// work happens.
class TlsTransport final : public UpstreamTransport {
public:
    explicit TlsTransport(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~TlsTransport() override { stop(); }

    // Closes the connection while the loop still runs; the rest goes when the loop ends.
    void stop() override {
        // exchange makes the shutdown post happen once, whether stop is called directly or by the
        // destructor; the captured core lives until the handler runs.
        if (!stopped_.exchange(true)) net::post(core_->strand, [core = core_] { core->shutdown(); });
    }

    void exchange(net::io_context& io, std::vector<uint8_t> query, const RelayTimeouts& timeouts,
                  RelayDone done) override {
        // The query's whole time, connection and handshake included. Its timer is made on the
        // connection's loop, where every socket and timer of the upstream is used.
        auto limit = timeouts.receive;
        // Only the receive time-out is used, as the limit for the whole query. The io_context is
        // captured by reference, for Pending to post the result to.
        net::post(core_->strand, [core = core_, &io, q = std::move(query), done = std::move(done), limit]() mutable {
            auto p = std::make_shared<Pending>(core->strand, io, std::move(q), std::move(done));
            p->timer.expires_after(limit);
            p->timer.async_wait([core, p](const ErrorCode& ec) {
                // finish cancels the timer, which completes with an error code, so only a real
                // expiry counts as a time-out.
                if (!ec) core->timedOut(p);
            });
            core->submit(p);
        });
    }

    // Counts handshakes started, not connections open now.
    int64_t connections() const override { return core_->handshakes.load(); }

private:
    std::shared_ptr<Core> core_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

// Returns null with the error when the trust file cannot be loaded; the transport itself dials
// only when the first query comes.
std::unique_ptr<UpstreamTransport> makeTlsTransport(net::io_context& io, const UpstreamTarget& target,
                                                    const UpstreamOptions& options, Error& error) {
    auto core = std::make_shared<Core>(io, target);
    ErrorCode ec;
    // Connections below TLS 1.2 are refused.
    SSL_CTX_set_min_proto_version(core->ssl.native_handle(), TLS1_2_VERSION);
    addSystemTrust(core->ssl.native_handle());
    // The trust file is loaded into the same context as the system trust; an empty name means
    // system trust only.
    if (!options.trustFile.empty()) {
        core->ssl.load_verify_file(options.trustFile, ec);
        if (ec) {
            error = Error("RelayTrustFile " + options.trustFile + ": " + ec.message(), ErrorKind::Network);
            return nullptr;
        }
    }
    return std::make_unique<TlsTransport>(std::move(core));
}

}  // namespace sv::dns
