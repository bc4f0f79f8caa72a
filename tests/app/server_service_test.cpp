// The service handler's state machine, driven through its channels.
#include "app/server_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace sv {
namespace {

using namespace std::chrono_literals;
using platform::ChangeRequest;
using platform::ServiceStatus;
namespace svc = platform::svc;

// Event log double that records every Error, Info and Warning call as "kind(id): text" under a
// mutex, so the test thread can read what the service thread wrote. Close records nothing and
// reports no error.
class RecordingLog final : public platform::EventLog {
public:
    sv::Error Close() override { return {}; }
    sv::Error Error(uint32_t id, std::string_view text) override { return add("error", id, text); }
    sv::Error Info(uint32_t id, std::string_view text) override { return add("info", id, text); }
    sv::Error Warning(uint32_t id, std::string_view text) override { return add("warn", id, text); }

    // Returns a copy taken under the lock, so the caller never reads the vector while the service
    // thread is appending to it.
    std::vector<std::string> entries() {
        std::lock_guard lock(mu_);
        return entries_;
    }

private:
    sv::Error add(const char* kind, uint32_t id, std::string_view text) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::string(kind) + "(" + std::to_string(id) + "): " + std::string(text));
        return {};
    }
    std::mutex mu_;
    std::vector<std::string> entries_;
};

// The status sink: a channel the test reads, and a record of everything posted so far.
class RecordingSink final : public platform::Sink<ServiceStatus> {
public:
    // The status is recorded before it is forwarded, so a start or stop callback that calls
    // posted() on the service thread already sees every status sent before it. The lock is
    // released before channel.send, so the mutex is never held while the channel send runs.
    void send(const ServiceStatus& status) override {
        {
            std::lock_guard lock(mu_);
            posted_.push_back(status);
        }
        channel.send(status);
    }
    std::vector<ServiceStatus> posted() {
        std::lock_guard lock(mu_);
        return posted_;
    }
    // Public so tests can receive statuses one at a time with a timeout, while posted() keeps the
    // full history.
    platform::Channel<ServiceStatus> channel;

private:
    std::mutex mu_;
    std::vector<ServiceStatus> posted_;
};

// Runs Execute on its own thread, as the service manager or the console runner does.
struct ServiceRun {
    // Members are constructed in declaration order: the log, channels, counters and snapshots
    // exist before the service, and the thread that calls Execute is declared last so it starts
    // only after all of them.
    RecordingLog eventLog;
    platform::Channel<ChangeRequest> requests;
    RecordingSink statuses;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::vector<ServiceStatus> postedBeforeStart, postedBeforeStop;
    // The start and stop callbacks snapshot the posted statuses at the moment they run, which lets
    // tests check what was reported before the server started or stopped.
    ServerService service{[this] {
                              postedBeforeStart = statuses.posted();
                              ++starts;
                          },
                          [this] {
                              postedBeforeStop = statuses.posted();
                              ++stops;
                          },
                          eventLog};
    // Initialised to {true, 99} so a test can tell that Execute returned and overwrote it with its
    // own result.
    platform::ExecuteResult result{true, 99};
    std::thread thread{[this] { result = service.Execute({"sorvanta"}, requests, statuses); }};

    // Closing the request channel makes Execute post stop-pending and return, as the
    // closed-request-source test shows, so the join does not hang. Tests that already joined reset
    // thread to an empty std::thread, which makes joinable false here.
    ~ServiceRun() {
        requests.close();
        if (thread.joinable()) thread.join();
    }

    // Collects up to n statuses and stops early at the first five-second timeout. A missing status
    // then shows up as a shorter vector in the comparison instead of a hang.
    std::vector<ServiceStatus> next(size_t n) {
        std::vector<ServiceStatus> got;
        for (size_t i = 0; i < n; ++i) {
            std::optional<ServiceStatus> s = statuses.channel.receiveFor(5s);
            if (!s) break;
            got.push_back(*s);
        }
        return got;
    }
};

// Running and Paused carry 7 in the second field, while the pending states carry 0 there.
constexpr ServiceStatus startPending{svc::StartPending, 0, 0, 0};
constexpr ServiceStatus running{svc::Running, 7, 0, 0};
constexpr ServiceStatus paused{svc::Paused, 7, 0, 0};
constexpr ServiceStatus stopPending{svc::StopPending, 0, 0, 0};

