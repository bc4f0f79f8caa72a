// The real program started the way systemd starts it: NOTIFY_SOCKET names a datagram socket this
// test owns, the controls arrive as signals, and the states must be reported in order.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_systemctl.h"
#include "support/net.h"
#include "support/temp_dir.h"

// Spawns the built program as a child and checks it from outside. The first test gives it a
// systemd-style environment whose NOTIFY_SOCKET names a datagram socket the test binds, walks a
// table of signals and expected notify messages, then requires a clean exit. The second runs one
// subcommand per process against a scripted systemctl and checks the printed errors, the unit file
// and the recorded systemctl calls. Both use posix_spawn with stdout and stderr going to one file
// in a TempDir, shown when something fails.
extern char** environ;

namespace sv::service {
namespace {

using sv::testing::readAll;
using sv::testing::writeAll;
using sv::testing::freePort;
using sv::testing::TempDir;
using testing::writeFakeSystemctl;

// Binds a Unix datagram socket at the given path for the child to send to; the path is cut to fit
// sun_path, and a failed bind is recorded as a test failure with the errno text.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    }
    ~NotifySocket() { ::close(fd_); }

    // The next datagram, or "" when none came within `limit` or the program ended first (its
    // wait status then lands in `exitStatus`).
    std::string next(std::chrono::seconds limit, pid_t pid, int& exitStatus) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Polls in 100 ms slices so the child can be checked between waits; recv on a datagram
            // socket takes one whole message.
            if (::poll(&p, 1, 100) == 1) {
                char buf[4096];
                ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n >= 0) return std::string(buf, static_cast<size_t>(n));
            }
            // exitStatus of -1 means not yet reaped; once waitpid reaps the child the status is
            // kept, so an early exit ends the wait at once and the caller does not wait on it
            // again.
            if (exitStatus == -1 && ::waitpid(pid, &exitStatus, WNOHANG) == pid) return {};
            if (exitStatus != -1) return {};
        }
        return {};
    }

private:
    int fd_ = -1;
};

// Waits up to `limit` for the child to end; its wait status, or -1 when it is still running.
int waitFor(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Polls every 20 ms with WNOHANG; the call that returns the status also reaps the child.
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

TEST(ServiceBinary, ReportsItsStatesToSystemdAndObeysSignals) {
    TempDir root;
    const std::string dataRoot = root / "ProgramData/Kalnor/Sorvanta";
    std::filesystem::create_directories(dataRoot);
    // Four free ports: three for listeners the config names and one nothing binds, used for the
    // relay and the update URLs so those connections are refused. A zero port means none was
    // found.
    const int dns = freePort(), block = freePort(), admin = freePort(), closed = freePort();
    ASSERT_TRUE(dns && block && admin && closed);
    writeAll(dataRoot + "/config.properties",
         "DnsPort=" + std::to_string(dns) + "\n" +
         "BlockServerListen=127.0.0.1:" + std::to_string(block) + "\n" +
         "HttpListen=127.0.0.1:" + std::to_string(admin) + "\n" +
         "RelayNameServer=127.0.0.1\nRelayNameServerPort=" + std::to_string(closed) + "\n" +
         // Nothing listens there: the first start's blocklist download fails at once.
         "UpdateIndexURL=http://127.0.0.1:" + std::to_string(closed) + "/index\n" +
         "UpdateChunkBaseURL=http://127.0.0.1:" + std::to_string(closed) + "/chunks/\n" +
         "BlocklistSources=\n" +
         "InitialPassword=service-test\nlog-level=debug\n");
    // Bound before the spawn so the first notify message has a socket to reach.
    NotifySocket systemd(root / "notify");

    // The environment systemd gives a Type=notify service, and the arguments of the unit.
    std::vector<std::string> env = {"SystemDrive=" + root.path(), "NOTIFY_SOCKET=" + (root / "notify"),
                                    "PATH=/usr/bin:/bin", "INVOCATION_ID=0123456789abcdef"};
    // envp points into env's strings, so env must outlive the spawn; the array ends with the null
    // execve expects.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = std::string(SV_BIN_DIR) + "/sorvanta";
    std::string a1 = "is", a2 = "auto-started";
    char* argv[] = {program.data(), a1.data(), a2.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (root / "stdout").c_str(), O_WRONLY | O_CREAT, 0644);
    // stderr becomes a copy of stdout, so both streams land in the one file read back on failure.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    struct Step {
        int signal;  // sent before the datagram is awaited; 0 = none
        std::string message;
    };
    // Each signal goes out before its message is awaited: SIGUSR1 must bring the paused status,
    // SIGUSR2 a return to running with READY=1 again, SIGTERM the stopping message.
    const Step steps[] = {
        {0, "STATUS=Start pending"},
        {0, "READY=1\nSTATUS=Running"},
        {SIGUSR1, "STATUS=Paused"},
        {SIGUSR2, "READY=1\nSTATUS=Running"},
        {SIGTERM, "STOPPING=1\nSTATUS=Stop pending"},
    };
    // status stays -1 until some wait reaps the child; if next() reaps it during the steps,
    // waitFor below is skipped.
    int status = -1;
    for (const Step& s : steps) {
        if (s.signal) ::kill(pid, s.signal);
        std::string got = systemd.next(std::chrono::seconds(60), pid, status);
        EXPECT_EQ(got, s.message);
        // After one mismatch the later messages would be out of step, so the loop stops.
        if (got != s.message) break;
    }

    if (status == -1) status = waitFor(pid, std::chrono::seconds(20));
    // A child still running after 20 s is killed and reaped so it does not outlive the test.
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the service did not end after the stop";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
    if (::testing::Test::HasFailure()) std::cerr << readAll(root / "stdout");
}

