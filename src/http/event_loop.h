// The event loops that both HTTP servers of a running program share, with their threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace sv::http {

// One io_context per thread: a connection lives on one of them from accept to close, so its
// reads, answers and deadlines never cross threads and need no strand or scheduler lock, and
// a thread sleeps only in its own poll.
class EventLoop {
public:
    // `threads` 0: one per two cores, at least one.
    explicit EventLoop(std::size_t threads = 0);
    // Stops and joins; what is still queued goes with the loops.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    std::size_t size() const { return loops_.size(); }
    boost::asio::io_context& context(std::size_t index);
    // The loop for a new connection: each in turn.
    boost::asio::io_context& next();

    // Starts a thread per loop; they run until stop(), with or without servers on them.
    void start();
    // Runs the first loop on the calling thread and the others on threads of their own until
    // stop(), then joins them.
    void run();
    // Ends the loops; start()'s threads are joined. Once or more, from any thread but those.
    void stop();

private:
    struct Work;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::unique_ptr<Work> work_;
    std::vector<std::thread> running_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace sv::http
