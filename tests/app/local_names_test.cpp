// Local names through the real program and real clients: own records of every type, wildcards,
// empty answers and NXDOMAIN in a local zone, CNAME chains (chased upstream, to a blocked name, a
// loop), conditional forwarders, the private reverse switch and a hosts file re-read. The main
// upstream and one forwarder are fake name servers on loopback (they answer every A question
// with 192.0.2.7 and nothing else, without the AA flag).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "program.h"
#include "support/temp_dir.h"

namespace sv {
namespace {

using namespace std::chrono_literals;
using sv::testing::Program;
using sv::testing::readAll;
using sv::testing::runCommand;
using sv::testing::TempDir;
using sv::testing::waitForFileText;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBin = SV_BIN_DIR;
const std::string kFakeUpstream = std::string(SV_SOURCE_DIR) + "/tests/windows/fake_upstream.py";

std::string localNamesFile(int forwarderPort, int closedPort) {
    return R"({
  "format": "sorvanta local names 1",
  "publishPtr": true,
  "answerPrivateReverse": false,
  "zones": ["home.arpa"],
  "forwarders": [
    {"domain": "corp.example", "upstreams": "127.0.0.1:)" +
           std::to_string(forwarderPort) + R"("},
    {"domain": "dead.example", "upstreams": "127.0.0.1:)" +
           std::to_string(closedPort) + R"("}
  ],
  "records": [
    {"name": "nas.home.arpa", "type": "A", "ttl": 300, "data": "192.168.1.10"},
    {"name": "nas.home.arpa", "type": "AAAA", "ttl": 300, "data": "fd00::10"},
    {"name": "www.home.arpa", "type": "CNAME", "ttl": 300, "data": "nas.home.arpa"},
    {"name": "home.arpa", "type": "TXT", "ttl": 300, "data": "\"v=spf1 -all\""},
    {"name": "home.arpa", "type": "MX", "ttl": 300, "data": "10 mail.home.arpa"},
    {"name": "_http._tcp.home.arpa", "type": "SRV", "ttl": 300, "data": "0 5 80 nas.home.arpa"},
    {"name": "192.168.1.20", "type": "PTR", "ttl": 300, "data": "printer.home.arpa"},
    {"name": "a.b.home.arpa", "type": "A", "ttl": 300, "data": "192.168.1.30"},
    {"name": "*.dev.example", "type": "A", "ttl": 60, "data": "10.0.0.5"},
    {"name": "out.home.arpa", "type": "CNAME", "ttl": 300, "data": "outside.example.org"},
    {"name": "ad.home.arpa", "type": "CNAME", "ttl": 300, "data": "blocked.example.net"},
    {"name": "loop1.home.arpa", "type": "CNAME", "ttl": 300, "data": "loop2.home.arpa"},
    {"name": "loop2.home.arpa", "type": "CNAME", "ttl": 300, "data": "loop1.home.arpa"}
  ]
}
)";
}

// True once the name server on `port` answers (the fake upstreams take a moment to start).
bool answers(int port) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (runCommand("dig @127.0.0.1 -p " + std::to_string(port) + " +time=1 +tries=1 probe.example A")
                .find("status: NOERROR") != std::string::npos)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

struct Case {
    const char* query;  // dig's arguments
    const char* status;
    bool authoritative;
    const char* answer;  // a regular expression the output holds, or empty for no answer records
};

class LocalNamesProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string data = root() + "/data";
        drive_.write("ProgramData/Kalnor/Sorvanta/data/localnames.json", localNamesFile(forwarderPort_, closed_));
        drive_.write("ProgramData/Kalnor/Sorvanta/data/external/test.blk", "blocked.example.net\n");
        drive_.write("ProgramData/Kalnor/Sorvanta/config.json",
                     "{\"DnsPort\": " + std::to_string(dns_) + ", \"BlockServerListen\": \"127.0.0.1:" +
                         std::to_string(block_) + "\", \"HttpListen\": \"127.0.0.1:" + std::to_string(admin_) +
                         "\",\n \"RelayNameServer\": \"127.0.0.1\", \"RelayNameServerPort\": " +
                         std::to_string(mainPort_) + ", \"UpdateIndexURL\": \"http://127.0.0.1:" +
                         std::to_string(closed_) + "/index\", \"UpdateChunkBaseURL\": \"http://127.0.0.1:" +
                         std::to_string(closed_) + "/\",\n \"BlocklistSources\": \"\", \"InitialPassword\": \"e2e-local\"}\n");
        mainUpstream_ = std::make_unique<Program>(
            std::vector<std::string>{"/usr/bin/python3", kFakeUpstream, "--udp", std::to_string(mainPort_), "--limit", "240"},
            drive_.path());
        forwarder_ = std::make_unique<Program>(
            std::vector<std::string>{"/usr/bin/python3", kFakeUpstream, "--udp", std::to_string(forwarderPort_), "--limit",
                                     "240"},
            drive_.path());
        for (int port : {mainPort_, forwarderPort_}) ASSERT_TRUE(answers(port)) << "fake upstream on " << port;
        server_ = std::make_unique<Program>(std::vector<std::string>{kBin + "/sorvanta", "debug"}, drive_.path());
        ASSERT_TRUE(waitForFileText(logPath(), "Service Running", 60s)) << readAll(logPath());
    }

    void TearDown() override {
        if (server_) {
            ::kill(server_->pid(), SIGINT);
            int status = server_->wait(60s);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server_->err();
        }
        for (Program* p : {mainUpstream_.get(), forwarder_.get()}) {
            if (!p) continue;
            ::kill(p->pid(), SIGTERM);
            p->wait(10s);
        }
    }

    std::string root() const { return drive_ / "ProgramData/Kalnor/Sorvanta"; }
    std::string logPath() const { return root() + "/logs/sorvanta.log"; }
    std::string dig(const std::string& args) const {
        return runCommand("dig @127.0.0.1 -p " + std::to_string(dns_) + " +time=3 +tries=2 " + args);
    }
    std::string admin(const std::string& pathAndArgs) const {
        return runCommand("curl -s -u admin:e2e-local " + pathAndArgs);
    }
    std::string adminUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(admin_) + path;
    }

    void expectCases(const std::vector<Case>& cases, const char* transport = "+notcp") {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.query) + " " + transport);
            std::string out = dig(std::string(transport) + " " + c.query);
            EXPECT_THAT(out, HasSubstr(std::string("status: ") + c.status)) << out;
            EXPECT_EQ(out.find("flags: qr aa") != std::string::npos, c.authoritative) << out;
            if (*c.answer) EXPECT_THAT(out, ContainsRegex(c.answer)) << out;
            else EXPECT_THAT(out, HasSubstr("ANSWER: 0,")) << out;
        }
    }

    TempDir drive_;
    int dns_ = sv::testing::freePort(), block_ = sv::testing::freePort(), admin_ = sv::testing::freePort(),
        closed_ = sv::testing::kClosedPort, mainPort_ = sv::testing::freePort(),
        forwarderPort_ = sv::testing::freePort();
    std::unique_ptr<Program> mainUpstream_, forwarder_, server_;
};

