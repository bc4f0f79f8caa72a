// Connections, deadlines and caps of the HTTP server, on Boost.Beast over Boost.Asio.
#include "http/server.h"
#include "http/listener_options.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/host_port.h"
#include "core/log.h"
#include "core/port_owner.h"
#include "core/process_limits.h"
#include "http/multipart.h"
#include "net/event_loops.h"

namespace sv::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
// Every object of a connection names its loop's executor as it is, without type erasure.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor>;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After an answer that ends the connection, what the client still sends is read and dropped
// for a moment, so that closing does not reset the connection before the answer is read.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// How often a connection busy with its handler looks at its deadline again.
constexpr auto kBusyRecheck = std::chrono::seconds(1);
// Streamed bodies (large downloads) produced at once, each on a thread of its own.
constexpr std::size_t kMaxStreams = 4;
// How often a producer waiting for its piece to be written looks whether the server stops.
constexpr auto kStreamWaitSlice = std::chrono::milliseconds(100);

// The client's address as one key: an IPv4 client on a dual-stack socket counts as IPv4.
std::string clientKey(const net::ip::address& address) { return std::string(unmapIPv4(address.to_string())); }

bool isParseError(const beast::error_code& ec) {
    static const auto& httpErrors = beast::error_code(bhttp::error::bad_method).category();
    return ec.category() == httpErrors &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The status line and header lines of a response as both servers have always sent them: the
// handler's headers in the map's order, each value without surrounding blanks or tabs, merged in
// that order with what the server adds: the connection's fate (replacing the handler's), a type
// for a body without one, and the length (replacing the handler's). The response is left as it is.
// How the end of a body is told: by its length, by the last chunk of a streamed body, or (a
// streamed body to an HTTP/1.0 client) by closing the connection.
enum class Framing { Length, Chunked, UntilClose };

void formatHead(const Response& res, bool keepAlive, std::string_view keepAliveValue, std::string& head,
                Framing framing = Framing::Length) {
    const CaseInsensitiveLess less;
    std::string_view body = res.content();
    char length[24];
    auto lengthEnd = std::to_chars(length, length + sizeof length, body.size()).ptr;
    struct Line {
        std::string_view name, value;
    };
    // In the map's order.
    std::array<Line, 4> added;
    std::size_t count = 0;
    if (!keepAlive) added[count++] = {"Connection", "close"};
    if (framing == Framing::Length)
        added[count++] = {"Content-Length", std::string_view(length, static_cast<std::size_t>(lengthEnd - length))};
    if (!body.empty() && !res.hasHeader("Content-Type")) added[count++] = {"Content-Type", "text/plain"};
    if (keepAlive) added[count++] = {"Keep-Alive", keepAliveValue};
    if (framing == Framing::Chunked) added[count++] = {"Transfer-Encoding", "chunked"};
    std::string_view replaced = keepAlive ? "Keep-Alive" : "Connection";

    int status = res.status == -1 ? 200 : res.status;
    unsigned code = static_cast<unsigned>(status);
    head.assign("HTTP/1.1 ");
    head += static_cast<char>('0' + code / 100 % 10);
    head += static_cast<char>('0' + code / 10 % 10);
    head += static_cast<char>('0' + code % 10);
    head += ' ';
    head.append(statusText(status)).append("\r\n");
    auto line = [&head](std::string_view name, std::string_view value) {
        head.append(name).append(": ").append(value).append("\r\n");
    };
    std::size_t next = 0;
    for (const auto& [name, value] : res.headers) {
        while (next < count && less(added[next].name, name)) line(added[next].name, added[next].value), ++next;
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
            beast::iequals(name, replaced))
            continue;
        std::string_view v = value;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        line(name, v);
    }
    for (; next < count; ++next) line(added[next].name, added[next].value);
    head.append("\r\n");
}

}  // namespace

