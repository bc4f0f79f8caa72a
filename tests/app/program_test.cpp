// The real sorvanta program: usage texts and exit statuses, the service commands' failure
// report, and a whole console run stopped by Ctrl+C.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.h"
#include "program.h"

namespace sv {
namespace {

using namespace std::chrono_literals;
using sv::testing::Program;
using sv::testing::readAll;
using sv::testing::TempDir;
using ::testing::HasSubstr;

const std::string kProgram = SV_BIN_DIR "/sorvanta";

std::string usageFor(const std::string& message) {
    return message + "\n\nusage: " + kProgram +
           " <command>\n       where <command> is one of\n       install, remove, debug, start, stop, pause or "
           "continue.\n";
}

TEST(Program, UsageTextAndStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "no command specified"},
        {{"frobnicate"}, "invalid command frobnicate"},
        {{"FrobNicate", "debug"}, "invalid command frobnicate"},
        {{""}, "invalid command "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir drive;
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Program p(argv, drive.path());
        int status = p.wait(60s);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(p.err(), usageFor(c.message));
    }
}

TEST(Program, ServiceCommandsReportTheirFailureAndExitZero) {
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
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Logging is not configured on this path: the console fallback shows the lines.
        EXPECT_TRUE(std::regex_search(p.out(), std::regex("(^|\n)[0-9]+ \\[Debug\\] Flag: " + command + "\n")))
            << p.out();
        EXPECT_TRUE(std::regex_search(p.out(),
                                      std::regex("(^|\n)[0-9]+ \\[Error\\] failed to " + command + " sorvanta: .+\n")))
            << p.out();
        EXPECT_EQ(p.err(), "");
    }
}

TEST(Program, ConsoleRunStartsServesAndStopsOnInterrupt) {
    for (std::vector<std::string> words : {std::vector<std::string>{"debug"}, {"DEBUG", "further", "words"}}) {
        SCOPED_TRACE(words[0]);
        TempDir drive;
        const std::string root = drive / "ProgramData/Kalnor/Sorvanta";
        const int dnsPort = sv::testing::freePort(), blockPort = sv::testing::freePort(),
                  adminPort = sv::testing::freePort(), closedPort = sv::testing::freePort();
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
        ASSERT_TRUE(p.waitForOutput("sorvanta.info(1): starting sorvanta service\n", 120s)) << p.out() << p.err();
        ::kill(p.pid(), SIGINT);
        int status = p.wait(120s);
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << p.out() << p.err();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_THAT(p.out(), HasSubstr("sorvanta.info(1): starting sorvanta service\n"));
        EXPECT_THAT(p.out(), HasSubstr("sorvanta.info(1): sorvanta service stopped\n"));
        EXPECT_LT(p.out().find("starting sorvanta service"), p.out().find("sorvanta service stopped"));

        const std::string log = readAll(root + "/logs/sorvanta.log");
        const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )";
        EXPECT_TRUE(std::regex_search(log, std::regex("^" + stamp + R"(\[INF\] \*{24}
)" + stamp + R"(\[INF\] \*\*\* Service Starting \*\*\*
)" + stamp + R"(\[INF\] \*{24}
)" + stamp + R"(\[INF\] Version: 1\.2\.0
)" + stamp + R"(\[INF\] Configfile:)" + root + "/config.json\n")))
            << log;
        EXPECT_THAT(log, HasSubstr("[INF] [config]dnsport=" + std::to_string(dnsPort) + "\n"));
        EXPECT_THAT(log, HasSubstr("[INF] [config]relaynameserver=127.0.0.1\n"));
        EXPECT_THAT(log, HasSubstr("[INF] Service Stopped\n"));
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

}  // namespace
}  // namespace sv
