// The query log through the real program: dig asks, a scripted upstream answers, and the rows
// are read back through the admin's live-tail route; the Block button of a row, the off switch,
// the client privacy modes, and a kill -9 under load followed by a clean start.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_upstream.h"
#include "program.h"
#include "support/temp_dir.h"

namespace sv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sv::testing::Program;
using sv::testing::readAll;
using sv::testing::runCommand;
using sv::testing::TempDir;
using ::testing::HasSubstr;

const std::string kProgram = SV_BIN_DIR "/sorvanta";
const std::string kPassword = "query-log";

// One running server on free loopback ports, relaying to `upstreamPort`.
struct Instance {
    Instance(TempDir& drive, int upstreamPort, const std::string& extra) : drive(drive) {
        dnsPort = sv::testing::freePort();
        adminPort = sv::testing::freePort();
        const std::string closed = "http://127.0.0.1:" + std::to_string(sv::testing::freePort()) + "/";
        drive.write("ProgramData/Kalnor/Sorvanta/config.properties",
                    "DnsPort=" + std::to_string(dnsPort) + "\nBlockServerListen=127.0.0.1:" +
                        std::to_string(sv::testing::freePort()) + "\nHttpListen=127.0.0.1:" +
                        std::to_string(adminPort) + "\nRelayNameServer=127.0.0.1\nRelayNameServerPort=" +
                        std::to_string(upstreamPort) + "\nUpdateIndexURL=" + closed + "index\nUpdateChunkBaseURL=" +
                        closed + "\nBlocklistSources=\nInitialPassword=" + kPassword + "\nlog-level=debug\n" + extra);
        start();
    }
    // Waits for this start's "Service Running" (the log file keeps the earlier starts' lines).
    void start() {
        const size_t earlier = starts();
        server = std::make_unique<Program>(std::vector<std::string>{kProgram, "debug"}, drive.path());
        for (int i = 0; i < 1200 && starts() == earlier; ++i) std::this_thread::sleep_for(100ms);
        ASSERT_GT(starts(), earlier) << readAll(logPath());
    }
    size_t starts() const {
        const std::string log = readAll(logPath());
        size_t n = 0;
        for (size_t at = log.find("Service Running"); at != std::string::npos; at = log.find("Service Running", at + 1))
            ++n;
        return n;
    }
    void stop() {
        ::kill(server->pid(), SIGINT);
        int status = server->wait(60s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string root() const { return drive / "ProgramData/Kalnor/Sorvanta"; }
    std::string logPath() const { return root() + "/logs/sorvanta.log"; }
    std::string database() const { return root() + "/data/querylog.db"; }

    std::string dig(const std::string& args) {
        return runCommand("dig @127.0.0.1 -p " + std::to_string(dnsPort) + " +time=8 +tries=1 " + args);
    }
    std::string admin(const std::string& curlArgs) {
        return runCommand("curl -s -u admin:" + kPassword + " " + curlArgs);
    }
    std::string url(const std::string& path) const {
        return "'http://127.0.0.1:" + std::to_string(adminPort) + path + "'";
    }
    // The rows matching `filter` (a query string), newest first, once at least `atLeast` are
    // there (the writer commits about once a second).
    json rows(const std::string& filter, size_t atLeast) {
        json found = json::array();
        for (int i = 0; i < 100; ++i) {
            std::string body = admin(url("/querylog/tail?after=0&" + filter));
            json parsed = json::parse(body, nullptr, false);
            if (parsed.is_object() && parsed["rows"].size() >= atLeast) return parsed["rows"];
            std::this_thread::sleep_for(100ms);
        }
        return found;
    }

    TempDir& drive;
    int dnsPort = 0, adminPort = 0;
    std::unique_ptr<Program> server;
};

// The fields of a row that tell what happened, in one line for clear failures.
std::string summary(const json& row) {
    return row["name"].get<std::string>() + " " + row["type"].get<std::string>() + " " +
           row["outcome"].get<std::string>() + " | " + row["upstream"].get<std::string>() + " | " +
           row["rcode"].get<std::string>() + " | " + row["answer"].get<std::string>() + " | " +
           row["protocol"].get<std::string>() + " | " + row["client"].get<std::string>();
}

TEST(QueryLogProgram, KeepsARowForEachVerdictAndABlockFromARowTakesEffect) {
    TempDir drive;
    dns::test::FakeUpstream upstream;
    const std::string up = "127.0.0.1:" + std::to_string(upstream.port());
    Instance sv(drive, upstream.port(), "");

    EXPECT_THAT(sv.dig("+notcp www.example.org A"), HasSubstr("status: NOERROR"));
    EXPECT_THAT(sv.dig("+notcp www.example.org A"), HasSubstr("status: NOERROR"));  // from the cache
    EXPECT_THAT(sv.dig("+tcp cname.example.org A"), HasSubstr("status: NOERROR"));
    EXPECT_THAT(sv.dig("+notcp nx.example.org AAAA"), HasSubstr("status: NXDOMAIN"));
    EXPECT_THAT(sv.dig("+notcp silent.example.org A"), HasSubstr("status: SERVFAIL"));

    // A row of the page offers Block for the relayed name; the same-origin POST adds it to the
    // custom blocklist and dig then gets the blocked answer.
    json before = sv.rows("name=www.example", 2);
    ASSERT_EQ(before.size(), 2u) << before.dump();
    std::string page = sv.admin(sv.url("/querylog?name=www.example"));
    EXPECT_THAT(page, HasSubstr("action=\"/querylog/block\""));
    EXPECT_THAT(page, HasSubstr("href=\"/domain/check?d=www.example.org&amp;client=127.0.0.1\""));
    EXPECT_THAT(sv.admin("-o /dev/null -w '%{http_code} %{redirect_url}' -d domain=www.example.org -d back=name%3Dwww "
                         + sv.url("/querylog/block")),
                ::testing::AllOf(::testing::StartsWith("302 http://"), ::testing::EndsWith(":" + std::to_string(sv.adminPort) + "/querylog?name=www")));
    EXPECT_THAT(sv.admin("-o /dev/null -w '%{http_code}' " + sv.url("/querylog/block?domain=other.example.org")),
                "405");
    std::string blocked = sv.dig("+notcp www.example.org A");
    EXPECT_THAT(blocked, HasSubstr("status: NOERROR"));
    EXPECT_THAT(blocked, ::testing::ContainsRegex("www\\.example\\.org\\.\\s+0\\s+IN\\s+A"));

    json rows = sv.rows("", 6);
    ASSERT_EQ(rows.size(), 6u) << rows.dump(1);
    std::vector<std::string> got;
    for (const json& r : rows) got.push_back(summary(r));
    // Newest first.
    EXPECT_THAT(got, ::testing::ElementsAre(
                         ::testing::StartsWith("www.example.org A blocked (list: Custom Blocklist) |  | NOERROR | "),
                         ::testing::StartsWith("silent.example.org A error (timeout: Relay Server Timeout) | " + up +
                                               " (UDP) | SERVFAIL |  | UDP | 127.0.0.1"),
                         "nx.example.org AAAA relayed | " + up + " (UDP) | NXDOMAIN |  | UDP | 127.0.0.1",
                         "cname.example.org A relayed | " + up +
                             " (UDP) | NOERROR | target.cname.example.org 192.0.2.7 | TCP | 127.0.0.1",
                         "www.example.org A cached |  | NOERROR | 192.0.2.1 | UDP | 127.0.0.1",
                         "www.example.org A relayed | " + up + " (UDP) | NOERROR | 192.0.2.1 | UDP | 127.0.0.1"));

    // Filters and paging: a type, a verdict, an upstream; a page of the older rows.
    EXPECT_EQ(sv.rows("type=AAAA", 1).size(), 1u);
    EXPECT_EQ(sv.rows("verdict=relayed", 3).size(), 3u);
    EXPECT_EQ(sv.rows("upstream=" + up, 4).size(), 4u);
    EXPECT_EQ(sv.rows("from=2099-01-01T00%3A00", 0).size(), 0u);  // the page's datetime-local fields
    EXPECT_EQ(sv.rows("from=2000-01-01T00%3A00&to=2099-01-01T00%3A00", 6).size(), 6u);
    EXPECT_EQ(sv.rows("verdict=error&reasonkind=timeout", 1).size(), 1u);
    EXPECT_THAT(sv.admin(sv.url("/querylog?name=%27%25_%22")), HasSubstr("No queries match."));
    std::string older = sv.admin(sv.url("/querylog?before=" + std::to_string(rows[4]["id"].get<int64_t>())));
    EXPECT_THAT(older, ::testing::Not(HasSubstr("cname.example.org")));
    EXPECT_THAT(older, HasSubstr("www.example.org"));

    // The exports of a filter, streamed in chunks: a CSV header line then the rows; JSON lines.
    const std::string csvUrl = sv.url("/querylog/export?format=csv&name=www.example");
    std::string head = sv.admin("-D - -o /dev/null " + csvUrl);
    EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked"));
    EXPECT_THAT(head, HasSubstr("filename=\"querylog.csv\""));
    std::string csv = sv.admin(csvUrl);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 3) << csv;  // the header line, then the rows
    EXPECT_THAT(csv, ::testing::StartsWith("time,"));
    std::string lines = sv.admin(sv.url("/querylog/export?format=jsonl&verdict=blocked"));
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_EQ(json::parse(lines)["name"], "www.example.org") << lines;

    std::string metrics = sv.admin(sv.url("/metrics"));
    EXPECT_THAT(metrics, HasSubstr("sorvanta_querylog_rows_written_total 6\n"));
    EXPECT_THAT(metrics, HasSubstr("sorvanta_querylog_rows_dropped_total 0\n"));
    EXPECT_THAT(metrics, HasSubstr("sorvanta_querylog_paused 0\n"));
    EXPECT_THAT(sv.admin(sv.url("/")), ::testing::Not(HasSubstr("notice\" role=\"alert\"")));
    sv.stop();
}

// What is kept of the client in each privacy mode; with the log off no file is made at all.
TEST(QueryLogProgram, ClientPrivacyModesAndTheOffSwitch) {
    dns::test::FakeUpstream upstream;
    struct Case {
        std::string config;
        std::string client;  // as the row shows it
    };
    for (const Case& c : {Case{"QueryLogClients=anonymised\n", "127.0.0.0"}, Case{"QueryLogClients=none\n", ""},
                          Case{"QueryLog=off\n", "-"}}) {
        SCOPED_TRACE(c.config);
        TempDir drive;
        Instance sv(drive, upstream.port(), c.config);
        EXPECT_THAT(sv.dig("+notcp private.example.org A"), HasSubstr("status: NOERROR"));
        if (c.client == "-") {
            std::this_thread::sleep_for(1500ms);  // longer than a batch interval
            EXPECT_FALSE(std::filesystem::exists(sv.database()));
            EXPECT_THAT(sv.admin(sv.url("/querylog")), HasSubstr("The query log is off"));
            EXPECT_THAT(sv.admin(sv.url("/metrics")), HasSubstr("sorvanta_querylog_rows_written_total 0\n"));
        } else {
            json rows = sv.rows("name=private", 1);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0]["client"], c.client);
        }
        sv.stop();
    }
}

