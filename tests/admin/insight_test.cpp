// The dashboard's /api/summary and the /metrics scrape on a real web admin: both behind the
// login, the summary's figures, and the exposition read back by prometheus_client's parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../dns/fake_upstream.h"
#include "admin_fixture.h"

namespace sv {
namespace {

using testing::AdminServer;
using testing::Browser;

// Runs Debian's Python (with python3-prometheus-client) parser over `exposition`; its sample lines, or the parser's complaint.
std::vector<std::string> parsedSamples(const std::string& exposition, const testing::TempDir& dir) {
    // The exposition is written to a file and fed to the script on stdin, and stdout and stderr
    // share one output file, so on failure the lines read back are the parser's complaint rather
    // than samples.
    std::string input = dir / "metrics.txt", output = dir / "parsed.txt";
    std::ofstream(input, std::ios::binary) << exposition;
    // The command uses shell redirection, so std::system runs it through the shell; the script's
    // path is taken from SV_SOURCE_DIR.
    std::string command = std::string("/usr/bin/python3 ") + SV_SOURCE_DIR + "/tests/admin/parse_metrics.py < " + input +
                          " > " + output + " 2>&1";
    // Any nonzero status, from the script or from the shell, counts as a refusal of the
    // exposition.
    int status = std::system(command.c_str());
    std::ifstream in(output);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // ADD_FAILURE records a failure without stopping the test, and the empty list then makes each
    // later lookup of a wanted sample fail with its own message.
    if (status != 0) {
        ADD_FAILURE() << "the parser refused the exposition:\n" << ::testing::PrintToString(lines) << "\n" << exposition;
        return {};
    }
    return lines;
}

// Sets counters straight into stats and then records seven answers through insight: three blocked,
// one cached, one relayed, one error and one timeout. It also records two relay times. The tests
// below derive their expected figures from these calls.
void feed(AdminServer& server) {
    server.status.setTimes(Clock::now(), Clock::now());
    // A failed last run makes the last-run-success gauge 0, while its run timestamp is still set.
    server.status.recordUpdateRun(false);
    // These stat names map onto metric families: "Queries" 7 becomes sorvanta_dns_queries_total 7,
    // "cache.server.hits" becomes sorvanta_cache_hits_total, and "block.server.js" becomes the
    // kind=js responses sample.
    for (auto [name, value] : {std::pair{"Queries", 7}, {"BlockedQueries", 3}, {"RelayedQueries", 2},
                               {"QueryErrors", 1}, {"RelayedQueryTimeouts", 1}, {"cache.server.hits", 1},
                               {"block.server.requests", 2}, {"block.server.js", 2}})
        server.stats.Set(name, value);
    // Three answers for one name from one client make ads.example lead the blocked, queried and
    // client top lists.
    for (int i = 0; i < 3; ++i) server.insight.Answered(QueryOutcome::Blocked, "ads.example", "192.0.2.7:5353");
    server.insight.Answered(QueryOutcome::Cached, "news.example", "192.0.2.8:5353");
    server.insight.Answered(QueryOutcome::Relayed, "news.example", "[2001:db8::1]:5353");
    server.insight.Answered(QueryOutcome::Error, "broken.example", "192.0.2.8:5353");
    server.insight.Answered(QueryOutcome::Timeout, "slow.example", "192.0.2.8:5353");
    // 3 ms falls at or below the 0.005 s bucket. 700 ms is above 0.5 s but not above 1 s, so the
    // cumulative buckets read 1, 1, 2, 2, the count is 2 and the sum is 0.703.
    server.insight.RelayTime(std::chrono::milliseconds(3));
    server.insight.RelayTime(std::chrono::milliseconds(700));
}

TEST(WebAdminInsight, BothEndpointsNeedTheLogin) {
    AdminServer server;
    // A browser made with false sends no credentials, so each request meets the login.
    Browser anonymous(server.port(), false);
    for (const char* path : {"/metrics", "/api/summary"}) {
        auto r = anonymous.get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 401) << path;
        // A refused body must not carry any metric name, so nothing of the figures leaks before
        // login.
        EXPECT_EQ(r->body.find("sorvanta_"), std::string::npos);
    }
}

TEST(WebAdminInsight, MetricsAreReadByPrometheusParser) {
    AdminServer server;
    feed(server);
    Browser browser(server.port());
    auto r = browser.get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // This is the Prometheus text exposition format at version 0.0.4.
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::vector<std::string> samples = parsedSamples(r->body, server.dir);
    // Each entry is one line of the script's output: family name, type, sample name, labels and
    // value. Counter samples carry _total while their family name does not, and label values
    // appear without quotes.
    const std::vector<std::string> wanted = {
        "sorvanta_dns_queries counter sorvanta_dns_queries_total{} 7",
        "sorvanta_dns_blocked_queries counter sorvanta_dns_blocked_queries_total{} 3",
        "sorvanta_dns_relayed_queries counter sorvanta_dns_relayed_queries_total{} 2",
        "sorvanta_dns_query_errors counter sorvanta_dns_query_errors_total{} 1",
        "sorvanta_dns_relayed_query_timeouts counter sorvanta_dns_relayed_query_timeouts_total{} 1",
        "sorvanta_cache_hits counter sorvanta_cache_hits_total{} 1",
        "sorvanta_cache_misses counter sorvanta_cache_misses_total{} 0",
        "sorvanta_cache_entries gauge sorvanta_cache_entries{state=active} 0",
        "sorvanta_block_server_responses counter sorvanta_block_server_responses_total{kind=js} 2",
        "sorvanta_block_server_responses counter sorvanta_block_server_responses_total{kind=swf} 0",
        "sorvanta_list_domains gauge sorvanta_list_domains{list=blocklist} 0",
        "sorvanta_relay_duration_seconds histogram sorvanta_relay_duration_seconds_bucket{le=0.005} 1",
        "sorvanta_relay_duration_seconds histogram sorvanta_relay_duration_seconds_bucket{le=0.5} 1",
        "sorvanta_relay_duration_seconds histogram sorvanta_relay_duration_seconds_bucket{le=1} 2",
        "sorvanta_relay_duration_seconds histogram sorvanta_relay_duration_seconds_bucket{le=+Inf} 2",
        "sorvanta_relay_duration_seconds histogram sorvanta_relay_duration_seconds_count{} 2",
        "sorvanta_build_info gauge sorvanta_build_info{version=1.2.0} 1",
        "sorvanta_blocklist_update_last_run_success gauge sorvanta_blocklist_update_last_run_success{} 0",
    };
    // Each wanted line is looked up on its own, so the order of the output does not matter.
    for (const std::string& want : wanted)
        EXPECT_NE(std::find(samples.begin(), samples.end(), want), samples.end()) << want;
    // Figures whose values depend on the moment: present, with a plausible value.
    for (const char* name : {"sorvanta_blocklist_updated_timestamp_seconds",
                             "sorvanta_blocklist_update_last_run_timestamp_seconds", "process_cpu_seconds_total",
                             "process_resident_memory_bytes", "process_start_time_seconds", "process_open_fds",
                             "process_threads", "sorvanta_relay_duration_seconds_sum"}) {
        // The leading space and the trailing "{" match the sample-name column exactly, so a name
        // cannot match as the tail or head of a longer name.
        auto it = std::find_if(samples.begin(), samples.end(), [&](const std::string& s) {
            return s.find(std::string(" ") + name + "{") != std::string::npos;
        });
        ASSERT_NE(it, samples.end()) << name;
        // The value is the text after the last space, e.g. 0.703 for the relay sum; only
        // positivity is checked because these values depend on the moment.
        EXPECT_GT(std::stod(it->substr(it->rfind(' ') + 1)), 0) << *it;
    }
}

TEST(WebAdminInsight, SummaryCarriesCountersSeriesAndTopLists) {
    AdminServer server;
    feed(server);
    Browser browser(server.port());
    auto r = browser.get("/api/summary");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // no-store keeps a browser from serving stale figures from its cache.
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["counters"]["Queries"], 7);
    EXPECT_EQ(j["counters"]["RelayedQueryTimeouts"], 1);