TEST(ServerService, StartsPendingThenRunsAfterStartServer) {
    ServiceRun run;
    EXPECT_EQ(run.next(2), (std::vector<ServiceStatus>{startPending, running}));
    EXPECT_EQ(run.starts, 1);
    EXPECT_EQ(run.postedBeforeStart, std::vector<ServiceStatus>{startPending})
        << "start-pending is posted before the server starts, running only after";
}

TEST(ServerService, ControlsChangeOnlyTheReportedState) {
    struct Case {
        std::string name;
        std::vector<uint32_t> controls;
        std::vector<ServiceStatus> want;  // after running
        std::vector<std::string> eventLog;
    };
    // Each case's controls are sent only after running has been observed. In the
    // unexpected-control case, control 6 adds one error entry that prints the request, and the
    // handler keeps waiting for the following Continue and Stop.
    const Case cases[] = {
        {"stop", {svc::Stop}, {stopPending}, {}},
        {"shutdown", {svc::Shutdown}, {stopPending}, {}},
        {"pause and continue, repeated", {svc::Pause, svc::Pause, svc::Continue, svc::Continue, svc::Stop},
         {paused, paused, running, running, stopPending}, {}},
        {"stop while paused", {svc::Pause, svc::Stop}, {paused, stopPending}, {}},
        {"unexpected control keeps waiting", {6, svc::Continue, svc::Stop}, {running, stopPending},
         {"error(1): unexpected control request #{6 {4 7 0 0}}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRun run;
        ASSERT_EQ(run.next(2), (std::vector<ServiceStatus>{startPending, running}));
        // Every request carries running as its current status, whatever the control.
        for (uint32_t control : c.controls) run.requests.send(ChangeRequest{control, running});
        EXPECT_EQ(run.next(c.want.size()), c.want);
        // Joining here proves that Execute returns on its own after the final Stop or Shutdown.
        // Resetting thread keeps the destructor from joining a second time.
        run.thread.join();
        run.thread = std::thread();
        EXPECT_EQ(run.result.serviceSpecific, false);
        EXPECT_EQ(run.result.exitCode, 0u);
        EXPECT_EQ(run.eventLog.entries(), c.eventLog);
        // A zero timeout checks the channel at once: stop-pending must be the last status posted.
        EXPECT_EQ(run.statuses.channel.receiveFor(0s), std::nullopt) << "nothing after stop-pending";
        EXPECT_EQ(run.stops, 1) << "the server is stopped once, before Execute returns";
        ASSERT_FALSE(run.postedBeforeStop.empty());
        EXPECT_EQ(run.postedBeforeStop.back(), stopPending) << "stop-pending is reported while the server stops";
    }
}

TEST(ServerService, InterrogateRepeatsTheCurrentStatusTwice100msApart) {
    ServiceRun run;
    ASSERT_EQ(run.next(2), (std::vector<ServiceStatus>{startPending, running}));
    // Non-zero third and fourth fields show that Interrogate reposts the status carried by the
    // request unchanged, rather than a status the handler builds itself.
    const ServiceStatus current{svc::Paused, 7, 3, 9};
    auto before = std::chrono::steady_clock::now();
    run.requests.send(ChangeRequest{svc::Interrogate, current});
    ASSERT_EQ(run.next(1), std::vector<ServiceStatus>{current});
    ASSERT_EQ(run.next(1), std::vector<ServiceStatus>{current});
    // Both identical posts have arrived, and at least 100 ms passed between sending the request
    // and receiving the second one.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
    run.requests.send(ChangeRequest{svc::Stop, current});
    EXPECT_EQ(run.next(1), std::vector<ServiceStatus>{stopPending});
}

TEST(ServerService, ClosedRequestSourceEndsTheRunLikeStop) {
    ServiceRun run;
    ASSERT_EQ(run.next(2), (std::vector<ServiceStatus>{startPending, running}));
    // The request channel is closed without any control being sent.
    run.requests.close();
    EXPECT_EQ(run.next(1), std::vector<ServiceStatus>{stopPending});
    run.thread.join();
    EXPECT_EQ(run.stops, 1);
}

}  // namespace
}  // namespace sv
