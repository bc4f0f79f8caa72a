// The whole server from the outside: an update service published with sorvanta-publish and
// served by a plain static web server, the real program building its blocklist from it at the
// first start, and real clients (dig, curl) asking the DNS service, the block server and the
// web admin. Everything stays on loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "support/temp_dir.h"
#include "program.h"

namespace sv {
namespace {

using namespace std::chrono_literals;
using sv::testing::Program;
using sv::testing::runCommand;
using sv::testing::readAll;
using sv::testing::waitForFileText;
using sv::testing::TempDir;
using ::testing::HasSubstr;

const std::string kBin = SV_BIN_DIR;

bool accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

TEST(WholeServer, FirstStartBuildsTheBlocklistFromAPublishedServiceAndAnswersClients) {
    TempDir drive;
    const std::string root = drive / "ProgramData/Kalnor/Sorvanta";

    // The update service: a published list behind python's static web server.
    const std::string list = drive.write("list.txt", "# test list\nads.example.com\n0.0.0.0 tracker.example.net\n");
    ASSERT_EQ(runCommand(kBin + "/sorvanta-publish " + list + " " + (drive / "service") + " >/dev/null 2>&1; echo $?"), "0\n");
    const int webPort = sv::testing::freePort();
    Program web({"/usr/bin/python3", "-m", "http.server", std::to_string(webPort), "--bind", "127.0.0.1",
                 "--directory", drive / "service"},
                drive.path());
    for (int i = 0; i < 200 && !accepts(webPort); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(accepts(webPort)) << "the static web server did not come up";

    const int dnsPort = sv::testing::freePort(), blockPort = sv::testing::freePort(),
              adminPort = sv::testing::freePort(), closedPort = sv::testing::kClosedPort;
    const std::string service = "http://127.0.0.1:" + std::to_string(webPort) + "/";
    drive.write("ProgramData/Kalnor/Sorvanta/config.properties",
                "DnsPort=" + std::to_string(dnsPort) + "\nBlockServerListen=127.0.0.1:" + std::to_string(blockPort) +
                    "\nHttpListen=127.0.0.1:" + std::to_string(adminPort) +
                    "\nRelayNameServer=127.0.0.1\nRelayNameServerPort=" + std::to_string(closedPort) +
                    "\nUpdateIndexURL=" + service + "index\nUpdateChunkBaseURL=" + service + "\nBlocklistSources=" +
                    "\nInitialPassword=whole-server\nlog-level=debug\n");

    Program server({kBin + "/sorvanta", "debug"}, drive.path());
    const std::string logPath = root + "/logs/sorvanta.log";
    ASSERT_TRUE(waitForFileText(logPath, "Service Running", 60s)) << readAll(logPath);

    // The forced update at the first start, in its order.
    const std::string log = readAll(logPath);
    size_t at = 0;
    for (const char* line :
         {"Blocklist does not exist.  Creating new Blocklist from update", "Updating blocklist",
          "Forced Blocklist Update", "Blocklist update is needed", "Check for updates", "retrieving hash:  ",
          "Assembling updated blocklist", "Copying updated blocklist into live blocklist", "Saving blocklist",
          "Setting blocklist status", "Cleaning up invalid blocklist chunks from cache", "Blocklist Update Complete",
          "Service Running"}) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found;
    }
    EXPECT_FALSE(readAll(root + "/data/blocklist.dat").empty());

    // DNS: a downloaded name gets the blocked answer with TTL 0, over UDP and TCP; a name that
    // must be relayed to the (closed) upstream gets SERVFAIL.
    const std::string dig = "dig @127.0.0.1 -p " + std::to_string(dnsPort) + " +time=5 +tries=1 ";
    for (const char* transport : {"+notcp", "+tcp"}) {
        SCOPED_TRACE(transport);
        std::string blocked = runCommand(dig + transport + " tracker.example.net A");
        EXPECT_THAT(blocked, HasSubstr("status: NOERROR"));
        EXPECT_THAT(blocked, HasSubstr("ANSWER: 1,"));
        EXPECT_THAT(blocked, ::testing::ContainsRegex("tracker\\.example\\.net\\.\\s+0\\s+IN\\s+A"));
        EXPECT_THAT(runCommand(dig + transport + " allowed.example.org A"), HasSubstr("status: SERVFAIL"));
    }

    // The block server answers what a blocked page asks for, and the web admin shows the counts.
    EXPECT_EQ(runCommand("curl -s -o /dev/null -w '%{http_code} %{content_type} %{size_download}' http://127.0.0.1:" +
                  std::to_string(blockPort) + "/ads/banner.gif"),
              "200 image/gif 42");
    std::string dashboard =
        runCommand("curl -s -u admin:whole-server http://127.0.0.1:" + std::to_string(adminPort) + "/");
    EXPECT_THAT(dashboard, HasSubstr("Sorvanta Server"));
    EXPECT_THAT(dashboard, HasSubstr("<span class=\"badge\">2</span>Blocklist<"));
    EXPECT_THAT(dashboard, HasSubstr("<span class=\"badge\">2</span>Blocked Queries<"));

    ::kill(server.pid(), SIGINT);
    int status = server.wait(60s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::kill(web.pid(), SIGTERM);
    web.wait(10s);
}

// A new user's first start: no update service, the blocklist comes from the subscribed public
// lists. The default key is pointed at lists on a loopback server; nothing else is configured.
TEST(WholeServer, FirstStartBlocksNamesOfTheSubscribedListsWithoutAnyOtherStep) {
    TempDir drive;
    const std::string root = drive / "ProgramData/Kalnor/Sorvanta";
    drive.write("www/hosts", "127.0.0.1 localhost\n0.0.0.0 ads.example.com\n0.0.0.0 tracker.example.net\n");
    drive.write("www/rules.txt", "! adblock\n||pixel.example.org^\n@@||fine.example.org^\n");
    const int webPort = sv::testing::freePort();
    Program web({"/usr/bin/python3", "-m", "http.server", std::to_string(webPort), "--bind", "127.0.0.1",
                 "--directory", drive / "www"},
                drive.path());
    for (int i = 0; i < 200 && !accepts(webPort); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(accepts(webPort)) << "the static web server did not come up";

    const int dnsPort = sv::testing::freePort(), blockPort = sv::testing::freePort(),
              adminPort = sv::testing::freePort(), closedPort = sv::testing::kClosedPort;
    const std::string lists = "http://127.0.0.1:" + std::to_string(webPort);
    drive.write("ProgramData/Kalnor/Sorvanta/config.properties",
                "DnsPort=" + std::to_string(dnsPort) + "\nBlockServerListen=127.0.0.1:" + std::to_string(blockPort) +
                    "\nHttpListen=127.0.0.1:" + std::to_string(adminPort) +
                    "\nRelayNameServer=127.0.0.1\nRelayNameServerPort=" + std::to_string(closedPort) +
                    "\nBlocklistSources=" + lists + "/hosts, " + lists + "/rules.txt" +
                    "\nInitialPassword=whole-server\nlog-level=debug\n");

    Program server({kBin + "/sorvanta", "debug"}, drive.path());
    const std::string logPath = root + "/logs/sorvanta.log";
    ASSERT_TRUE(waitForFileText(logPath, "Service Running", 60s)) << readAll(logPath);
    const std::string log = readAll(logPath);
    EXPECT_THAT(log, HasSubstr("Blocklist source " + lists + "/hosts: fetched; 2 names kept, 1 skipped"));
    EXPECT_THAT(log, HasSubstr("Blocklist source " + lists + "/rules.txt: fetched; 1 names kept, 1 skipped"));

    const std::string dig = "dig @127.0.0.1 -p " + std::to_string(dnsPort) + " +time=5 +tries=1 +short ";
    std::string address = runCommand(dig + "pixel.example.org A");
    EXPECT_FALSE(address.empty());
    EXPECT_EQ(runCommand(dig + "ads.example.com A"), address);
    EXPECT_THAT(runCommand("dig @127.0.0.1 -p " + std::to_string(dnsPort) + " +time=5 +tries=1 fine.example.org A"),
                HasSubstr("status: SERVFAIL"));  // not blocked: relayed to the closed upstream

    std::string page = runCommand("curl -s -u admin:whole-server http://127.0.0.1:" + std::to_string(adminPort) +
                           "/blocklist/sources");
    EXPECT_THAT(page, HasSubstr(lists + "/rules.txt"));
    EXPECT_THAT(page, HasSubstr("<strong>3</strong> domains"));

    ::kill(server.pid(), SIGINT);
    server.wait(60s);
    ::kill(web.pid(), SIGTERM);
    web.wait(10s);
}

}  // namespace
}  // namespace sv