    const auto& series = j["series"];
    // There are 1440 per-minute slots, and a step of 60 seconds makes them span 24 hours.
    ASSERT_EQ(series["blocked"].size(), 1440u);
    EXPECT_EQ(series["step"], 60);
    // The counting and the reading may straddle a minute: sum the window.
    auto sum = [&](const char* name) {
        int64_t total = 0;
        // Each slot is read as a 64-bit integer so that the counts add up exactly.
        for (const auto& v : series[name]) total += v.get<int64_t>();
        return total;
    };
    // 7 is the number of Answered calls in feed (3 blocked + cached + relayed + error + timeout),
    // not the stats counter, though the two agree here.
    EXPECT_EQ(sum("queries"), 7);
    EXPECT_EQ(sum("blocked"), 3);
    EXPECT_EQ(sum("cached"), 1);
    EXPECT_EQ(sum("relayed"), 1);
    EXPECT_EQ(sum("errors"), 1);
    EXPECT_EQ(sum("timeouts"), 1);
    // Everything happened today (unless this test straddles local midnight).
    EXPECT_EQ(j["today"]["queries"], 7);
    // blockedShare is a percentage: 3 blocked of 7 queries gives 300 / 7, about 42.857.
    EXPECT_NEAR(j["today"]["blockedShare"].get<double>(), 300.0 / 7, 0.001);

    // Only ads.example was answered as blocked, so the blocked top list holds a single entry.
    EXPECT_EQ(j["top"]["blocked"], nlohmann::json::parse(R"([{"name":"ads.example","count":3}])"));
    // ads.example with 3 answers ranks ahead of news.example with 2.
    EXPECT_EQ(j["top"]["queried"][0], nlohmann::json::parse(R"({"name":"ads.example","count":3})"));
    EXPECT_EQ(j["top"]["clients"][0], nlohmann::json::parse(R"({"name":"192.0.2.7","count":3})"));
    EXPECT_EQ(j["top"]["clients"].size(), 3u);
}