// What the server and its connections share; the connections keep it alive.
struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(EventLoops& loops, Limits limits, Handler handler)
        : loops(loops), limits(limits), handler(std::move(handler)), acceptor(loops.loop(0).get_executor()),
          retry(loops.loop(0).get_executor()),
          keepAliveValue("timeout=" + std::to_string(limits.keepAliveTimeout.count() / 1000) +
                         ", max=" + std::to_string(limits.maxRequestsPerConnection)) {}

    // Takes a place for a new connection from `client`; false when the client holds its share
    // already, or the server is full and no connection waits for a request head. A full server
    // makes room by closing the connection that has waited longest for its head: slow clients
    // from many addresses then cannot keep anyone else out, and a prompt client is not evicted
    // before it has been read.
    bool admit(const std::string& client) {
        std::shared_ptr<Connection> victim;
        {
            std::lock_guard lock(mu);
            if (stopping) return false;
            std::size_t& mine = perClient[client];
            if (mine >= limits.maxConnectionsPerClient) return false;
            if (total - evicting >= limits.maxConnections && !(victim = oldestWaiting())) {
                if (mine == 0) perClient.erase(client);
                return false;
            }
            ++mine;
            ++total;
        }
        if (victim) evict(victim);
        return true;
    }
    void release(const std::string& client, Connection* connection, bool evicted) {
        std::lock_guard lock(mu);
        --total;
        if (evicted) --evicting;
        auto it = perClient.find(client);
        if (it != perClient.end() && --it->second == 0) perClient.erase(it);
        open.erase(connection);
    }

    // Under mu: the connection waiting longest for a request head, now marked as evicted.
    std::shared_ptr<Connection> oldestWaiting();
    void evict(const std::shared_ptr<Connection>& victim);

    void accept();
    void stop();

    // A place for one more streamed body's producer thread; false at the cap or once stopping.
    bool takeStream() {
        std::lock_guard lock(mu);
        if (stopping || streams >= kMaxStreams) return false;
        ++streams;
        return true;
    }
    void releaseStream() {
        std::lock_guard lock(mu);
        --streams;
        streamsDone.notify_all();
    }
    // Until every producer thread has ended (each gives up within a write deadline once its
    // connection is closed).
    void waitForStreams() {
        std::unique_lock lock(mu);
        streamsDone.wait(lock, [this] { return streams == 0; });
    }

    EventLoops& loops;
    const Limits limits;
    const Handler handler;
    Acceptor acceptor;  // on the first loop; each connection goes to the next loop in turn
    Timer retry;
    const std::string keepAliveValue;  // what every kept connection's answers say

    mutable std::mutex mu;
    std::condition_variable streamsDone;
    std::size_t streams = 0;  // producer threads of streamed bodies
    bool stopping = false;
    std::size_t total = 0;
    std::size_t evicting = 0;  // closing to make room, still counted in total
    std::unordered_map<std::string, std::size_t> perClient;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
};

// A connection lives on one loop from accept to close: its handlers never run at the same time,
// and what other threads ask of it (an answer, an eviction) is dispatched to that loop.
//
// Deadlines: every step (reading a head, a body, writing an answer, lingering) sets the time by
// which it must be done; one timer per connection watches it. The timer is not moved at every
// step: when it fires before the current deadline it waits for the rest, and it is re-armed at
// once only when a step sets a deadline earlier than the one it waits for. A kept-alive
// connection so costs no timer work per request.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Socket socket, std::shared_ptr<ServerCore> core, std::string client)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), core_(std::move(core)),
          client_(std::move(client)), buffer_(2 * core_->limits.maxHeaderBytes) {
        beast::error_code ec;
        tcp::endpoint remote = socket_.remote_endpoint(ec);
        remoteAddress_ = remote.address().to_string();
        remotePort_ = remote.port();
        socket_.set_option(tcp::no_delay(true), ec);
    }
    ~Connection() { core_->release(client_, this, evicted_); }

    // On the connection's loop; the first deadline arms the timer.
    void start() { readHead(); }
    Executor executor() { return socket_.get_executor(); }

    // Since when the connection waits for a request head (steady-clock ticks); 0 while it is
    // busy with a request or its answer.
    int64_t waitingSince() const { return waitingSince_.load(std::memory_order_relaxed); }
    // Under the server's lock: true the first time, when the connection may be evicted.
    bool evictedAlready() const { return evicted_; }
    void markEvicted() { evicted_ = true; }

    // From any thread: ends the connection. Once the server stops, stop() has closed them all
    // and the loop may be going away.
    void close() {
        {
            std::lock_guard lock(core_->mu);
            if (core_->stopping) return;
        }
        shutDown();
    }

    void post(std::function<void()> work) { net::post(socket_.get_executor(), std::move(work)); }

    static void failExchange(Exchange& exchange) {
        if (exchange.finished()) return;
        exchange.response = Response{};
        exchange.response.status = 500;
        exchange.response.setContent("Internal Server Error\n", "text/plain; charset=utf-8");
        exchange.finish();
    }

    void shutDown() {
        net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->end(); });
    }

    // From any thread: the exchange's response is ready.
    void deliver(std::shared_ptr<Exchange> exchange) {
        net::dispatch(socket_.get_executor(),
                       [self = shared_from_this(), exchange = std::move(exchange)] { self->write(exchange); });
    }

