// The event loops the servers run on: Boost.Asio io_contexts and the threads that run them.
//
// The DNS service and the HTTP servers each own one set. Either every thread runs a loop of its
// own (a socket, connection or timer then lives on one thread from start to end, needs no strand
// or scheduler lock, and a thread sleeps only in its own poll), or every thread runs one shared
// loop (on Windows the completion port then hands each finished operation to a free thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"

namespace sv {

class EventLoops {
public:
    enum class Layout {
        LoopPerThread,
        // A loop per thread whose sockets and timers are used only from that thread: from its
        // handlers, or handed to it with a post. The loop then takes no lock per socket
        // operation, a wake-up's largest cost after the system calls. Posting to it from any
        // thread stays safe.
        LoopPerThreadConfined,
        OneLoop,
    };

    // `threads` at least one. `failure`: what the log says when something that is not an
    // exception escapes a handler (the thread goes on serving).
    EventLoops(std::size_t threads, Layout layout, std::string failure);
    // Stops and joins; what is still queued goes with the loops.
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    std::size_t threads() const { return threads_; }
    // The loop that thread `index` runs (modulo the threads).
    net::io_context& loop(std::size_t index);
    // The loop for a new connection: each thread's in turn.
    net::io_context& next();

    // Starts a thread per loop slot; they run until stop(), with or without work.
    void start();
    // Runs thread 0's loop on the calling thread and the others on threads of their own until
    // stop(), then joins them.
    void run();
    // One empty handler through every loop: what was queued before it has run by then. Gives up
    // at `deadline`.
    void settle(std::chrono::steady_clock::time_point deadline);
    // Ends the loops; start()'s threads are joined. Once or more, from any thread but those.
    void stop();

private:
    struct Work;
    void serve(net::io_context& loop);

    std::size_t threads_;
    std::string failure_;
    std::vector<std::unique_ptr<net::io_context>> loops_;
    std::unique_ptr<Work> work_;
    std::vector<std::thread> running_;
    std::atomic<std::size_t> turn_{0};
};

// The loop the calling thread runs (null on a thread that runs none). Work started from a
// handler goes on the same loop, so it stays on that core.
net::io_context* currentLoop();

}  // namespace sv
