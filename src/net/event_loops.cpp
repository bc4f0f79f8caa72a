// The event loops and their threads.
#include "net/event_loops.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <mutex>

#include "core/threads.h"

namespace sv {
namespace {

thread_local net::io_context* runningLoop = nullptr;

// An io_context whose queued work can be dropped before any loop goes away.
struct Loop : net::io_context {
    explicit Loop(int concurrencyHint) : net::io_context(concurrencyHint) {}
    void dropQueued() { shutdown(); }
};

}  // namespace

net::io_context* currentLoop() { return runningLoop; }

struct EventLoops::Work {
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    explicit Work(const std::vector<std::unique_ptr<net::io_context>>& loops) {
        for (auto& loop : loops) guards.push_back(net::make_work_guard(*loop));
    }
};

EventLoops::EventLoops(std::size_t threads, Layout layout, std::string failure)
    : threads_(threads == 0 ? 1 : threads), failure_(std::move(failure)) {
    // The hint tells the loop how many threads run it: 1 lets it skip the locking a shared
    // loop needs, and the unsafe-I/O hint also the locks around each socket's operations.
    if (layout == Layout::OneLoop) {
        loops_.push_back(std::make_unique<Loop>(static_cast<int>(threads_)));
        return;
    }
    const int hint = layout == Layout::LoopPerThreadConfined ? BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO : 1;
    for (std::size_t i = 0; i < threads_; ++i) loops_.push_back(std::make_unique<Loop>(hint));
}

EventLoops::~EventLoops() {
    stop();
    // The handlers still queued go first, on every loop, with the objects they hold: a
    // connection on one loop may belong to a server whose listener is on another.
    for (auto& loop : loops_) static_cast<Loop&>(*loop).dropQueued();
    loops_.clear();
}

net::io_context& EventLoops::loop(std::size_t index) { return *loops_[index % threads_ % loops_.size()]; }

net::io_context& EventLoops::next() { return loop(turn_.fetch_add(1, std::memory_order_relaxed)); }

void EventLoops::serve(net::io_context& loop) {
    runningLoop = &loop;
    threadShard();  // taken at once, so every loop thread counts and records into a shard of its own
    runLoop(loop, failure_);
    runningLoop = nullptr;
}

void EventLoops::start() {
    if (!running_.empty()) return;
    work_ = std::make_unique<Work>(loops_);
    for (std::size_t i = 0; i < threads_; ++i) running_.emplace_back([this, &l = loop(i)] { serve(l); });
}

void EventLoops::run() {
    Work work(loops_);
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < threads_; ++i) helpers.emplace_back([this, &l = loop(i)] { serve(l); });
    serve(loop(0));
    for (std::thread& t : helpers) t.join();
}

void EventLoops::settle(std::chrono::steady_clock::time_point deadline) {
    struct Round {
        std::mutex mu;
        std::condition_variable done;
        std::size_t left;
    };
    auto round = std::make_shared<Round>();
    round->left = loops_.size();
    for (auto& loop : loops_)
        net::post(*loop, [round] {
            std::lock_guard lock(round->mu);
            if (--round->left == 0) round->done.notify_all();
        });
    std::unique_lock lock(round->mu);
    round->done.wait_until(lock, deadline, [&] { return round->left == 0; });
}

void EventLoops::stop() {
    work_.reset();
    for (auto& loop : loops_) loop->stop();
    for (std::thread& t : running_) t.join();
    running_.clear();
}

}  // namespace sv