private:
    const Limits& limits() const { return core_->limits; }

    void end() {
        beast::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
    }

    Clock::time_point setDeadline(Clock::duration allowed) {
        Clock::time_point now = Clock::now();
        deadline_ = now + allowed;
        if (deadline_ < armed_) armTimer();
        return now;
    }

    // The timer holds the connection weakly: a connection whose reads and writes have ended goes
    // at once, and its timer with it.
    void armTimer() {
        armed_ = deadline_ != Clock::time_point::max() ? deadline_ : Clock::now() + kBusyRecheck;
        timer_.expires_at(armed_);
        timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;  // re-armed or ended
            if (auto self = weak.lock()) self->onTimer();
        });
    }

    void onTimer() {
        if (!socket_.is_open()) return;
        if (Clock::now() >= deadline_) return end();
        armTimer();
    }

    void readHead() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits().maxHeaderBytes));
        // The body's cap depends on the target, so it is set once the head is read.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        Clock::time_point now = setDeadline(served_ == 0 ? limits().headDeadline : limits().keepAliveTimeout);
        waitingSince_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        bhttp::async_read_header(socket_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
    }

    void onHead(beast::error_code ec) {
        waitingSince_.store(0, std::memory_order_relaxed);
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return refuse(431);
        if (ec == bhttp::error::body_limit) return refuse(413);
        if (ec) return isParseError(ec) ? refuse(400) : end();
        const auto& head = parser_->get();
        if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > limits().maxHeaderCount)
            return refuse(431);
        target_ = std::string(head.target());
        std::size_t cap = limits().maxBodyBytesFor ? limits().maxBodyBytesFor(target_) : limits().maxBodyBytes;
        parser_->body_limit(cap);
        if (auto length = parser_->content_length(); length && *length > cap) return refuse(413);
        if (parser_->is_done()) return dispatch();
        if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
            setDeadline(limits().writeDeadline);
            net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return self->end();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        setDeadline(limits().bodyDeadline);
        bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec == bhttp::error::body_limit) return self->refuse(413);
            if (ec) return isParseError(ec) ? self->refuse(400) : self->end();
            self->dispatch();
        });
    }

    void dispatch() {
        target_.clear();
        deadline_ = Clock::time_point::max();
        auto message = parser_->release();
        parser_.reset();
        auto exchange = std::make_shared<Exchange>(shared_from_this());
        Request& req = exchange->request;
        req.method = std::string(message.method_string());
        req.target = std::string(message.target());
        std::string_view target = req.target;
        std::size_t mark = target.find('?');
        req.path = decodeUrlPath(target.substr(0, mark));
        req.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        for (const auto& field : message) req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
        req.body = std::move(message.body());
        req.remoteAddress = remoteAddress_;
        req.remotePort = remotePort_;
        if (req.isMultipartFormData()) req.formParts = parseMultipart(req.headerValue("Content-Type"), req.body);
        keepAlive_ = message.keep_alive() && served_ + 1 < limits().maxRequestsPerConnection;
        head_ = req.method == "HEAD";
        try {
            core_->handler(exchange);
        } catch (const std::exception& e) {
            logUnexpected(std::string("HTTP request ") + req.path + ": " + e.what());
            failExchange(*exchange);
        } catch (...) {
            logUnexpected("HTTP request " + req.path);
            failExchange(*exchange);
        }
    }

    void write(const std::shared_ptr<Exchange>& exchange) {
        if (exchange->response.stream) return startStream(exchange);
        send(exchange->response, head_, exchange);
    }

    // From the producer's thread: writes one piece of a streamed body and waits until it is
    // written, the connection ends, or the server stops.
    Error writePiece(std::string_view piece) {
        if (piece.empty()) return {};
        auto framed = std::make_shared<std::string>();
        if (framing_ == Framing::Chunked) {
            char size[20];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            framed->reserve(piece.size() + static_cast<std::size_t>(n) + 2);
            framed->append(size, static_cast<std::size_t>(n));
        }
        framed->append(piece);
        if (framing_ == Framing::Chunked) framed->append("\r\n");
        return writeAndWait(std::move(framed), false);
    }

    // From the producer's thread: the end of a complete body; the connection goes on to its
    // next request. A body cut short by the producer's error ends the connection instead, so the
    // client cannot take a part for the whole.
    void endStream(const Error& producerError) {
        if (producerError || framing_ == Framing::UntilClose) {
            net::dispatch(socket_.get_executor(), [self = shared_from_this(), cut = bool(producerError)] {
                if (cut) return self->end();
                self->linger();
            });
            return;
        }
        // A client that leaves now has the whole body but its end; nothing is left to tell.
        (void)writeAndWait(std::make_shared<std::string>("0\r\n\r\n"), true);
    }

    // An answer of the server's own that ends the connection.
    void refuse(int status) {
        parser_.reset();
        keepAlive_ = false;
        own_ = Response{};
        own_.status = status;
        own_.setContent(std::string(statusText(status)) + "\n", "text/plain; charset=utf-8");
        if (status == 413 && limits().tooLargeAnswer && !target_.empty()) {
            limits().tooLargeAnswer(target_, own_);
            own_.status = 413;
        }
        target_.clear();
        send(own_, false, nullptr);
    }

    // `exchange` keeps the body alive while it is written; the write's handler holds it, not the
    // connection, so a loop that stops mid-write leaves no cycle behind. The head is formatted
    // into the connection's own buffer (kept from answer to answer) and goes out with the body
    // in one gathered write.
    void send(const Response& res, bool headOnly, std::shared_ptr<Exchange> exchange) {
        formatHead(res, keepAlive_, core_->keepAliveValue, outHead_);
        std::string_view body = headOnly ? std::string_view() : res.content();
        std::array<net::const_buffer, 2> buffers{net::buffer(outHead_), net::buffer(body.data(), body.size())};
        setDeadline(limits().writeDeadline);
        net::async_write(socket_, buffers, [self = shared_from_this(), exchange = std::move(exchange)](
                                                beast::error_code ec, std::size_t) {
            if (ec) return self->end();
            if (!self->keepAlive_) return self->linger();
            ++self->served_;
            self->readHead();
        });
    }

    // The head of a streamed body, then its producer on a thread of its own (the head only, for
    // HEAD). A server producing as many bodies as it allows answers 503 instead.
    void startStream(const std::shared_ptr<Exchange>& exchange) {
        if (!core_->takeStream()) {
            exchange->response = Response{};
            exchange->response.status = 503;
            exchange->response.addHeader("Retry-After", "5");
            exchange->response.setContent("Service Unavailable\n", "text/plain; charset=utf-8");
            return send(exchange->response, head_, exchange);
        }
        // HTTP/1.0 knows no chunks: the body ends with the connection.
        framing_ = exchange->request.version == "HTTP/1.0" ? Framing::UntilClose : Framing::Chunked;
        if (framing_ == Framing::UntilClose) keepAlive_ = false;
        formatHead(exchange->response, keepAlive_, core_->keepAliveValue, outHead_, framing_);
        if (head_ && framing_ == Framing::Chunked) outHead_.append("0\r\n\r\n");  // an empty body, for the framing's sake
        setDeadline(limits().writeDeadline);
        net::async_write(socket_, net::buffer(outHead_), [self = shared_from_this(), exchange](beast::error_code ec,
                                                                                            std::size_t) {
            if (ec || self->head_) {
                self->core_->releaseStream();
                if (ec) return self->end();
                if (!self->keepAlive_) return self->linger();
                ++self->served_;
                return self->readHead();
            }
            // Producing a piece takes what it takes; each piece must then be written in time.
            self->deadline_ = Clock::time_point::max();
            std::thread([self = self, exchange = exchange]() mutable {
                Error error;
                try {
                    error = exchange->response.stream([&self](std::string_view piece) { return self->writePiece(piece); });
                } catch (const std::exception& e) {
                    error = Error(e.what());
                } catch (...) {
                    error = Error("unknown failure while producing a body");
                }
                if (error) log::debug("HTTP ", exchange->request.path, ": body cut short: ", error.message());
                self->endStream(error);
                // Last: once released, the server may be destroyed, and its loops with it.
                std::shared_ptr<ServerCore> core = self->core_;
                exchange.reset();
                self.reset();
                core->releaseStream();
            }).detach();
        });
    }

    // Writes `bytes` on the connection's loop and waits for the outcome on the calling (producer)
    // thread. `last`: after it, the next request is read.
    Error writeAndWait(std::shared_ptr<std::string> bytes, bool last) {
        struct Outcome {
            std::mutex mu;
            std::condition_variable cv;
            bool done = false;
            beast::error_code ec;
        };
        auto outcome = std::make_shared<Outcome>();
        net::dispatch(socket_.get_executor(), [self = shared_from_this(), bytes, outcome, last] {
            self->setDeadline(self->limits().writeDeadline);
            net::async_write(self->socket_, net::buffer(*bytes), [self, bytes, outcome, last](beast::error_code ec,
                                                                                              std::size_t) {
                {
                    std::lock_guard lock(outcome->mu);
                    outcome->done = true;
                    outcome->ec = ec;
                }
                outcome->cv.notify_all();
                if (ec) return self->end();
                self->deadline_ = Clock::time_point::max();
                if (!last) return;
                if (!self->keepAlive_) return self->linger();
                ++self->served_;
                self->readHead();
            });
        });
        const auto giveUp = Clock::now() + limits().writeDeadline + std::chrono::seconds(1);
        std::unique_lock lock(outcome->mu);
        while (!outcome->cv.wait_for(lock, kStreamWaitSlice, [&] { return outcome->done; })) {
            bool stopping;
            {
                std::lock_guard coreLock(core_->mu);
                stopping = core_->stopping;
            }
            // A stopped loop never runs the write's handler: the producer is let go.
            if (stopping || Clock::now() >= giveUp) return Error("the server stopped while the body was sent");
        }
        if (outcome->ec) return Error("the client did not take the body: " + outcome->ec.message());
        return {};
    }

    void linger() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        setDeadline(kLingerTime);
        drain(0);
    }

    void drain(std::size_t dropped) {
        buffer_.consume(buffer_.size());
        if (dropped > kLingerBytes) return end();
        socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this(), dropped](beast::error_code ec,
                                                                                           std::size_t n) {
            if (ec) return self->end();
            self->drain(dropped + n);
        });
    }

    Socket socket_;
    Timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();  // of the current step
    Clock::time_point armed_ = Clock::time_point::max();     // when the timer fires
    std::shared_ptr<ServerCore> core_;
    std::string client_;
    std::string remoteAddress_;
    int remotePort_ = 0;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::string outHead_;  // the response head being written
    Response own_;
    std::string target_;  // of the request whose head was read last, until it is dispatched or refused
    std::size_t served_ = 0;
    bool keepAlive_ = true;
    bool head_ = false;
    Framing framing_ = Framing::Length;  // of a streamed body
    std::atomic<int64_t> waitingSince_{0};
    bool evicted_ = false;  // under the server's lock
};