TEST(WebAdminInsight, TopClientsGetTheirHostNamesOnceKnown) {
    dns::test::FakeUpstream upstream;
    AdminServer server;
    // Pointing the relay name-server port at the fake upstream sends the reverse look-ups for
    // client addresses there.
    server.config.set("RelayNameServerPort", std::to_string(upstream.port()));
    for (int i = 0; i < 2; ++i) server.insight.Answered(QueryOutcome::Relayed, "a.example", "127.0.0.1:5353");
    server.insight.Answered(QueryOutcome::Relayed, "a.example", "127.0.0.2:5353");  // NXDOMAIN
    Browser browser(server.port());

    // The first pages show addresses alone; a later one the name found.
    nlohmann::json clients;
    // The host name arrives after the first pages, so the page is polled up to 200 times at 50 ms
    // intervals, about ten seconds, and polling stops once the top client has a "host".
    for (int i = 0; i < 200; ++i) {
        auto r = browser.get("/api/summary");
        ASSERT_TRUE(r);
        clients = nlohmann::json::parse(r->body)["top"]["clients"];
        if (clients[0].contains("host")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The NXDOMAIN client keeps its address with no "host" key at all, rather than an empty one.
    EXPECT_EQ(clients, nlohmann::json::parse(R"([{"name":"127.0.0.1","host":"host-1.lan","count":2},
                                                 {"name":"127.0.0.2","count":1}])"));
    // Repeated pages reuse the first result per address instead of asking again.
    EXPECT_EQ(upstream.count(), 2u);  // one look-up each, whatever the number of pages
}

// Several upstreams: a table on the dashboard, a list in the summary, families in the scrape.
// One plain upstream (no figures) leaves all three as they were.
TEST(WebAdminInsight, UpstreamFigures) {
    AdminServer server;
    Browser browser(server.port());
    auto page = browser.get("/");
    ASSERT_TRUE(page);
    // With no upstream figures set, the dashboard, the summary and the scrape each leave out their
    // upstream parts.
    EXPECT_EQ(page->body.find("Upstream Servers"), std::string::npos);
    EXPECT_EQ(browser.get("/api/summary")->body.find("upstreams"), std::string::npos);
    EXPECT_EQ(browser.get("/metrics")->body.find("sorvanta_upstream"), std::string::npos);

    {
        // The upstream list is replaced under upstreamsMu, since the server's request threads read
        // it.
        std::lock_guard lock(server.upstreamsMu);
        // The fields run name, up, latency in milliseconds (-1 when none), a query count, a table
        // count and connections; the checks below show how each one is rendered.
        server.upstreams = {{"tls://192.0.2.1#dns.example", true, 12.345, 1234, 2, 1},
                            {"192.0.2.2:53", false, -1, 3, 3, 0}};
    }
    page = browser.get("/");
    ASSERT_TRUE(page);
    // Latency is rounded to one decimal (12.345 becomes "12.3 ms") and counts get thousands
    // separators (1234 becomes "1,234").
    EXPECT_NE(page->body.find("<tr><td>tls://192.0.2.1#dns.example</td><td><span class=\"label label-success\">up</span>"
                              "</td><td>12.3 ms</td><td>1,234</td><td>2</td></tr>"),
              std::string::npos)
        << page->body;
    // A latency of -1 is shown as "-" in the table, and the upstream's state as a red "down"
    // label.
    EXPECT_NE(page->body.find("<tr><td>192.0.2.2:53</td><td><span class=\"label label-danger\">down</span></td>"
                              "<td>-</td><td>3</td><td>3</td></tr>"),
              std::string::npos);

    auto summary = nlohmann::json::parse(browser.get("/api/summary")->body);
    ASSERT_EQ(summary["upstreams"].size(), 2u);
    EXPECT_EQ(summary["upstreams"][0]["name"], "tls://192.0.2.1#dns.example");
    EXPECT_EQ(summary["upstreams"][0]["connections"], 1);
    // The same -1 latency becomes JSON null in the summary.
    EXPECT_TRUE(summary["upstreams"][1]["latencyMs"].is_null());
    EXPECT_FALSE(summary["upstreams"][1]["up"]);

    auto metrics = browser.get("/metrics");
    std::vector<std::string> samples = parsedSamples(metrics->body, server.dir);
    auto has = [&](const std::string& line) { return std::find(samples.begin(), samples.end(), line) != samples.end(); };
    // The label value is printed unquoted because this is the script's output, not the raw
    // exposition.
    EXPECT_TRUE(has("sorvanta_upstream_up gauge sorvanta_upstream_up{upstream=192.0.2.2:53} 0")) << ::testing::PrintToString(samples);
    EXPECT_TRUE(has("sorvanta_upstream_queries counter sorvanta_upstream_queries_total{upstream=tls://192.0.2.1#dns.example} 1234"))
        << ::testing::PrintToString(samples);
}

}  // namespace
}  // namespace sv
