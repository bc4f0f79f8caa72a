// The shared HTTP event loops: one io_context per thread.
#include "http/event_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

#include "core/log.h"
#include "core/process_limits.h"
#include "core/threads.h"

namespace sv::http {

namespace asio = boost::asio;

namespace {

// An io_context whose queued work can be dropped before any loop goes away.
struct Loop : asio::io_context {
    Loop() : asio::io_context(1) {}  // hint 1: run by one thread only
    void dropQueued() { shutdown(); }
};

void serve(asio::io_context& loop) { runLoop(loop, "unknown failure on an HTTP thread"); }

}  // namespace

struct EventLoop::Work {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
};

EventLoop::EventLoop(std::size_t threads) {
    // Half the cores by default: the block server and the admin are the lighter load beside the
    // DNS workers, and a loop that shares its core with fewer busy threads answers with a
    // shorter tail (on 2 cores under load, one loop gave a lower p99 than two at the same rate).
    std::size_t count = threads != 0 ? threads : std::max(1u, usableCores() / 2);
    for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

EventLoop::~EventLoop() {
    stop();
    // The handlers still queued go first, on every loop, with the connections they hold: a
    // connection on one loop belongs to a server whose listener is on another.
    for (auto& loop : loops_) static_cast<Loop&>(*loop).dropQueued();
    loops_.clear();
}

asio::io_context& EventLoop::context(std::size_t index) { return *loops_[index % loops_.size()]; }

asio::io_context& EventLoop::next() { return context(turn_.fetch_add(1, std::memory_order_relaxed)); }

void EventLoop::start() {
    if (!running_.empty()) return;
    work_ = std::make_unique<Work>();
    for (auto& loop : loops_) work_->guards.push_back(asio::make_work_guard(*loop));
    for (auto& loop : loops_) running_.emplace_back([&loop = *loop] { serve(loop); });
}

void EventLoop::run() {
    Work work;
    for (auto& loop : loops_) work.guards.push_back(asio::make_work_guard(*loop));
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < loops_.size(); ++i) helpers.emplace_back([&loop = *loops_[i]] { serve(loop); });
    serve(*loops_[0]);
    for (std::thread& t : helpers) t.join();
}

void EventLoop::stop() {
    work_.reset();
    for (auto& loop : loops_) loop->stop();
    for (std::thread& t : running_) t.join();
    running_.clear();
}

}  // namespace sv::http