std::shared_ptr<Connection> ServerCore::oldestWaiting() {
    std::shared_ptr<Connection> oldest;
    int64_t oldestSince = 0;
    for (auto& [raw, weak] : open) {
        auto connection = weak.lock();
        if (!connection || connection->evictedAlready()) continue;
        int64_t since = connection->waitingSince();
        if (since == 0 || (oldest && since >= oldestSince)) continue;
        oldest = std::move(connection);
        oldestSince = since;
    }
    if (oldest) {
        oldest->markEvicted();
        ++evicting;
    }
    return oldest;
}

void ServerCore::evict(const std::shared_ptr<Connection>& victim) { victim->shutDown(); }

void ServerCore::accept() {
    acceptor.async_accept(loops.next().get_executor(), [this, self = shared_from_this()](beast::error_code ec,
                                                                                        Socket socket) {
        if (!acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly instead of spinning.
            retry.expires_after(kAcceptRetry);
            retry.async_wait([this, self](beast::error_code waited) {
                if (!waited) accept();
            });
            return;
        }
        beast::error_code ignored;
        tcp::endpoint remote = socket.remote_endpoint(ignored);
        std::string client = clientKey(remote.address());
        if (admit(client)) {
            auto connection = std::make_shared<Connection>(std::move(socket), self, client);
            {
                std::lock_guard lock(mu);
                open.emplace(connection.get(), connection);
            }
            net::post(connection->executor(), [connection] { connection->start(); });
        } else {
            socket.close(ignored);
        }
        accept();
    });
}

