// The event-driven HTTP/1.1 server behind the web admin and the block server.
//
// Road of one connection: the acceptor admits it unless the client's address already holds its
// share of connections (then it is closed at once); a full server makes room by closing the
// connection that has waited longest for a request head, and refuses only when none waits. The connection reads one
// request head, which must arrive whole before a deadline (not per read, so dripping bytes buys
// nothing); a head over the byte or header-count cap is answered 431, a declared body over the
// cap 413 before any of it is read. The body is read under its own deadline, the handler runs
// (on an event-loop thread, or later from anywhere: it calls Exchange::finish when done), the
// response is written under a deadline, and the next request is read, so pipelined requests are
// answered one after the other in order. Waiting never holds a thread: every read and write is
// asynchronous, and a connection's memory is bounded by the caps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "http/listen_address.h"
#include "http/message.h"

namespace sv {
class EventLoops;
}

namespace sv::http {

struct Limits {
    std::chrono::milliseconds headDeadline{10'000};    // a new connection's first request head, whole
    std::chrono::milliseconds keepAliveTimeout{5'000};  // an open connection's next request head, whole
    std::chrono::milliseconds bodyDeadline{30'000};    // a request body, whole
    std::chrono::milliseconds writeDeadline{10'000};   // a response, whole
    std::size_t maxHeaderBytes = 16 * 1024;            // request line and headers
    std::size_t maxHeaderCount = 100;
    std::size_t maxBodyBytes = 1024 * 1024;
    std::size_t maxConnections = 512;
    std::size_t maxConnectionsPerClient = 64;           // per client address
    std::size_t maxRequestsPerConnection = 100;
    std::size_t threads = 0;                            // event-loop threads it runs itself; 0: as makeHttpLoops
    // A body cap of their own for some request targets (the admin's backup upload); the others
    // keep maxBodyBytes. Asked once the head is read, before any of the body.
    std::function<std::size_t(std::string_view target)> maxBodyBytesFor;
    // The answer to a request whose body is over its cap, when its target wants one of its own
    // (the API answers JSON); the plain 413 otherwise.
    std::function<void(std::string_view target, Response& res)> tooLargeAnswer;
};

// The event loops for HTTP servers, one per thread: `threads` 0 is one per two cores (at least
// one).
std::unique_ptr<EventLoops> makeHttpLoops(std::size_t threads = 0);

class Connection;
struct ServerCore;

// One request and the response being prepared for it.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    explicit Exchange(std::shared_ptr<Connection> connection);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    Request request;
    Response response;

    // Sends the response; the first call counts. Any thread may call it.
    void finish();
    bool finished() const { return finished_.load(); }
    // Runs `work` on the event loop (for a handler that waited for something elsewhere); an
    // exception escaping it answers 500.
    void resume(std::function<void()> work);

private:
    std::shared_ptr<Connection> connection_;
    std::atomic<bool> finished_{false};
};

using Handler = std::function<void(const std::shared_ptr<Exchange>&)>;
using SyncHandler = std::function<void(const Request&, Response&)>;

// A handler that answers before it returns.
Handler answerAtOnce(SyncHandler handler);

class Server {
public:
    // Runs on its own event loop (run() drives it).
    Server(Limits limits, Handler handler);
    // Runs on the caller's event loops, which the caller drives.
    Server(EventLoops& loops, Limits limits, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listener (an empty host: every interface, IPv6 with IPv4 where the system
    // allows it). The bound port, or the reason it could not be opened.
    Result<int> listen(const ListenAddress& address);
    // Own loops only: serves on Limits::threads threads, this one among them, until stop().
    void run();
    // Closes the listener and every connection; run() returns. Any thread, any time, once or more.
    void stop();

    int port() const { return port_.load(); }
    bool running() const { return running_.load(); }
    std::size_t openConnections() const;

private:
    std::unique_ptr<EventLoops> ownLoop_;
    std::shared_ptr<ServerCore> core_;
    std::atomic<int> port_{0};
    std::atomic<bool> running_{false};
};

}  // namespace sv::http
