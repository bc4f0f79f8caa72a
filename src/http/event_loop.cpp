// The shared HTTP event loop: a pool of threads running one io_context.
#include "http/event_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>

#include "core/log.h"

namespace sv::http {

namespace asio = boost::asio;

struct EventLoop::Work {
    asio::executor_work_guard<asio::io_context::executor_type> guard;
};

EventLoop::EventLoop(std::size_t threads)
    : threads_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())),
      io_(std::make_unique<asio::io_context>(static_cast<int>(threads_))) {}

EventLoop::~EventLoop() {
    stop();
    io_.reset();  // destroys the handlers still queued, with the connections they hold
}

asio::io_context& EventLoop::context() { return *io_; }

void EventLoop::start() {
    if (!running_.empty()) return;
    work_ = std::make_unique<Work>(Work{asio::make_work_guard(*io_)});
    for (std::size_t i = 0; i < threads_; ++i)
        running_.emplace_back([this] {
            for (;;) {
                try {
                    io_->run();
                    return;
                } catch (const std::exception& e) {
                    // A handler let something escape: log it and keep the thread serving.
                    logUnexpected(e.what());
                } catch (...) {
                    logUnexpected("unknown failure on an HTTP thread");
                }
            }
        });
}

void EventLoop::stop() {
    work_.reset();
    io_->stop();
    for (std::thread& t : running_) t.join();
    running_.clear();
}

}  // namespace sv::http
