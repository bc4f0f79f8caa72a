// The real sorvanta program: usage texts and exit statuses, the service commands' failure
// report, whole console runs stopped by Ctrl+C and SIGTERM, and a run whose DNS port is taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/net.h"
#include "support/temp_dir.h"
#include "program.h"

namespace sv {
namespace {

using namespace std::chrono_literals;
using sv::testing::Program;
using sv::testing::readAll;
using sv::testing::TempDir;
using ::testing::HasSubstr;

// The same path is passed as argv[0] and the usage text echoes it back, so expected messages embed
// this exact string.
const std::string kProgram = SV_BIN_DIR "/sorvanta";

// Builds the exact expected standard error: the message, a blank line, then the usage block naming
// the program path. For example, usageFor("no command specified") starts with "no command
// specified\n\nusage: " followed by kProgram.
std::string usageFor(const std::string& message) {
    return message + "\n\nusage: " + kProgram +
           " <command>\n       where <command> is one of\n       install, remove, debug, start, stop, pause or "
           "continue.\n";
}

// Each bad invocation must end by exiting with status 2 and print only the usage text on standard
// error.
TEST(Program, UsageTextAndStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The cases show how the command word is judged. It is lowercased in the message ("FrobNicate"
    // is reported as "frobnicate"). Only the first word counts, so a valid "debug" after it does
    // not help. An empty argument still gives the message, with a trailing space.
    const Case cases[] = {
        {{}, "no command specified"},
        {{"frobnicate"}, "invalid command frobnicate"},
        {{"FrobNicate", "debug"}, "invalid command frobnicate"},
        {{""}, "invalid command "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh data drive per case keeps one run's files from affecting the next.
        TempDir drive;
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Program p(argv, drive.path());
        // wait drains both pipes before reaping, so err() holds the whole output. A timeout
        // returns -1, which is not an exited status, so the assert below catches a hang.
        int status = p.wait(60s);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(p.err(), usageFor(c.message));
    }
}

TEST(Program, ServiceCommandsReportTheirFailureAndExitZero) {
    // Each pair is the word as typed and the lowercase form the log lines must show; "REMOVE" and
    // "Stop" check the case folding.
    const std::pair<std::string, std::string> cases[] = {
        {"install", "install"}, {"REMOVE", "remove"}, {"start", "start"},
        {"Stop", "stop"},       {"pause", "pause"},   {"continue", "continue"},
    };
    for (const auto& [word, command] : cases) {
        SCOPED_TRACE(word);
        TempDir drive;
        // Whatever the machine's service manager, these runs must not touch it.
        Program p({kProgram, word, "ignored"}, drive.path(),
                  {"SORVANTA_UNIT_DIR=" + (drive / "units"), "SORVANTA_SERVICE_DIR=" + (drive / "service"),
                   "SORVANTA_SYSTEMCTL=/bin/false"});
        int status = p.wait(60s);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // The command failed, yet the status is still 0; the failure shows only as a log line.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Logging is not configured on this path: the console fallback shows the lines.
        EXPECT_TRUE(std::regex_search(p.out(), std::regex("(^|\n)[0-9]+ \\[Debug\\] Flag: " + command + "\n")))
            << p.out();
        // .+ requires a non-empty reason after the colon.
        EXPECT_TRUE(std::regex_search(p.out(),
                                      std::regex("(^|\n)[0-9]+ \\[Error\\] failed to " + command + " sorvanta: .+\n")))
            << p.out();
        // Standard error stays empty: on this path every line goes to standard output.
        EXPECT_EQ(p.err(), "");
    }
}

TEST(Program, ConsoleRunStartsServesAndStopsOnInterrupt) {
    // The second run checks that the command is case-insensitive and that words after it are
    // ignored.
    for (std::vector<std::string> words : {std::vector<std::string>{"debug"}, {"DEBUG", "further", "words"}}) {
        SCOPED_TRACE(words[0]);
        TempDir drive;
        // The program finds its data root under SystemDrive, which Program sets to the temp drive;
        // the config and log live there.
        const std::string root = drive / "ProgramData/Kalnor/Sorvanta";
        // closedPort is used for the upstream and update URLs, so those connections fail.
        const int dnsPort = sv::testing::freePort(), blockPort = sv::testing::freePort(),
                  adminPort = sv::testing::freePort(), closedPort = sv::testing::kClosedPort;
        ASSERT_GT(dnsPort, 0);
        // Every address the server may reach or serve stays on loopback.
        drive.write("ProgramData/Kalnor/Sorvanta/config.json",
                    "{\"DnsPort\": " + std::to_string(dnsPort) +
                        ",\n \"BlockServerListen\": \"127.0.0.1:" + std::to_string(blockPort) +
                        "\",\n \"HttpListen\": \"127.0.0.1:" + std::to_string(adminPort) +
                        "\",\n \"RelayNameServer\": \"127.0.0.1\", \"RelayNameServerPort\": " +
                        std::to_string(closedPort) + ",\n \"UpdateIndexURL\": \"http://127.0.0.1:" +
                        std::to_string(closedPort) + "/index\", \"UpdateChunkBaseURL\": \"http://127.0.0.1:" +
                        std::to_string(closedPort) + "/\",\n \"BlocklistSources\": \"\",\n \"InitialPassword\": \"e2e-secret-password\"}\n");

        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), words.begin(), words.end());
        Program p(argv, drive.path());
        // Signalling only after the startup line is printed means the interrupt reaches a running
        // service rather than a half-started process.
        ASSERT_TRUE(p.waitForOutput("sorvanta.info(1): starting sorvanta service\n", 120s)) << p.out() << p.err();
        ::kill(p.pid(), SIGINT);
        int status = p.wait(120s);
        // WIFEXITED proves the program returned normally instead of being ended by SIGINT's
        // default action.
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << p.out() << p.err();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_THAT(p.out(), HasSubstr("sorvanta.info(1): starting sorvanta service\n"));
        EXPECT_THAT(p.out(), HasSubstr("sorvanta.info(1): sorvanta service stopped\n"));
        EXPECT_LT(p.out().find("starting sorvanta service"), p.out().find("sorvanta service stopped"));

        const std::string log = readAll(root + "/logs/sorvanta.log");
        const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )";
        // Anchored at ^, so the log must begin with this banner: a line of 24 asterisks, Service
        // Starting, asterisks again, the version, then the config path.
        EXPECT_TRUE(std::regex_search(log, std::regex("^" + stamp + R"(\[INF\] \*{24}
)" + stamp + R"(\[INF\] \*\*\* Service Starting \*\*\*
)" + stamp + R"(\[INF\] \*{24}
)" + stamp + R"(\[INF\] Version: 1\.2\.0
)" + stamp + R"(\[INF\] Configfile:)" + root + "/config.json\n")))
            << log;
        EXPECT_THAT(log, HasSubstr("[INF] [config]dnsport=" + std::to_string(dnsPort) + "\n"));
        EXPECT_THAT(log, HasSubstr("[INF] [config]relaynameserver=127.0.0.1\n"));
        EXPECT_THAT(log, HasSubstr("[INF] Service Stopped\n"));
        // The initial password from the config must never be written to the log.
        EXPECT_THAT(log, ::testing::Not(HasSubstr("e2e-secret-password")));
        for (const char* line : {"Local UDP4 Name Server Started", "Local UDP6 Name Server Started",
                                 "Local TCP4 Name Server Started", "Local TCP6 Name Server Started", "Service Running"})
            EXPECT_THAT(log, HasSubstr(line));
        EXPECT_LT(log.find("Local TCP6 Name Server Started"), log.find("Service Running"));
        // No blocklist yet and the update service unreachable: one error line, and serving goes on.
        EXPECT_LT(log.find("Updating blocklist"), log.find("[ERR] "));
        EXPECT_LT(log.find("[ERR] "), log.find("Service Running"));
        EXPECT_LT(log.find("Service Running"), log.find("Service Stopped"));
    }
}

// A console run's configuration: everything on loopback, the upstream on `relayPort`, the update
// service on a closed port, no blocklist sources.
struct ConsoleRunPorts {
    // Each instance gets its own set of ports, probed free when the struct is built; closed is
    // never listened on by anything in these tests.
    int dns = sv::testing::freePort(), block = sv::testing::freePort(), admin = sv::testing::freePort(),
        closed = sv::testing::freePort();
};
// relayPort lets the caller point the upstream either at the closed port (instant SERVFAIL) or at
// a SlowUpstream.
void writeConsoleRunConfig(TempDir& drive, const ConsoleRunPorts& ports, int relayPort) {
    const std::string closed = std::to_string(ports.closed);
    drive.write("ProgramData/Kalnor/Sorvanta/config.json",
                "{\"DnsPort\": " + std::to_string(ports.dns) + ", \"BlockServerListen\": \"127.0.0.1:" +
                    std::to_string(ports.block) + "\", \"HttpListen\": \"127.0.0.1:" + std::to_string(ports.admin) +
                    "\",\n \"RelayNameServer\": \"127.0.0.1\", \"RelayNameServerPort\": " +
                    std::to_string(relayPort) + ", \"UpdateIndexURL\": \"http://127.0.0.1:" + closed +
                    "/index\", \"UpdateChunkBaseURL\": \"http://127.0.0.1:" + closed +
                    "/\",\n \"BlocklistSources\": \"\", \"InitialPassword\": \"e2e-secret-password\"}\n");
}

// Checks the end of a run that was sent `signal` at `signalled`: status 0 within the stop's
// bound (answers in flight get 2 s; the rest is joining idle threads), the stop lines, no
// sanitizer report.
void expectCleanEnd(Program& p, const std::string& root, std::chrono::steady_clock::time_point signalled) {
    // The 60 s bound is only a backstop; the real limit is the 10 s check on took.
    int status = p.wait(60s);
    // took is measured after wait returns, so it covers draining output as well as the exit.
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << p.out() << p.err();
    EXPECT_EQ(WEXITSTATUS(status), 0) << p.err();
    EXPECT_LT(took, 10s);
    EXPECT_THAT(p.out(), HasSubstr("sorvanta.info(1): sorvanta service stopped\n"));
    // A sanitizer build reports leaks and races on standard error; none may appear.
    EXPECT_THAT(p.err(), ::testing::Not(HasSubstr("Sanitizer"))) << p.err();
    const std::string log = readAll(root + "/logs/sorvanta.log");
    EXPECT_THAT(log, HasSubstr("[INF] Service Stopped\n"));
    // No critical line is allowed, which is why the taken-port test does not use this helper.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("[CRT]"))) << log;
}

// The whole life of a console run: it answers over UDP and TCP and on the block server, then
// Ctrl+C or SIGTERM stops it in order and the program ends by returning from main.
TEST(Program, ConsoleRunServesQueriesThenStopsCleanlyOnSigintAndSigterm) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        TempDir drive;
        const std::string root = drive / "ProgramData/Kalnor/Sorvanta";
        ConsoleRunPorts ports;
        ASSERT_GT(ports.dns, 0);
        // The upstream is a closed port: every relayed query fails at once with SERVFAIL.
        writeConsoleRunConfig(drive, ports, ports.closed);

        Program p({kProgram, "debug"}, drive.path());
        ASSERT_TRUE(p.waitForOutput("sorvanta.info(1): starting sorvanta service\n", 120s)) << p.out() << p.err();
        // The stdout line comes early; queries are sent only once the log says Service Running,
        // after the listeners are up.
        ASSERT_TRUE(sv::testing::waitForFileText(root + "/logs/sorvanta.log", "Service Running", 120s));
        // One try with a 5 s timeout makes a missing answer fail quickly instead of retrying.
        const std::string dig = "dig @127.0.0.1 -p " + std::to_string(ports.dns) + " +time=5 +tries=1 ";
        for (const char* transport : {"+notcp", "+tcp"}) {
            SCOPED_TRACE(transport);
            EXPECT_THAT(sv::testing::runCommand(dig + transport + " relayed.example.org A"),
                        HasSubstr("status: SERVFAIL"));
        }
        // curl prints only the HTTP status; the block server must answer 200 for an arbitrary ad
        // path.
        EXPECT_THAT(sv::testing::runCommand("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                            std::to_string(ports.block) + "/ads/banner.gif"),
                    HasSubstr("200"));

        // The time is taken before the signal, so took covers the whole stop.
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(p.pid(), signal);
        expectCleanEnd(p, root, signalled);
    }
}

// An upstream on loopback that answers each query (its own question, no records) after `delay`.
class SlowUpstream {
public:
    // Binding port 0 lets the kernel pick a free port, which getsockname reads back. The thread
    // starts last, after port_ is set.
    explicit SlowUpstream(std::chrono::milliseconds delay) : delay_(delay) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve also ends on its own after 20 queries or 60 s without one.
    ~SlowUpstream() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Read by the test thread while serve writes it, hence the atomic field.
    bool received() const { return received_; }

private:
    void serve() {
        // At most 20 queries are answered, which bounds the thread's life.
        for (int n = 0; n < 20; ++n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return;
            uint8_t buf[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t got = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Anything shorter than a 12-byte DNS header, including a recvfrom error of -1, ends
            // serving.
            if (got < 12) return;
            received_ = true;
            // The reply echoes the query bytes, so its answer count stays 0. The delay keeps the
            // query in flight long enough for the stop to arrive.
            std::this_thread::sleep_for(delay_);
            buf[2] |= 0x80;  // a response
            buf[3] = 0x80;   // recursion available, NOERROR
            ::sendto(fd_, buf, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    std::chrono::milliseconds delay_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> received_{false};
    std::thread thread_;
};

// A stop that comes while a query waits for its upstream lets that answer out before the end.
TEST(Program, AStopLetsAnAnswerInFlightGoOut) {
    TempDir drive;
    const std::string root = drive / "ProgramData/Kalnor/Sorvanta";
    ConsoleRunPorts ports;
    ASSERT_GT(ports.dns, 0);
    // 700 ms is long enough for SIGTERM to land mid-query and within the 2 s that answers in
    // flight are given.
    SlowUpstream upstream(700ms);
    writeConsoleRunConfig(drive, ports, upstream.port());

    Program p({kProgram, "debug"}, drive.path());
    ASSERT_TRUE(p.waitForOutput("sorvanta.info(1): starting sorvanta service\n", 120s)) << p.out() << p.err();
    ASSERT_TRUE(sv::testing::waitForFileText(root + "/logs/sorvanta.log", "Service Running", 120s));
    std::string answer;
    // dig blocks until it gets an answer, so it runs on its own thread while this thread sends the
    // signal.
    std::thread client([&] {
        answer = sv::testing::runCommand("dig @127.0.0.1 -p " + std::to_string(ports.dns) +
                                         " +time=10 +tries=1 +notcp slow.example.org A");
    });
    // Polls for up to 1000 × 10 ms = 10 s until the upstream has the query, so the signal is known
    // to come while it is pending.
    for (int i = 0; i < 1000 && !upstream.received(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(upstream.received());
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(p.pid(), SIGTERM);
    // The join waits for dig (timeout 10 s) before the exit is checked.
    client.join();
    // NOERROR plus the echoed name show that the slow upstream's answer was relayed despite the
    // stop.
    EXPECT_THAT(answer, HasSubstr("status: NOERROR")) << answer;
    EXPECT_THAT(answer, HasSubstr("slow.example.org."));
    expectCleanEnd(p, root, signalled);
}

// Another program holds the DNS port over UDP and TCP on IPv4: those two listeners say why on the
// console and in the log, the gauge reads 0 for them, the dashboard shows a red notice for each,
// and the rest of the server serves.
TEST(Program, ATakenDnsPortIsNamedOnTheConsoleInTheLogTheMetricsAndTheDashboard) {
    TempDir drive;
    const std::string root = drive / "ProgramData/Kalnor/Sorvanta";
    // The holder keeps the port bound over UDP and TCP on IPv4, so the server's IPv4 DNS listeners
    // cannot bind it.
    sv::testing::PortHolder holder;
    ASSERT_GT(holder.port(), 0);
    ConsoleRunPorts ports;
    // Only the DNS port is taken; the block and admin ports stay free and must still serve.
    ports.dns = holder.port();
    writeConsoleRunConfig(drive, ports, ports.closed);

    Program p({kProgram, "debug"}, drive.path());
    // The server still reaches Service Running with both IPv4 DNS listeners down.
    ASSERT_TRUE(sv::testing::waitForFileText(root + "/logs/sorvanta.log", "Service Running", 120s)) << p.out();
    // The holder is a fork of this test program.
    const std::string cause = "port " + std::to_string(holder.port()) +
                              " is in use by another program (test_app_program, pid " + std::to_string(holder.pid()) + ")";
    // Output is read until the TCP line appears; the UDP line is then checked without further
    // reading, so it must come no later than the TCP line.
    ASSERT_TRUE(p.waitForOutput("sorvanta.error(1): DNS server (TCP, IPv4) is not listening: " + cause + "\n", 30s))
        << p.out();
    EXPECT_THAT(p.out(), HasSubstr("sorvanta.error(1): DNS server (UDP, IPv4) is not listening: " + cause + "\n"));
    const std::string log = readAll(root + "/logs/sorvanta.log");
    // The same cause appears in the log at critical level, once per failed listener.
    EXPECT_THAT(log, HasSubstr("[CRT] Failed to setup the local UDP4 name server: " + cause + "\n"));
    EXPECT_THAT(log, HasSubstr("[CRT] Failed to setup the local TCP4 name server: " + cause + "\n"));

    // Basic auth uses the InitialPassword written in the config.
    const std::string admin = "curl -s -u admin:e2e-secret-password http://127.0.0.1:" + std::to_string(ports.admin);
    const std::string metrics = sv::testing::runCommand(admin + "/metrics");
    // The gauge reads 0 for the two failed listeners and 1 for those that bound.
    for (const char* line :
         {"sorvanta_listener_up{listener=\"dns_udp4\"} 0\n", "sorvanta_listener_up{listener=\"dns_tcp4\"} 0\n",
          "sorvanta_listener_up{listener=\"block_server\"} 1\n", "sorvanta_listener_up{listener=\"web_admin\"} 1\n"})
        EXPECT_THAT(metrics, HasSubstr(line));
    const std::string dashboard = sv::testing::runCommand(admin + "/");
    for (const char* listener : {"UDP", "TCP"})
        EXPECT_THAT(dashboard, HasSubstr(std::string("<div class=\"alert alert-danger notice\" role=\"alert\"><strong>DNS "
                                                     "server (") +
                                         listener + ", IPv4)</strong> is not listening: " + cause + "</div>"));
    // The block server keeps serving although DNS over IPv4 does not.
    EXPECT_THAT(sv::testing::runCommand("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                        std::to_string(ports.block) + "/ads/banner.gif"),
                HasSubstr("200"));

    ::kill(p.pid(), SIGINT);
    // Even with failed listeners, an interrupt ends the run with status 0.
    int status = p.wait(60s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace sv
