// The daily update task: tick timing on a simulated clock, and the task against a real service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "collections/store.h"
#include "config/config.h"
#include "fake_update_service.h"
#include "state/status.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "update/scheduler.h"
#include "update/update_run.h"

namespace sv {
namespace {

using namespace std::chrono_literals;
using sv::testing::FakeUpdateService;
using sv::testing::LogCapture;
using sv::testing::TempDir;
using sv::testing::record;

// Time moves only when the ticker sleeps or a tick "works".
class SimulatedClock : public TickClock {
public:
    // The clock never moves on its own, so now() stays fixed until sleepUntil or advance moves it.
    TimePoint now() override { return now_; }
    // A stop request ends the sleep without moving the clock. A target in the past leaves the time
    // unchanged, so the simulated time never goes back.
    bool sleepUntil(TimePoint t, std::stop_token stop) override {
        if (stop.stop_requested()) return false;
        if (t > now_) now_ = t;
        return true;
    }
    void advance(std::chrono::nanoseconds d) { now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d); }

private:
    TimePoint now_{std::chrono::hours(1000)};
};

// Runs the ticker with ticks that take the given durations; returns when each tick started,
// as offsets from the start.
std::vector<std::chrono::minutes> tickTimes(std::chrono::minutes period, const std::vector<std::chrono::minutes>& work) {
    SimulatedClock clock;
    const auto start = clock.now();
    std::vector<std::chrono::minutes> started;
    std::stop_source stop;
    runTicker(period, stop.get_token(), [&] {
        // Each tick records its start time, then advances the clock by its scripted work time. The
        // ticker stops after the last scripted tick.
        started.push_back(std::chrono::duration_cast<std::chrono::minutes>(clock.now() - start));
        clock.advance(work[started.size() - 1]);
        if (started.size() == work.size()) stop.request_stop();
    }, clock);
    return started;
}

TEST(TickerTest, TicksKeepAtMostOneThatFellDueDuringARun) {
    using std::chrono::minutes;
    struct Case {
        const char* what;
        std::vector<minutes> work;
        std::vector<minutes> started;
    };
    const minutes p{60};
    // With p = 60 and work 90: the tick at 60 runs until 150; the 120 tick, which fell due
    // meanwhile, runs at 150; the next runs at 180, still on the grid from the start. With work
    // 200, ticks at 120, 180 and 240 fall due, and only one runs at 260.
    const Case cases[] = {
        {"quick runs: one period apart, the first after one period", {1min, 1min, 1min}, {60min, 120min, 180min}},
        {"a run over one tick: that tick served at its end", {90min, 1min, 1min}, {60min, 150min, 180min}},
        {"a run over three ticks: one kept, two dropped", {200min, 1min, 1min}, {60min, 260min, 300min}},
        {"the kept tick's run is long too", {90min, 100min, 1min}, {60min, 150min, 250min}},
        {"a run ending exactly on a tick", {60min, 1min}, {60min, 120min}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tickTimes(p, c.work), c.started);
    }
}

// sleepUntil throws on the first wait, before any tick runs.
struct ThrowingClock : SimulatedClock {
    bool sleepUntil(TimePoint, std::stop_token) override { throw std::runtime_error("clock failed"); }
};

struct SchedulerTest : ::testing::Test {
    TempDir root;
    FakeUpdateService service;
    Config config{root.path()};
    Store blocklist{root.file("blocklist.dat")};
    Status status;
    LogCapture log;

    void SetUp() override {
        std::filesystem::create_directory(root.file("cache"));
        config.set("CachePath", root.file("cache"));
        config.set("UpdateIndexURL", service.indexURL());
        config.set("UpdateChunkBaseURL", service.baseURL());
        service.setIndex({"abcdef0123456789"});
        service.setChunk("abcdef0123456789", record("ads.example.com"));
        initializeStatus(status, root.file("blocklist.dat"));
    }
};

// The clock jumps straight to each wake-up time, so the first scheduled run is recorded exactly
// one period, 24 hours, after the start.
TEST_F(SchedulerTest, FirstRunComesOnePeriodAfterTheStart) {
    UpdateContext ctx(config, blocklist, status);
    SimulatedClock clock;
    const auto start = clock.now();
    std::stop_source stop;
    std::vector<TickClock::TimePoint> runs;
    // Stop after the first scheduled run: the tick's own log line marks it.
    log.watch([&](Level, std::string_view line) {
        if (line == "Blocklist update triggered by schedule") runs.push_back(clock.now());
        if (line == "Blocklist Update Complete") stop.request_stop();
    });
    startBlocklistUpdateScheduler(ctx, stop.get_token(), kUpdatePeriod, clock);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0] - start, std::chrono::hours(24));
    EXPECT_TRUE(blocklist.Contains("ads.example.com"));
}

TEST_F(SchedulerTest, RunsOnTheRealClockAndStopsOnRequest) {
    UpdateContext ctx(config, blocklist, status);
    // With the real clock and a 200 ms period, the task runs on a jthread. The loop waits up to
    // ten seconds for one complete run before asking it to stop.
    std::jthread task([&](std::stop_token stop) { startBlocklistUpdateScheduler(ctx, stop, 200ms); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!log.contains("Blocklist Update Complete") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    task.request_stop();
    task.join();
    EXPECT_EQ(log.only({"Blocklist Update Scheduler Started", "Blocklist update triggered by schedule",
                        "Updating blocklist"}),
              (std::vector<std::string>{"Blocklist Update Scheduler Started", "Blocklist update triggered by schedule",
                                        "Updating blocklist"}));
    EXPECT_TRUE(blocklist.Contains("ads.example.com"));
}

// The scheduler catches the clock's exception instead of letting it leave the call. It ends with a
// Critical line that starts with the message and a colon and is followed by more text.
TEST_F(SchedulerTest, UnexpectedFailureEndsTheTaskWithACriticalLine) {
    UpdateContext ctx(config, blocklist, status);
    ThrowingClock clock;
    std::stop_source stop;
    startBlocklistUpdateScheduler(ctx, stop.get_token(), kUpdatePeriod, clock);
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().first, Level::Critical);
    EXPECT_EQ(lines.back().second.rfind("clock failed: ", 0), 0u) << lines.back().second;
    EXPECT_GT(lines.back().second.size(), std::string("clock failed: ").size());  // the stack
}

}  // namespace
}  // namespace sv
