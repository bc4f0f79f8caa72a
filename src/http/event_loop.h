// The event loop that both HTTP servers of a running program share, with its threads.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace sv::http {

class EventLoop {
public:
    // `threads` 0: one per core.
    explicit EventLoop(std::size_t threads = 0);
    // Stops and joins; what is still queued goes with the loop.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The loop to give the servers (http::Server's external-loop constructor).
    boost::asio::io_context& context();
    // Starts the threads; the loop runs until stop(), with or without servers on it.
    void start();
    // Ends the loop and joins its threads. Once or more, never from one of its own threads.
    void stop();

private:
    struct Work;
    std::size_t threads_;
    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<Work> work_;
    std::vector<std::thread> running_;
};

}  // namespace sv::http
