// The event loops: which loop a handler runs on, a failing handler, settling and the end.
#include "net/event_loops.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "support/log_capture.h"

namespace sv {
namespace {

using namespace std::chrono_literals;

// Runs `f` on `loop` and waits for its result.
template <class F>
auto onLoop(net::io_context& loop, F f) {
    // The posted lambda captures by reference. result.get() blocks this thread until the loop has
    // set the value, so the promise and f outlive their use.
    std::promise<decltype(f())> done;
    auto result = done.get_future();
    net::post(loop, [&] { done.set_value(f()); });
    return result.get();
}

TEST(EventLoops, HandlersRunOnTheLoopTheyArePostedTo) {
    // Each layout runs two threads. Only OneLoop shares a single loop between them.
    for (auto layout : {EventLoops::Layout::LoopPerThread, EventLoops::Layout::LoopPerThreadConfined,
                        EventLoops::Layout::OneLoop}) {
        // The third argument is the text logged for a handler that throws something other than a
        // standard exception, as the next test shows.
        EventLoops loops(2, layout, "unknown failure");
        loops.start();
        // currentLoop is null on the test thread, and inside a handler it is the loop running that
        // handler.
        EXPECT_EQ(currentLoop(), nullptr) << "a thread that runs no loop";
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(onLoop(loops.loop(i), [] { return currentLoop(); }), &loops.loop(i));
        if (layout == EventLoops::Layout::OneLoop) {
            EXPECT_EQ(&loops.loop(0), &loops.loop(1));
        } else {
            EXPECT_NE(&loops.loop(0), &loops.loop(1));
            // Two calls to next in a row give different loops.
            EXPECT_NE(&loops.next(), &loops.next()) << "new connections go to each thread's loop in turn";
        }
    }
}

TEST(EventLoops, AFailingHandlerLeavesTheThreadServingAndSettleWaitsForQueuedWork) {
    testing::LogCapture log;
    EventLoops loops(1, EventLoops::Layout::LoopPerThread, "unknown failure on a test thread");
    loops.start();
    // A standard exception and a thrown int are each logged once at Critical. The int is logged
    // under the configured text.
    net::post(loops.loop(0), [] { throw std::runtime_error("handler failed"); });
    net::post(loops.loop(0), [] { throw 42; });
    std::atomic<bool> ran{false};
    net::post(loops.loop(0), [&] {
        std::this_thread::sleep_for(50ms);
        ran = true;
    });
    // settle waits for the 50 ms handler queued behind the two failing ones, up to the 5 second
    // deadline.
    loops.settle(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(ran);
    // The thread still runs handlers after both failures.
    EXPECT_EQ(onLoop(loops.loop(0), [] { return 7; }), 7);
    EXPECT_EQ(log.starting(Level::Critical, "handler failed: ").size(), 1u);
    EXPECT_EQ(log.starting(Level::Critical, "unknown failure on a test thread: ").size(), 1u);
}

TEST(EventLoops, TheEndDropsQueuedHandlersWithWhatTheyHold) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> ran{false};
    {
        // The loops are never started, so the handler on loop 1 never runs. Destroying the loops
        // drops it, and with it the last owner of held, which the weak pointer then sees as
        // expired.
        EventLoops loops(2, EventLoops::Layout::LoopPerThread, "unknown failure");
        // Never started: the handler stays queued until the loops go.
        net::post(loops.loop(1), [held = std::move(held), &ran] { ran = true; });
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace sv