// Sends `count` A queries for `name` over UDP without waiting for the answers.
void flood(int port, const std::string& name, int count) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> q = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t at = 0;
    while (at < name.size()) {
        size_t dot = name.find('.', at);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<uint8_t>(dot - at));
        q.insert(q.end(), name.begin() + at, name.begin() + dot);
        at = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    for (int i = 0; i < count; ++i) {
        q[0] = static_cast<uint8_t>(i >> 8);
        q[1] = static_cast<uint8_t>(i);
        ::sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (i % 200 == 199) std::this_thread::sleep_for(2ms);
    }
    ::close(s);
}

// Killed while rows pour in, the next start finds an intact file (nothing kept aside) with the
// rows of the batches committed before the kill, and goes on logging.
TEST(QueryLogProgram, KillNineDuringLoggingLeavesAnIntactFile) {
    TempDir drive;
    dns::test::FakeUpstream upstream;
    Instance sv(drive, upstream.port(), "");
    ASSERT_THAT(sv.admin("-o /dev/null -w '%{http_code}' -d domain=flood.example.org " + sv.url("/querylog/block")),
                "302");
    flood(sv.dnsPort, "flood.example.org", 20000);
    ASSERT_EQ(sv.rows("name=flood", 100).size(), 100u) << "rows were being written";  // a page holds 100
    flood(sv.dnsPort, "flood.example.org", 20000);
    ::kill(sv.server->pid(), SIGKILL);
    sv.server->wait(30s);

    EXPECT_EQ(runCommand("sqlite3 -readonly " + sv.database() + " 'PRAGMA integrity_check'"), "ok\n");
    sv.start();
    EXPECT_THAT(sv.dig("+notcp after.example.org A"), HasSubstr("status: NOERROR"));
    EXPECT_EQ(sv.rows("name=after.example", 1).size(), 1u);
    EXPECT_GE(sv.rows("name=flood", 100).size(), 100u);
    for (const auto& f : std::filesystem::directory_iterator(sv.root() + "/data"))
        EXPECT_THAT(f.path().filename().string(), ::testing::Not(HasSubstr("damaged"))) << "nothing was kept aside";
    EXPECT_THAT(readAll(sv.logPath()), ::testing::Not(HasSubstr("damaged")));
    sv.stop();
}

}  // namespace
}  // namespace sv