TEST_F(LocalNamesProgram, AnswersOwnRecordsZonesChainsAndForwarders) {
    const std::vector<Case> cases = {
        // Every record type, with authority.
        {"nas.home.arpa A", "NOERROR", true, R"(nas\.home\.arpa\.\s+300\s+IN\s+A\s+192\.168\.1\.10)"},
        {"NAS.Home.Arpa. AAAA", "NOERROR", true, R"(IN\s+AAAA\s+fd00::10)"},
        {"home.arpa TXT", "NOERROR", true, R"(IN\s+TXT\s+"v=spf1 -all")"},
        {"home.arpa MX", "NOERROR", true, R"(IN\s+MX\s+10 mail\.home\.arpa\.)"},
        {"_http._tcp.home.arpa SRV", "NOERROR", true, R"(IN\s+SRV\s+0 5 80 nas\.home\.arpa\.)"},
        {"-x 192.168.1.20", "NOERROR", true, R"(IN\s+PTR\s+printer\.home\.arpa\.)"},
        {"-x 192.168.1.10", "NOERROR", true, R"(IN\s+PTR\s+nas\.home\.arpa\.)"},  // made from the A record
        // The wildcard: one or more labels below, never the name itself.
        {"web.dev.example A", "NOERROR", true, R"(web\.dev\.example\.\s+60\s+IN\s+A\s+10\.0\.0\.5)"},
        {"a.b.dev.example A", "NOERROR", true, R"(IN\s+A\s+10\.0\.0\.5)"},
        {"dev.example A", "NOERROR", false, R"(IN\s+A\s+192\.0\.2\.7)"},
        // NODATA at a name with records, and between the zone and a record; NXDOMAIN in the zone.
        {"nas.home.arpa MX", "NOERROR", true, ""},
        {"b.home.arpa A", "NOERROR", true, ""},
        {"printer2.home.arpa A", "NXDOMAIN", true, ""},
        // CNAMEs: within local names, chased upstream, to a blocked name, a loop.
        {"www.home.arpa A", "NOERROR", true, R"(CNAME\s+nas\.home\.arpa\..*IN\s+A\s+192\.168\.1\.10)"},
        {"out.home.arpa A", "NOERROR", true,
         R"(out\.home\.arpa\.\s+300\s+IN\s+CNAME\s+outside\.example\.org\.\s+outside\.example\.org\.\s+60\s+IN\s+A\s+192\.0\.2\.7)"},
        {"ad.home.arpa A", "NOERROR", false, R"(ad\.home\.arpa\.\s+0\s+IN\s+A\s)"},
        {"loop1.home.arpa A", "SERVFAIL", false, ""},
        // Conditional forwarders: the live one answers; a dead one fails rather than going to the
        // main upstream, which would have answered.
        {"host.corp.example A", "NOERROR", false, R"(host\.corp\.example\.\s+60\s+IN\s+A\s+192\.0\.2\.7)"},
        {"host.dead.example A", "SERVFAIL", false, ""},
        {"other.example.org A", "NOERROR", false, R"(IN\s+A\s+192\.0\.2\.7)"},
    };
    expectCases(cases);
    expectCases({cases[0], cases[3], cases[14]}, "+tcp");

    // kdig, the other client, sees the same empty answer with authority.
    std::string kdig = runCommand("kdig @127.0.0.1 -p " + std::to_string(dns_) + " +time=3 nas.home.arpa MX");
    EXPECT_THAT(kdig, HasSubstr("status: NOERROR"));
    EXPECT_THAT(kdig, ContainsRegex("Flags: qr aa rd ra; QUERY: 1; ANSWER: 0;")) << kdig;

    // The blocked CNAME is in the blocked history; the dashboard counts the local answers.
    EXPECT_THAT(admin(adminUrl("/history/blocked")), HasSubstr("CNAME blocked.example.net"));
    EXPECT_THAT(admin(adminUrl("/")), ContainsRegex(R"(<span class="badge">[0-9]+</span>Local Queries<)"));
}

TEST_F(LocalNamesProgram, PrivateReverseSwitchAndHostsFolder) {
    // Off (as shipped): a private reverse name that is not local goes to the upstream.
    const Case relayed{"-x 192.168.7.7", "NOERROR", false, ""};
    expectCases({relayed});

    // On: answered here, NXDOMAIN with authority, and local PTRs still answer.
    EXPECT_THAT(admin("-o /dev/null -w '%{http_code}' -d publish_ptr=on -d answer_private_reverse=on " +
                      adminUrl("/localnames/settings")),
                HasSubstr("302"));
    EXPECT_THAT(admin(adminUrl("/settings/edit")), HasSubstr("id=\"answer_private_reverse\" checked"));
    expectCases({{"-x 192.168.7.7", "NXDOMAIN", true, ""},
                 {"-x 10.1.2.3", "NXDOMAIN", true, ""},
                 {"-x 192.168.1.10", "NOERROR", true, R"(PTR\s+nas\.home\.arpa\.)"},
                 {"-x 8.8.8.8", "NOERROR", false, ""}});
    EXPECT_THAT(readAll(root() + "/data/localnames.json"), HasSubstr("\"answerPrivateReverse\": true"));

    // Off again from the settings page.
    EXPECT_THAT(admin("-o /dev/null -w '%{http_code}' -d private_reverse_shown=1 -d filtering_enabled=on "
                      "-d history_limit=1000 " +
                      adminUrl("/settings/update")),
                HasSubstr("302"));
    expectCases({relayed});

    // A file dropped into data/hosts is read within seconds; removing it takes its names away.
    const std::string hosts = root() + "/data/hosts/lan";
    const Case tv{"tv.home.arpa A", "NOERROR", true, R"(IN\s+A\s+192\.168\.1\.50)"};
    drive_.write("ProgramData/Kalnor/Sorvanta/data/hosts/lan", "# the living room\n192.168.1.50 tv.home.arpa\n");
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (dig("tv.home.arpa A").find("192.168.1.50") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(500ms);
    expectCases({tv, {"-x 192.168.1.50", "NOERROR", true, R"(PTR\s+tv\.home\.arpa\.)"}});
    ASSERT_EQ(std::remove(hosts.c_str()), 0);
    deadline = std::chrono::steady_clock::now() + 20s;
    while (dig("tv.home.arpa A").find("NXDOMAIN") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(500ms);
    expectCases({{"tv.home.arpa A", "NXDOMAIN", true, ""}});
}

}  // namespace
}  // namespace sv