void ServerCore::stop() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(mu);
        stopping = true;
        for (auto& [raw, weak] : open)
            if (auto c = weak.lock()) connections.push_back(std::move(c));
    }
    net::post(acceptor.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor.close(ignored);
        self->retry.cancel();
    });
    for (auto& c : connections) c->shutDown();
}

Exchange::Exchange(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

Exchange::~Exchange() {
    // A handler that dropped the exchange without an answer: the client is not left waiting.
    if (!finished_ && connection_) connection_->close();
}

void Exchange::finish() {
    if (finished_.exchange(true)) return;
    connection_->deliver(shared_from_this());
}

void Exchange::resume(std::function<void()> work) {
    connection_->post([self = shared_from_this(), work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            logUnexpected(std::string("HTTP request ") + self->request.path + ": " + e.what());
            Connection::failExchange(*self);
        } catch (...) {
            logUnexpected("HTTP request " + self->request.path);
            Connection::failExchange(*self);
        }
    });
}

Handler answerAtOnce(SyncHandler handler) {
    return [handler = std::move(handler)](const std::shared_ptr<Exchange>& exchange) {
        handler(exchange->request, exchange->response);
        exchange->finish();
    };
}

std::unique_ptr<EventLoops> makeHttpLoops(std::size_t threads) {
    // Half the cores by default: the block server and the admin are the lighter load beside the
    // DNS workers, and a loop that shares its core with fewer busy threads answers with a
    // shorter tail (on 2 cores under load, one loop gave a lower p99 than two at the same rate).
    std::size_t count = threads != 0 ? threads : std::max(1u, usableCores() / 2);
    return std::make_unique<EventLoops>(count, EventLoops::Layout::LoopPerThread, "unknown failure on an HTTP thread");
}