// Runs the program with `args` and `env` to the end; its exit status and what it printed.
std::pair<int, std::string> runToEnd(const std::vector<std::string>& args, std::vector<std::string> env,
                                     const std::string& outputPath) {
    // argv points into words, a copy of args, because data() on a copy gives non-const chars;
    // argv[0] is spawned as a path, with no PATH search.
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // O_TRUNC because the same output file is reused for every step.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn returns -1 with the strerror text in place of output.
    if (rc != 0) return {-1, std::strerror(rc)};
    int status = waitFor(pid, std::chrono::seconds(60));
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return {status, readAll(outputPath)};
}

// Each command runs as its own process in the same TempDir, so state carries over through the unit
// directory and the scripted systemctl's files: stop before install fails as not installed, a
// second install and a pause before start fail, and the last remove finds nothing. Every run exits
// 0 even on failure, so failures show only in the [Error] line.
TEST(ServiceBinary, CommandsManageTheUnitThroughSystemctl) {
    TempDir root;
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "units");
    writeFakeSystemctl(root / "bin/systemctl");
    const std::string program = std::string(SV_BIN_DIR) + "/sorvanta";
    // The variables after PATH point the unit directory, the working directory and the systemctl
    // path into the TempDir, so no system location is touched.
    const std::vector<std::string> env = {"SystemDrive=" + root.path(), "PATH=/usr/bin:/bin",
                                          "SORVANTA_UNIT_DIR=" + (root / "units"),
                                          "SORVANTA_SERVICE_DIR=" + (root / "var/lib/sorvanta"),
                                          "SORVANTA_SYSTEMCTL=" + (root / "bin/systemctl")};

    struct Step {
        std::string command;
        std::string error;  // the text after "failed to <command> sorvanta: ", or "" for success
    };
    const Step steps[] = {
        {"stop", "could not access service: The specified service does not exist as an installed service."},
        {"install", ""},
        {"install", "service sorvanta already exists"},
        {"pause", "could not send control=2: The service has not been started."},
        {"start", ""},
        {"pause", ""},
        {"continue", ""},
        {"stop", ""},
        {"remove", ""},
        {"remove", "service sorvanta is not installed"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        auto [status, out] = runToEnd({program, s.command}, env, root / "output");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
        const std::string failure = "failed to " + s.command + " sorvanta: ";
        if (s.error.empty()) {
            EXPECT_EQ(out.find(failure), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("[Error] " + failure + s.error + "\n"), std::string::npos) << out;
        }
        // The program path holds no blank, so ExecStart must give it unquoted, followed by the
        // unit's arguments.
        if (s.command == "install" && s.error.empty()) {
            EXPECT_NE(readAll(root / "units/sorvanta.service").find("\nExecStart=" + program + " is auto-started\n"),
                      std::string::npos);
        }
    }
    // After the last remove the unit file must be gone; the calls file, appended to by the
    // scripted systemctl, must contain each command somewhere, with order not checked.
    EXPECT_FALSE(std::filesystem::exists(root / "units/sorvanta.service"));
    const std::string calls = readAll(root / "bin/calls");
    for (const char* call : {"daemon-reload", "start --no-block sorvanta.service",
                             "kill --kill-who=main --signal SIGUSR1 sorvanta.service",
                             "kill --kill-who=main --signal SIGUSR2 sorvanta.service",
                             "stop --no-block sorvanta.service", "disable --quiet sorvanta.service"}) {
        EXPECT_NE(calls.find(std::string(call) + "\n"), std::string::npos) << call;
    }
}

}  // namespace
}  // namespace sv::service
