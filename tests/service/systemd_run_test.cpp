// The service run under systemd: notify datagrams out, signals in, against a datagram socket the
// test owns, the way systemd would see it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "service/dispatcher_linux.h"
#include "support/temp_dir.h"

namespace sv::service {
namespace {

using platform::ChangeRequest;
using platform::ServiceStatus;
namespace svc = platform::svc;
using sv::testing::TempDir;

// Plays the service's handler: the states and replies the real handler posts, and what it got.
class ScriptedHandler final : public platform::ServiceHandler {
public:
    // Every ChangeRequest the dispatcher delivered, in arrival order. The tests read it only after
    // joining the run thread, so no lock guards it.
    std::vector<ChangeRequest> received;
    // Holds the arguments Execute was called with. It stays empty when the dispatcher refuses
    // before calling the handler, which the bad-address test relies on.
    std::vector<std::string> args;
    // Atomic because RunsWithoutNotifySocket polls it from the test thread while Execute runs on
    // the run thread.
    std::atomic<bool> started{false};

    platform::ExecuteResult Execute(const std::vector<std::string>& a, platform::Source<ChangeRequest>& requests,
                                    platform::Sink<ServiceStatus>& statuses) override {
        args = a;
        started = true;
        // Two statuses are posted before any request is read, so the socket's first two datagrams
        // are always "Start pending" and then "Running".
        statuses.send({svc::StartPending, 0, 0, 0});
        statuses.send({svc::Running, 7, 0, 0});
        // Loops until receive() yields nothing. Each request is recorded before it is acted on, so
        // the Stop that ends the loop still counts among the three received.
        while (auto r = requests.receive()) {
            received.push_back(*r);
            switch (r->Cmd) {
                case svc::Stop:
                // Returning right after StopPending ends Execute, which lets runSystemdService
                // return and the test's join finish.
                case svc::Shutdown: statuses.send({svc::StopPending, 0, 0, 0}); return {};
                case svc::Pause: statuses.send({svc::Paused, 7, 0, 0}); break;
                case svc::Continue: statuses.send({svc::Running, 7, 0, 0}); break;
                // Other commands are recorded but post no status, so nothing extra reaches the
                // notify socket.
                default: break;
            }
        }
        return {};
    }
};

// The receiving end systemd would own.
class NotifySocket {
public:
    // Binds the receiving datagram socket before the service starts, so the first status datagram
    // has somewhere to go.
    explicit NotifySocket(const std::string& address) : address_(address) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, address.data(), address.size());
        // An address starting with '@' becomes a Linux abstract name: the '@' is overwritten with
        // a NUL byte, and the length below counts only the name bytes, with no trailing NUL.
        if (address[0] == '@') addr.sun_path[0] = '\0';
        // For example, "@sv-notify-42" gives offsetof(sun_path) plus 13.
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
        // The 10-second receive timeout makes a missing notification fail one expectation instead
        // of hanging the test.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() { ::close(fd_); }

    // Returns one datagram's bytes. A recv failure, including the timeout, returns a marker text
    // that never equals an expected message, so the EXPECT_EQ fails with a readable value.
    std::string next() {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? "<nothing within 10s>" : std::string(buf, static_cast<size_t>(n));
    }

private:
    std::string address_;
    int fd_ = -1;
};

// Runs the whole sequence twice: once at a file path inside the temp directory, and once at a
// random abstract name.
TEST(SystemdRun, ReportsEveryStateAndTakesSignalsAsControls) {
    TempDir dir;
    // Randomly seeded, so repeated or parallel runs on one machine pick different abstract names.
    std::mt19937_64 rng(std::random_device{}());
    const std::string addresses[] = {dir / "notify", "@sv-notify-" + std::to_string(rng())};
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        NotifySocket systemd(address);
        ScriptedHandler handler;
        // Preset to an error, so EXPECT_FALSE(result) passes only if runSystemdService really
        // returned without error.
        Error result = Error("not returned");
        // The dispatcher blocks until the handler returns, so it runs on its own thread. result is
        // written there and read only after join.
        std::thread run([&] { result = runSystemdService("sorvanta", handler, address); });

        EXPECT_EQ(systemd.next(), "STATUS=Start pending");
        // The Running status arrives together with READY=1, both here and after Continue.
        EXPECT_EQ(systemd.next(), "READY=1\nSTATUS=Running");
        ::kill(::getpid(), SIGUSR1);
        // SIGUSR1 reaches the handler as Pause, and its Paused status is sent as a plain STATUS
        // line.
        EXPECT_EQ(systemd.next(), "STATUS=Paused");
        ::kill(::getpid(), SIGUSR2);
        EXPECT_EQ(systemd.next(), "READY=1\nSTATUS=Running");
        ::kill(::getpid(), SIGTERM);
        // SIGTERM reaches the handler as Stop, and StopPending is sent together with STOPPING=1.
        EXPECT_EQ(systemd.next(), "STOPPING=1\nSTATUS=Stop pending");
        run.join();

        EXPECT_FALSE(result);
        EXPECT_EQ(handler.args, std::vector<std::string>{"sorvanta"});
        // Exactly three requests are expected, one per signal: Pause, Continue and Stop.
        ASSERT_EQ(handler.received.size(), 3u);
        // Each request carries the status posted last.
        EXPECT_EQ(handler.received[0], (ChangeRequest{svc::Pause, {svc::Running, 7, 0, 0}}));
        // Continue carries Paused because Paused was the last status posted before SIGUSR2.
        EXPECT_EQ(handler.received[1], (ChangeRequest{svc::Continue, {svc::Paused, 7, 0, 0}}));
        EXPECT_EQ(handler.received[2], (ChangeRequest{svc::Stop, {svc::Running, 7, 0, 0}}));

        // The signals are the process's own again once the run is over.
        for (int sig : {SIGTERM, SIGUSR1, SIGUSR2}) {
            struct sigaction now{};
            ::sigaction(sig, nullptr, &now);
            // Checked after each pass, so the second address's run also starts from default
            // dispositions.
            EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
        }
    }
}

// Three refused forms: a relative path, a non-Unix address form, and a bare '@' whose abstract
// name would be empty.
TEST(SystemdRun, UnusableNotifyAddressIsAnErrorBeforeTheHandlerRuns) {
    for (const char* address : {"relative/notify", "vsock:2:1234", "@"}) {
        ScriptedHandler handler;
        // Called on the test thread because the error comes before Execute, so nothing blocks.
        Error e = runSystemdService("sorvanta", handler, address);
        EXPECT_EQ(e.message(), std::string("unsupported notify socket address: ") + address);
        // args stays empty only if Execute never ran.
        EXPECT_TRUE(handler.args.empty());
    }
}

TEST(SystemdRun, RunsWithoutNotifySocket) {
    ScriptedHandler handler;
    Error result = Error("not returned");
    std::thread run([&] { result = runSystemdService("sorvanta", handler, ""); });
    // The statuses go nowhere; the signals still arrive once the handler runs.
    for (int i = 0; i < 1000 && !handler.started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(handler.started);
    ::kill(::getpid(), SIGTERM);
    run.join();
    EXPECT_FALSE(result);
    // The run's only request should be the Stop from SIGTERM, so only the last one is checked.
    EXPECT_EQ(handler.received.back().Cmd, svc::Stop);
}

}  // namespace
}  // namespace sv::service