Server::Server(Limits limits, Handler handler) : ownLoop_(makeHttpLoops(limits.threads)) {
    core_ = std::make_shared<ServerCore>(*ownLoop_, limits, std::move(handler));
}

Server::Server(EventLoops& loops, Limits limits, Handler handler)
    : core_(std::make_shared<ServerCore>(loops, limits, std::move(handler))) {}

Server::~Server() {
    stop();
    // Producers of streamed bodies use what the server's owner gave the handler.
    core_->waitForStreams();
    // The connections' pending work goes with the loop that would have run it.
    if (ownLoop_) {
        core_.reset();
        ownLoop_.reset();
    }
}

Result<int> Server::listen(const ListenAddress& address) {
    Result<int> result;
    std::vector<tcp::endpoint> endpoints;
    beast::error_code ec;
    if (address.host.empty()) {
        endpoints.emplace_back(net::ip::address_v6::any(), static_cast<unsigned short>(address.port));
        endpoints.emplace_back(net::ip::address_v4::any(), static_cast<unsigned short>(address.port));
    } else {
        tcp::resolver resolver(core_->loops.loop(0));
        auto found = resolver.resolve(address.host, std::to_string(address.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec) {
            result.error = Error(ec.message());
            return result;
        }
        for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    }
    Acceptor& acceptor = core_->acceptor;
    for (const tcp::endpoint& endpoint : endpoints) {
        acceptor.close(ec);
        acceptor.open(endpoint.protocol(), ec);
        if (ec) continue;
        // Address reuse for quick restarts, but no port sharing: a second server on the same
        // port fails instead of silently splitting the connections (the options differ by platform).
        listenerOptions(static_cast<intptr_t>(acceptor.native_handle()));
        acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (!ec) break;
    }
    if (ec || !acceptor.is_open()) {
        acceptor.close();
        result.error = ec ? Error(ec.message(), bindErrorKind(ec.value())) : Error("cannot listen on this address");
        return result;
    }
    result.value = acceptor.local_endpoint().port();
    port_ = result.value;
    running_ = true;
    core_->accept();
    return result;
}

void Server::run() {
    if (ownLoop_) ownLoop_->run();
}

void Server::stop() {
    running_ = false;
    port_ = 0;
    core_->stop();
    if (ownLoop_) ownLoop_->stop();
}

std::size_t Server::openConnections() const {
    std::lock_guard lock(core_->mu);
    return core_->total;
}

}  // namespace sv::http
