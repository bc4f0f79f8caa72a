// The platform layer: session test, console event log, channels, the console watcher and the
// console runner with real signals to this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/console_runner.h"
#include "platform/event_log.h"
#include "platform/service.h"
#include "platform/session.h"

namespace sv::platform {
namespace {

using namespace std::chrono_literals;

TEST(Platform, StartedByServiceManagerOnlyUnderSystemdsVariables) {
    struct Case {
        const char* invocationId;
        const char* notifySocket;
        bool terminal;
        bool service;
    };
    // Each case gives the invocation id, the notify socket, whether a terminal is attached, and
    // the expected answer. A notify socket means a service with or without a terminal. An
    // invocation id means one only without a terminal. Empty strings count as unset.
    const Case cases[] = {
        {nullptr, nullptr, false, false},  // a script or CI without a terminal
        {nullptr, nullptr, true, false},   // a shell
        {"", "", false, false},            // set but empty
        {"7f1c0e", nullptr, false, true},  // any systemd unit
        {"7f1c0e", nullptr, true, false},  // a shell that inherited the variable
        {nullptr, "/run/systemd/notify", false, true},
        {nullptr, "/run/systemd/notify", true, true},
    };
    // The trace prints "-" for a variable that is unset.
    for (const Case& c : cases)
        EXPECT_EQ(startedByServiceManager(c.invocationId, c.notifySocket, c.terminal), c.service)
            << (c.invocationId ? c.invocationId : "-") << " " << (c.notifySocket ? c.notifySocket : "-") << " "
            << c.terminal;
}

TEST(Platform, ConsoleLogWritesOneLinePerEntry) {
    // tmpfile gives a real FILE that the test can rewind and read back.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ConsoleLog log("sorvanta", out);
    // Each call returns an Error that tests false on success. Lines come out as name.level(id):
    // text, with Warning written as "warn" and the braces in the text kept as they are.
    EXPECT_FALSE(log.Info(1, "starting sorvanta service"));
    EXPECT_FALSE(log.Warning(2, "careful"));
    EXPECT_FALSE(log.Error(1, "unexpected control request #{6 {4 7 0 0}}"));
    EXPECT_FALSE(log.Close());
    std::rewind(out);
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, n),
              "sorvanta.info(1): starting sorvanta service\n"
              "sorvanta.warn(2): careful\n"
              "sorvanta.error(1): unexpected control request #{6 {4 7 0 0}}\n");
}

TEST(Platform, RecordsRenderWithAllTheirNumbers) {
    // toString prints every field in braces, zeros included.
    EXPECT_EQ(toString(ChangeRequest{6, {4, 7, 0, 0}}), "{6 {4 7 0 0}}");
    EXPECT_EQ(toString(ServiceStatus{2, 0, 1, 3000}), "{2 0 1 3000}");
}

TEST(Platform, ChannelKeepsOrderAcrossThreadsAndCloseWakesReceivers) {
    // One thread sends 1000 ints and closes. receive must give them in order, then nullopt once
    // the channel is closed and drained.
    Channel<int> ch;
    std::thread sender([&] {
        for (int i = 0; i < 1000; ++i) ch.send(i);
        ch.close();
    });
    int expected = 0;
    while (std::optional<int> v = ch.receive()) EXPECT_EQ(*v, expected++);
    EXPECT_EQ(expected, 1000);
    sender.join();
    // A send after close is dropped, so receive still gives nullopt.
    ch.send(5);
    EXPECT_EQ(ch.receive(), std::nullopt) << "a closed channel takes nothing new";

    Channel<int> empty;
    // receiveFor on an open, empty channel gives nullopt once the wait runs out.
    EXPECT_EQ(empty.receiveFor(10ms), std::nullopt);
}

TEST(Platform, WatcherStopsWithTheLastPostedStatus) {
    Channel<ChangeRequest> requests;
    ConsoleWatcher watcher(requests);
    // An interrupt before any status posts Stop with a Stopped status and zeros.
    watcher.interrupt();
    EXPECT_EQ(requests.receiveFor(1s), (ChangeRequest{svc::Stop, {svc::Stopped, 0, 0, 0}}));
    // After statuses are sent, each interrupt posts Stop carrying the last one, so two interrupts
    // give two identical requests.
    watcher.send({svc::StartPending, 0, 0, 0});
    watcher.send({svc::Running, 7, 0, 0});
    watcher.interrupt();
    watcher.interrupt();
    EXPECT_EQ(requests.receiveFor(1s), (ChangeRequest{svc::Stop, {svc::Running, 7, 0, 0}}));
    EXPECT_EQ(requests.receiveFor(1s), (ChangeRequest{svc::Stop, {svc::Running, 7, 0, 0}}));
}

// A handler that posts a status, signals its own process and reports the request it gets
// (signal 0: only waits for a request).
class SignallingHandler final : public ServiceHandler {
public:
    SignallingHandler(int signal, uint32_t exitCode) : signal_(signal), exitCode_(exitCode) {}

    // Keeps the arguments, sends a Running status, raises the signal against this very process,
    // then blocks until the runner passes a request. With signal 0 it only waits.
    ExecuteResult Execute(const std::vector<std::string>& args, Source<ChangeRequest>& requests,
                          Sink<ServiceStatus>& statuses) override {
        this->args = args;
        if (signal_ == 0) {
            received = requests.receive();
            return {false, exitCode_};
        }
        statuses.send({svc::Running, 7, 0, 0});
        ::kill(::getpid(), signal_);
        received = requests.receive();
        return {false, exitCode_};
    }

    std::vector<std::string> args;
    std::optional<ChangeRequest> received;

private:
    int signal_;
    uint32_t exitCode_;
};

TEST(Platform, ConsoleRunnerTurnsInterruptAndTerminateIntoStop) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        SignallingHandler handler(sig, 0);
        // The runner must turn SIGINT and SIGTERM into a Stop carrying the Running status the
        // handler sent. It passes the name as the only argument and succeeds when the exit code is
        // 0.
        EXPECT_FALSE(runConsole("sorvanta", handler));
        EXPECT_EQ(handler.args, std::vector<std::string>{"sorvanta"});
        EXPECT_EQ(handler.received, (ChangeRequest{svc::Stop, {svc::Running, 7, 0, 0}}));
        // Passing nullptr as the new action only reads the current disposition.
        struct sigaction now{};
        ::sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "the previous disposition is restored";
    }
}

TEST(Platform, InterruptBeforeTheHandlerRunsIsKeptForIt) {
    // The runner is built before SIGINT is raised, and the process survives the signal. run then
    // hands it to the handler as Stop with Stopped and zeros, since no status was sent.
    ConsoleRunner runner;
    ::kill(::getpid(), SIGINT);
    SignallingHandler handler(0, 0);
    EXPECT_FALSE(runner.run("sorvanta", handler));
    EXPECT_EQ(handler.received, (ChangeRequest{svc::Stop, {svc::Stopped, 0, 0, 0}}));
}

TEST(Platform, ConsoleRunnerReportsANonZeroExitCode) {
    // A non-zero exit code comes back as an Error whose message is strerror of that same code.
    SignallingHandler handler(SIGINT, 5);
    Error e = runConsole("sorvanta", handler);
    EXPECT_EQ(e.message(), std::strerror(5));
}

}  // namespace
}  // namespace sv::platform
