// The DNS service end to end: the real listeners on free loopback ports, a scripted upstream,
// and plain clients (plus dig and kdig where a real client shows more).
#include "dns/name_server.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/history.h"
#include "activity/stats.h"
#include "config/config.h"
#include "core/log.h"
#include "dns/answer_cache.h"
#include "dns/local_ip.h"
#include "dns/wire.h"
#include "dns_client.h"
#include "fake_upstream.h"
#include "lists/lists.h"
#include "state/settings.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "wire_builder.h"

namespace sv {
namespace {

using namespace std::chrono_literals;
using dns::test::FakeUpstream;
using dns::test::TcpClient;
using dns::test::UdpClient;
using dns::test::Wire;
using Rdatas = std::vector<std::vector<uint8_t>>;

// Builds a standard query: the ID, flags 0x0100 (recursion desired only), one question, and an
// additional count of 1 only when an EDNS buffer size is given, followed by the OPT record with
// that size. For example, query(12, "big.example.com", 1, 4096) carries OPT 4096, while query(13,
// "big.example.org") has no additional section.
std::vector<uint8_t> query(uint16_t id, const std::string& name, uint16_t type = 1, uint16_t edns = 0) {
    Wire w;
    w.header(id, 0x0100, 1, 0, 0, edns ? 1 : 0).question(name, type);
    if (edns) w.opt(edns);
    return w.b;
}

// A received message, kept together with its decoded view.
struct Msg {
    explicit Msg(std::vector<uint8_t> bytes) : b(std::move(bytes)) {
        // ok is false whenever parsing does not return Ok; tests then assert on ok before reading
        // m.
        ok = dns::parseMessage(dns::Bytes(b), m) == dns::ParseResult::Ok;
    }
    std::vector<uint8_t> b;
    dns::MessageView m;
    bool ok = false;

    // Walks section 1 (answers) and copies each record's data, using rr.rdata as an offset into b
    // and rr.rdlength as its length.
    std::vector<std::vector<uint8_t>> answerData() const {
        std::vector<std::vector<uint8_t>> out;
        dns::SectionIterator it(m, 1);
        dns::RecordView rr;
        while (it.next(rr)) out.emplace_back(b.begin() + rr.rdata, b.begin() + rr.rdata + rr.rdlength);
        return out;
    }
};

using sv::testing::runCommand;

class NameServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before the server is built in start(), so the histories are ready before any query
        // is logged.
        initializeHistory(histories, 1000);
        config.set("RelayNameServer", "127.0.0.1");
        config.set("RelayNameServerPort", std::to_string(upstream.port()));
        // Port 0 leaves the choice of port to the system; tests read the bound ports back through
        // udp4Port() and tcp4Port().
        config.set("DnsPort", "0");
        // The cache's clock stands still unless a test moves it, so cached TTLs age only then.
        cache.setClock([this] { return TimePoint(std::chrono::seconds(cacheNow.load())); });
    }
    // Stops the server before the fixture's other members are destroyed, so no worker still uses
    // the config, stats or histories.
    void TearDown() override { server.reset(); }

    void start() {
        // The second argument asks for two workers. The start calls return an Error that tests as
        // true on failure. An ASSERT here ends only start(), not the calling test.
        server = std::make_unique<NameServer>(DnsContext{config, settings, lists, stats, histories, cache}, 2);
        server->initializeNameServer();
        ASSERT_FALSE(server->startUDP4NameServer());
        ASSERT_FALSE(server->startTCP4NameServer());
    }
    // Add returns a falsy error on success.
    void block(const std::string& name) { ASSERT_FALSE(lists.customBlocklist.Add(name, domainRegex)); }
    // Another upstream, as a changed configuration brings it.
    void relayTo(const std::string& relayNameServer) {
        config.set("RelayNameServer", relayNameServer);
        // Reloading is needed because the handler reads its upstreams only on initialization or
        // reload.
        server->queryHandler().reloadUpstreams();
    }

    Msg udp(const std::vector<uint8_t>& q) {
        // A new client for every exchange, so each query comes from its own source port.
        UdpClient c(server->udp4Port());
        auto r = c.exchange(q);
        EXPECT_TRUE(r) << "no answer";
        // With no answer this records a failure and returns a Msg over empty bytes, whose ok is
        // false.
        return Msg(r.value_or(std::vector<uint8_t>{}));
    }
    std::vector<std::string> logged(Level level) { return log.at(level); }
    // A snapshot of the counters the tests compare; most tests subtract a "before" snapshot from
    // an "after" one, so earlier queries do not matter.
    std::map<std::string, int64_t> counters() {
        std::map<std::string, int64_t> out;
        for (const char* n : {"Queries", "BlockedQueries", "RelayedQueries", "RelayedQueryTimeouts", "QueryErrors",
                              "cache.server.attempts", "cache.server.hits", "cache.server.misses"})
            out[n] = stats.Get(n);
        return out;
    }

    FakeUpstream upstream;
    Config config{""};
    Settings settings;
    Lists lists;
    Stats stats;
    Histories histories;
    AnswerCache cache{stats};
    // Starts at the wall clock in whole seconds. The cache's clock lambda reads it, so adding 100
    // ages every cached entry by exactly 100 seconds.
    std::atomic<int64_t> cacheNow{std::chrono::duration_cast<std::chrono::seconds>(
        Clock::now().time_since_epoch()).count()};
    testing::LogCapture log;  // before the server: it logs until it is gone
    std::unique_ptr<NameServer> server;
};

TEST_F(NameServerTest, BlockedAnswers) {
    block("ads.example.com");
    start();
    // The block server answers with this machine's address; localData stays empty when no local
    // address is found.
    LocalAddress local = localAddress();
    std::vector<uint8_t> localData;
    if (local.address) localData.assign(local.address->begin(), local.address->end());

    struct Case {
        const char* name;
        uint16_t type;
        bool filtering, blockServer;
        bool blocked;  // else relayed
        uint8_t rcode;
    };
    // With the block server on, every type gets one A record holding the local address. With it
    // off, the answer is NXDOMAIN with RA clear. With filtering off, the query is relayed.
    const std::vector<Case> cases = {
        {"A, block server on", 1, true, true, true, 0},
        {"AAAA gets the single A record", 28, true, true, true, 0},
        {"MX gets it too", 15, true, true, true, 0},
        {"block server off: NXDOMAIN", 1, true, false, true, 3},
        {"filter off: relayed", 1, false, true, false, 0},
    };
    // The pre-increment gives the five cases IDs 101 to 105.
    uint16_t id = 100;
    for (const auto& c : cases) {
        settings.FilteringEnabled = c.filtering;
        settings.BlockServerEnabled = c.blockServer;
        auto before = counters();
        Msg a = udp(query(++id, "ads.example.com", c.type));
        ASSERT_TRUE(a.ok) << c.name;
        auto after = counters();
        EXPECT_EQ(a.m.id(), id) << c.name;
        EXPECT_EQ(a.m.rcode(), c.rcode) << c.name;
        EXPECT_EQ(a.m.question.type, c.type) << c.name;
        EXPECT_EQ(after["Queries"] - before["Queries"], 1) << c.name;
        EXPECT_EQ(after["BlockedQueries"] - before["BlockedQueries"], c.blocked ? 1 : 0) << c.name;
        if (c.blocked) {
            // Blocked queries never reach the cache, so its attempt counter stays unchanged.
            EXPECT_EQ(after["cache.server.attempts"], before["cache.server.attempts"]) << c.name;
            EXPECT_TRUE(a.m.header.rd()) << c.name;
            if (c.blockServer) {
                EXPECT_TRUE(a.m.header.ra()) << c.name;
                ASSERT_EQ(a.m.header.ancount, 1) << c.name;
                // Type 1 even for the AAAA and MX cases: the block answer is always an A record.
                EXPECT_EQ(a.m.firstAnswer.type, 1) << c.name;
                EXPECT_EQ(a.m.firstAnswer.ttl, 0u) << c.name;
                EXPECT_EQ(a.answerData()[0], localData) << c.name;
            } else {
                EXPECT_FALSE(a.m.header.ra()) << c.name;
                EXPECT_EQ(a.m.header.ancount, 0) << c.name;
            }
        } else {
            EXPECT_EQ(after["RelayedQueries"] - before["RelayedQueries"], 1) << c.name;
            // The test expects this record as the fake upstream's answer for the relayed name.
            EXPECT_EQ(a.answerData(), (Rdatas{{192, 0, 2, 1}})) << c.name;
        }
    }
    // Four of the five cases are blocked.
    EXPECT_EQ(histories.blockedHistory.Count(), 4);
    // Index 0 is the newest entry: 104 is the last blocked ID, and 105 was relayed.
    EXPECT_NE(histories.blockedHistory.ListStrings()[0].find("] (104) ads.example.com \n"), std::string::npos);
}

// Sockets bound to a UDP port, from /proc/net/udp ("00000000:0035" is port 53).
int udpSocketsOnPort(uint16_t port) {
    // Holds the hex port between a colon and a space, e.g. port 5353 gives ":14E9 ". The local
    // port sits at columns 15 to 20 of each table row, and the length check keeps substr in range.
    char want[8];
    std::snprintf(want, sizeof want, ":%04X ", port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    int n = 0;
    while (std::getline(table, line))
        if (line.size() > 20 && line.substr(15, 6) == want) ++n;
    return n;
}

// Two workers should give two sockets bound to the same UDP port, one per worker.
TEST_F(NameServerTest, EveryWorkerReadsUdpOnItsOwnSocket) {
    block("ads.example.com");
    start();  // two workers
    EXPECT_EQ(udpSocketsOnPort(server->udp4Port()), 2);
    // Datagrams go to the socket of the CPU that takes them in: clients on every CPU the test
    // may use, so each socket gets some. Every query is answered.
    cpu_set_t allowed;
    // Only CPUs this process may run on are used, so pinning a client never fails for a forbidden
    // CPU.
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 32; ++i) {
        clients.emplace_back([&, i] {
            cpu_set_t one;
            CPU_ZERO(&one);
            // Clients are spread round-robin: with 4 allowed CPUs, each CPU runs 8 of the 32
            // clients.
            CPU_SET(cpus[static_cast<size_t>(i) % cpus.size()], &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            UdpClient c(server->udp4Port());
            // Odd IDs ask for the blocked name and even IDs for a relayed one. The ID equals i, so
            // only a matching answer is counted.
            auto a = c.exchange(query(static_cast<uint16_t>(i), i % 2 ? "ads.example.com" : "www.example.com"));
            if (a && Msg(*a).m.id() == i) ++answered;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), 32);
    EXPECT_EQ(stats.Get("Queries"), 32);
}

TEST_F(NameServerTest, BlockedAnswerSeenByDig) {
    block("ads.example.com");
    start();
    // A real client must see the AAAA query answered with an A record with TTL 0 and flags qr, rd
    // and ra.
    std::string out = runCommand("dig @127.0.0.1 -p " + std::to_string(server->udp4Port()) +
                                 " ads.example.com AAAA +tries=1 +time=3 2>&1");
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("flags: qr rd ra;"), std::string::npos) << out;
    EXPECT_NE(out.find("ads.example.com.\t0\tIN\tA\t"), std::string::npos) << out;
}

TEST_F(NameServerTest, CacheHitsTakeTheNewIdAndSendNothingUpstream) {
    start();
    Msg first = udp(query(1, "www.example.com"));
    Msg second = udp(query(2, "www.example.com"));
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(second.m.id(), 2);
    // Apart from the two ID octets, the cached answer is byte for byte the first one.
    EXPECT_EQ(std::vector<uint8_t>(first.b.begin() + 2, first.b.end()),
              std::vector<uint8_t>(second.b.begin() + 2, second.b.end()));
    EXPECT_EQ(upstream.count(), 1u);
    auto c = counters();
    EXPECT_EQ(c["cache.server.hits"], 1);
    EXPECT_EQ(c["cache.server.misses"], 1);
    // A cache hit still counts as a relayed query, so both queries count here.
    EXPECT_EQ(c["RelayedQueries"], 2);

    // Keys keep the case and lose one trailing dot: another case is another entry.
    udp(query(3, "Example.COM."));
    // These differ from each other only in case, so both miss and go upstream: 1 + 2 = 3.
    udp(query(4, "example.com."));
    EXPECT_EQ(upstream.count(), 3u);
    std::vector<std::string> keys;
    for (auto& item : cache.cacheItems()) keys.push_back(item.Domain);
    std::sort(keys.begin(), keys.end());
    // Keys are "<name> IN <type mnemonic>".
    EXPECT_EQ(keys, (std::vector<std::string>{"Example.COM IN A", "example.com IN A", "www.example.com IN A"}));

    // With the cache off nothing is looked up or stored.
    settings.CacheServerEnabled = false;
    udp(query(5, "www.example.com"));
    EXPECT_EQ(upstream.count(), 4u);
    // Attempts stay at 4 (one hit and three misses from queries 1 to 4): query 5 is neither looked
    // up nor counted.
    EXPECT_EQ(stats.Get("cache.server.attempts"), 4);
}

TEST_F(NameServerTest, CacheLifetimes) {
    start();
    struct Case {
        const char* name;
        const char* traced;
    };
    // The expected trace text shows each lifetime: 0 for NXDOMAIN, the first record's TTL for a
    // chain, and the record's TTL otherwise.
    const std::vector<Case> cases = {
        {"nx.example.com", "Cached: nx.example.com, ttl=0"},              // default lifetime
        {"cname.example.com", "Cached: cname.example.com, ttl=1h0m0s"},   // first record's TTL
        {"plain.example.com", "Cached: plain.example.com, ttl=5m0s"},
    };
    for (const auto& c : cases) {
        Msg a = udp(query(7, c.name));
        ASSERT_TRUE(a.ok);
        // All trace lines so far are searched, so lines from earlier cases may also match.
        auto traces = logged(Level::Trace);
        EXPECT_NE(std::find(traces.begin(), traces.end(), c.traced), traces.end()) << c.name;
    }
    // The NXDOMAIN answer is forwarded, then served from the cache.
    Msg nx = udp(query(8, "nx.example.com"));
    EXPECT_EQ(nx.m.rcode(), 3);
    // Four queries but three upstream requests: the repeated NXDOMAIN came from the cache.
    EXPECT_EQ(upstream.count(), 3u);
    for (auto& item : cache.cacheItems()) {
        // If no such entry exists, the loop checks nothing; the upstream count above is the real
        // check.
        if (item.Domain == "nx.example.com IN A") {
            EXPECT_EQ(item.Values, std::vector<std::string>{"NXDOMAIN"});
        }
    }
}

TEST_F(NameServerTest, TraceEntriesInOrder) {
    block("ads.example.com");
    start();
    udp(query(0x1234, "ads.example.com"));
    udp(query(0x1235, "www.example.com"));
    udp(query(0x1236, "www.example.com"));
    std::vector<std::string> prefixes;
    for (auto& line : logged(Level::Trace)) prefixes.push_back(line.substr(0, line.find_first_of("=:") + 1));
    // Blocked: query and block. First relay: miss, store, relay. Second relay: hit, relay.
    EXPECT_EQ(prefixes, (std::vector<std::string>{"Query =", "Query Blocked:", "Query =", "Cache MISS:", "Cached:",
                                                  "Relayed Query:", "Query =", "Cache HIT:", "Relayed Query:"}));
    auto traces = logged(Level::Trace);
    EXPECT_EQ(traces[3], "Cache MISS: www.example.com");
    // 0x1234 is 4660 in decimal; rfind with position 0 is a starts-with test.
    EXPECT_EQ(traces[0].rfind("Query = msg[Id = 4660, Response = false, Opcode = QUERY", 0), 0u) << traces[0];
}

TEST_F(NameServerTest, RelayFailures) {
    start();
    // Short relay timeouts keep the timeout case of this table to about a third of a second.
    server->queryHandler().setRelayTimeouts({300ms, 300ms, 300ms});
    struct Case {
        const char* name;
        const char* relayServer;  // "" keeps the fake upstream
        const char* counter;
        Stack* history;
        const char* note;
    };
    // Each case must end in SERVFAIL with no answers. The failure goes to its one counter and
    // history, and RelayedQueries does not count it.
    const std::vector<Case> cases = {
        {"wrongid.example.com", "", "QueryErrors", &histories.errorHistory, "Unknown Query Error"},
        {"wrongq.example.com", "", "QueryErrors", &histories.errorHistory, "Unknown Query Error"},
        {"silent.example.com", "", "RelayedQueryTimeouts", &histories.timeoutHistory, "Relay Server Timeout"},
        {"www.example.com", "127.0.0.1:5353", "QueryErrors", &histories.errorHistory, "too many colons in address"},
        // A name the system resolver refuses before asking any server: the test never leaves loopback
        // and does not depend on the machine's resolver answering quickly.
        {"www.example.org", "no such host.invalid", "QueryErrors", &histories.errorHistory, "lookup no such host.invalid"},
    };
    uint16_t id = 40;
    for (const auto& c : cases) {
        // An empty relayServer keeps the fake upstream.
        if (*c.relayServer) relayTo(c.relayServer);
        auto before = counters();
        Msg a = udp(query(++id, c.name));
        // Restored before the asserts, so the next case relays to the fake upstream again.
        relayTo("127.0.0.1");
        ASSERT_TRUE(a.ok) << c.name;
        EXPECT_EQ(a.m.rcode(), 2) << c.name;
        EXPECT_EQ(a.m.id(), id) << c.name;
        EXPECT_EQ(a.m.header.ancount, 0) << c.name;
        auto after = counters();
        EXPECT_EQ(after[c.counter] - before[c.counter], 1) << c.name;
        EXPECT_EQ(after["RelayedQueries"], before["RelayedQueries"]) << c.name;
        // Index 0 is the newest history line, i.e. this case's.
        std::string line = c.history->ListStrings().at(0);
        EXPECT_NE(line.find(c.note), std::string::npos) << c.name << ": " << line;
        EXPECT_NE(line.find(c.name), std::string::npos) << line;
    }
    EXPECT_EQ(stats.Get("RelayedQueryTimeouts"), 1);
    // Four error cases and one timeout; none of these answers is stored in the cache.
    EXPECT_EQ(stats.Get("QueryErrors"), 4);
    EXPECT_TRUE(cache.cacheItems().empty());
}

TEST_F(NameServerTest, UpstreamTimeoutTakesTwoSeconds) {
    // No setRelayTimeouts here, so the handler's own timeouts apply.
    start();
    auto t0 = std::chrono::steady_clock::now();
    Msg a = udp(query(9, "silent.example.com"));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(a.m.rcode(), 2);
    // 1900 ms leaves room for timer granularity below the two seconds.
    EXPECT_GE(took, 1900ms);
    EXPECT_EQ(stats.Get("RelayedQueryTimeouts"), 1);
    // A timeout is counted only as a timeout, not also as an error.
    EXPECT_EQ(stats.Get("QueryErrors"), 0);
    std::string line = histories.timeoutHistory.ListStrings().at(0);
    // The history line ends with the query ID in parentheses, the name and the note.
    EXPECT_TRUE(line.ends_with("(9) silent.example.com Relay Server Timeout\n")) << line;
}

TEST_F(NameServerTest, TruncatedAnswerIsFetchedOverTcp) {
    start();
    Msg a = udp(query(11, "tc.example.com"));
    ASSERT_TRUE(a.ok);
    // The client gets the full TCP answer with TC clear, not the truncated UDP one.
    EXPECT_FALSE(a.m.header.tc());
    EXPECT_EQ(a.answerData(), (Rdatas{{192, 0, 2, 99}}));
    auto seen = upstream.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].tcp);
    EXPECT_TRUE(seen[1].tcp);
    // The retry over TCP keeps the client's ID 11.
    EXPECT_EQ(seen[1].id, 11);

    // An answer over 512 octets comes through whole when the query announces room for it, and
    // is forwarded to a UDP client whatever its size.
    Msg big = udp(query(12, "big.example.com", 1, 4096));
    ASSERT_TRUE(big.ok);
    EXPECT_EQ(big.m.header.ancount, 40);
    EXPECT_GT(big.b.size(), 512u);
    Msg small = udp(query(13, "big.example.org"));
    // Without EDNS the relay buffer is 512 octets.
    EXPECT_EQ(small.m.rcode(), 2) << "a 512-octet buffer cuts the answer, which then cannot be decoded";
}

TEST_F(NameServerTest, ListenerDecodeRules) {
    // Each test message below is followed by a query for this name.
    block("ads.invalid.example");  // answered at once, so the follow-ups come back in order
    start();
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        bool answered;
        std::vector<uint8_t> want;  // exact answer
    };
    // The wanted answers are header-only DNS responses. 0x8001 is QR with rcode 1 (FORMERR),
    // echoing the query's ID; a message shorter than a header has no ID, so 0 is used. 0x8102 is
    // QR and RD with rcode 2 (SERVFAIL). A message with QR set gets no reply at all.
    const std::vector<Case> cases = {
        {"question cut short", Wire().header(0x4242, 0x0100, 1).question("example.com", 1).cut(2).b, true,
         Wire().header(0x4242, 0x8001, 0).b},
        {"shorter than a header", {0x42, 0x42, 0x01}, true, Wire().header(0, 0x8001, 0).b},
        {"no question", Wire().header(0x4343, 0x0100, 0).b, true, Wire().header(0x4343, 0x8102, 0).b},
        {"a response", Wire().header(0x4444, 0x8180, 1).question("www.example.com", 1).b, false, {}},
    };
    for (bool tcp : {false, true}) {
        for (const auto& c : cases) {
            std::optional<std::vector<uint8_t>> got;
            if (tcp) {
                TcpClient client(server->tcp4Port());
                client.send(c.message);
                client.send(query(0x0999, "ads.invalid.example"));  // something that is answered
                got = client.receive();
                // Wait for the follow-up's answer too, so it has been counted.
                if (c.answered) {
                    // Reading the second answer ensures the follow-up has been counted before the
                    // Queries check below.
                    ASSERT_TRUE(client.receive()) << c.name << ": the follow-up is answered";
                }
            } else {
                // Datagrams carry no order: read both answers (so the follow-up has been counted)
                // and take the one that is not the follow-up's.
                UdpClient client(server->udp4Port());
                client.send(c.message);
                client.send(query(0x0999, "ads.invalid.example"));
                got = client.receive();
                if (c.answered) {
                    std::optional<std::vector<uint8_t>> other = client.receive();
                    ASSERT_TRUE(other) << c.name << ": both datagrams are answered";
                    // The follow-up's answer carries a question and an answer, so it is longer
                    // than the 12-octet header. Every wanted answer in the table is a bare header.
                    if (got && Msg(*got).m.id() == 0x0999 && got->size() > 12) got = other;
                }
            }
            ASSERT_TRUE(got) << c.name;
            if (c.answered) EXPECT_EQ(*got, c.want) << c.name << (tcp ? " over TCP" : " over UDP");
            else EXPECT_EQ(Msg(*got).m.id(), 0x0999) << c.name << " must get no answer";
        }
    }
    // Only the follow-up queries reached the handler.
    EXPECT_EQ(stats.Get("Queries"), 8);

    // Over 512 octets on UDP: FORMERR with the ID.
    std::vector<uint8_t> oversized = query(0x5151, "www.example.com", 1, 4096);
    // Zero padding takes the datagram past 512 octets while keeping the ID 0x5151 in front.
    oversized.resize(600, 0);
    UdpClient client(server->udp4Port());
    EXPECT_EQ(client.exchange(oversized), Wire().header(0x5151, 0x8001, 0).b);
    EXPECT_EQ(stats.Get("Queries"), 8);
}

TEST_F(NameServerTest, TcpConnections) {
    block("ads.example.com");
    start();
    {
        TcpClient c(server->tcp4Port());
        c.send(query(1, "www.example.com"));
        c.send(query(2, "ads.example.com"));
        // Two queries pipelined on one connection come back in the order sent.
        auto a = c.receive(), b = c.receive();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(Msg(*a).m.id(), 1);
        EXPECT_EQ(Msg(*b).m.id(), 2);
    }
    {
        // Served one after another: 130 messages, then the connection is closed.
        TcpClient c(server->tcp4Port());
        // One more message than the 130 the connection serves, so the 131st shows the cut-off.
        for (uint16_t i = 0; i < 131; ++i) c.send(query(i, "ads.example.com"));
        int answers = 0;
        while (c.receive(2000)) ++answers;
        EXPECT_EQ(answers, 130);
    }
    std::string out = runCommand("dig @127.0.0.1 -p " + std::to_string(server->tcp4Port()) +
                                 " +tcp +keepopen +tries=1 +time=3 ads.example.com A www.example.com A 2>&1");
    EXPECT_NE(out.find("ads.example.com.\t0\tIN\tA"), std::string::npos) << out;
    EXPECT_NE(out.find("www.example.com.\t300\tIN\tA\t192.0.2.1"), std::string::npos) << out;
}

TEST_F(NameServerTest, SilentTcpConnectionIsClosedAfterTwoSeconds) {
    start();
    TcpClient c(server->tcp4Port());
    ASSERT_TRUE(c.connected());
    auto t0 = std::chrono::steady_clock::now();
    // An idle connection must close between 1.9 and 4 seconds after connecting.
    EXPECT_TRUE(c.closedWithin(4000));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
}

TEST_F(NameServerTest, BindFailureNamesTheHolderAndLeavesTheOtherListeners) {
    // Another program holds the UDP port; then every listener is asked for it.
    sv::testing::PortHolder holder(false);
    ASSERT_GT(holder.port(), 0);
    const std::string port = std::to_string(holder.port());
    config.set("DnsPort", port);
    // One worker; every listener asks for the holder's port.
    server = std::make_unique<NameServer>(DnsContext{config, settings, lists, stats, histories, cache}, 1);
    server->initializeNameServer();
    Error udp = server->startUDP4NameServer();
    // A truthy Error means the TCP bind failed as well, which only happens if some other process
    // took the port.
    if (server->startTCP4NameServer()) GTEST_SKIP() << "the TCP port was taken by someone else";
    // The holder is a fork of this test program.
    const std::string cause = "port " + port + " is in use by another program (test_name_server, pid " +
                              std::to_string(holder.pid()) + ")";
    EXPECT_EQ(udp.message(), cause);
    EXPECT_TRUE(udp.is(ErrorKind::AddressInUse));
    auto critical = logged(Level::Critical);
    // Exactly one critical line: the UDP failure, and nothing from the TCP start.
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0], "Failed to setup the local UDP4 name server: " + cause);
    // The TCP listener still answers on the same port number.
    TcpClient c(static_cast<uint16_t>(holder.port()));
    c.send(query(5, "www.example.com"));
    auto got = c.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(Msg(*got).m.rcode(), 0);
}

TEST_F(NameServerTest, Ipv6Listeners) {
    start();
    // The IPv6 listeners are started after the IPv4 ones; a failure of either skips the test.
    if (server->startUDP6NameServer() || server->startTCP6NameServer()) GTEST_SKIP() << "no IPv6 on this host";
    UdpClient u(server->udp6Port(), true);
    auto a = u.exchange(query(61, "www.example.com"));
    ASSERT_TRUE(a);
    EXPECT_EQ(Msg(*a).m.id(), 61);
    // The query history writes the client's IPv6 address in brackets.
    EXPECT_NE(histories.queryHistory.ListStrings().at(0).find("[[::1]:"), std::string::npos);
    std::string out = runCommand("kdig @::1 -p " + std::to_string(server->tcp6Port()) +
                                 " +tcp +retry=0 +timeout=3 www.example.com A 2>&1");
    EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << out;
}

TEST_F(NameServerTest, RelaysInFlightAreBounded) {
    // Only one relay may wait for an upstream at a time.
    config.set("MaxRelaysInFlight", "1");
    start();
    server->queryHandler().setRelayTimeouts({1500ms, 1500ms, 1500ms});
    UdpClient slow(server->udp4Port());
    slow.send(query(71, "silent.example.com"));
    // Polls for up to about one second (200 × 5 ms) until the slow query holds the single relay
    // slot.
    for (int i = 0; i < 200 && server->queryHandler().relaysInFlight() == 0; ++i) std::this_thread::sleep_for(5ms);
    auto t0 = std::chrono::steady_clock::now();
    Msg a = udp(query(72, "www.example.com"));
    // Well under the 1500 ms relay timeout, so the second query was refused at once, not queued.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    EXPECT_EQ(a.m.rcode(), 2);
    EXPECT_EQ(stats.Get("QueryErrors"), 1);
    EXPECT_NE(histories.errorHistory.ListStrings().at(0).find("Too many relays in flight"), std::string::npos);
    // The relayed query may still be on its way to the fake upstream's thread.
    for (int i = 0; i < 200 && upstream.count() == 0; ++i) std::this_thread::sleep_for(5ms);
    // Only the slow query reached the upstream; the refused one never left the server.
    EXPECT_EQ(upstream.count(), 1u);
    EXPECT_EQ(server->queryHandler().relaysRefused(), 1);
    // The warning reports the refused count and the configured limit.
    EXPECT_EQ(logged(Level::Warn), std::vector<std::string>{"Too many relays in flight: 1 queries refused with "
                                                            "SERVFAIL since the last report (MaxRelaysInFlight 1)"});
}

TEST_F(NameServerTest, CounterRelationsAfterAMixedRun) {
    block("ads.example.com");
    start();
    server->queryHandler().setRelayTimeouts({300ms, 300ms, 300ms});
    // Eight names × three rounds = 24 concurrent clients. Repeats of a name in one round race each
    // other, so hits and misses are checked only through their sum.
    const char* names[] = {"ads.example.com", "www.example.com", "www.example.com", "nx.example.com",
                           "silent.example.com", "wrongid.example.com", "tc.example.com", "nx.example.com"};
    std::vector<std::thread> clients;
    for (int round = 0; round < 3; ++round)
        for (const char* n : names) {
            clients.emplace_back([this, n, round] {
                UdpClient c(server->udp4Port());
                // Each client has its own socket, so reusing round + 1 as the ID across names does
                // not confuse answers.
                c.exchange(query(static_cast<uint16_t>(round + 1), n));
            });
        }
    for (auto& t : clients) t.join();
    auto c = counters();
    EXPECT_EQ(c["Queries"], 24);
    // Each query ends in exactly one of these four counters.
    EXPECT_EQ(c["Queries"], c["BlockedQueries"] + c["RelayedQueries"] + c["RelayedQueryTimeouts"] + c["QueryErrors"]);
    EXPECT_EQ(c["cache.server.attempts"], c["cache.server.hits"] + c["cache.server.misses"]);
    // Every query that is not blocked makes exactly one cache attempt.
    EXPECT_EQ(c["cache.server.attempts"], c["Queries"] - c["BlockedQueries"]);
    // One blocked, one timeout and one error name per round, so 3 each.
    EXPECT_EQ(c["BlockedQueries"], 3);
    EXPECT_EQ(c["RelayedQueryTimeouts"], 3);
    EXPECT_EQ(c["QueryErrors"], 3);
    EXPECT_EQ(histories.queryHistory.Count(), 24);
    EXPECT_EQ(histories.relayedHistory.Count(), c["RelayedQueries"]);
}

TEST_F(NameServerTest, RootQueryAndTypesWithoutMnemonicKeys) {
    start();
    // The root name is keyed with an empty domain: " IN NS".
    udp(query(1, ".", 2));
    udp(query(2, "t.example.com", 65));
    Msg other = udp(query(3, "t.example.com", 666));
    EXPECT_EQ(other.m.question.type, 666) << "a type without a mnemonic has its own entry";
    // The repeated type 65 query is served from the cache: four queries, three upstream requests.
    Msg again = udp(query(4, "t.example.com", 65));
    EXPECT_EQ(again.m.question.type, 65);
    std::vector<std::string> keys;
    for (auto& item : cache.cacheItems()) keys.push_back(item.Domain);
    std::sort(keys.begin(), keys.end());
    // Types without a mnemonic are keyed as TYPE followed by the decimal number.
    EXPECT_EQ(keys, (std::vector<std::string>{" IN NS", "t.example.com IN TYPE65", "t.example.com IN TYPE666"}));
    EXPECT_EQ(upstream.count(), 3u);
    // back() is the oldest entry, query 1. The root's empty domain leaves two spaces after "(1)".
    EXPECT_NE(histories.queryHistory.ListStrings().back().find("] (1)  \n"), std::string::npos)
        << "the root's domain is empty";
}

TEST_F(NameServerTest, CachedAnswersAgeTheirTtls) {
    start();
    Msg plain = udp(query(1, "www.example.com"));
    Msg chain = udp(query(2, "cname.example.com"));
    ASSERT_EQ(plain.m.firstAnswer.ttl, 300u);
    // Moves the cache clock 100 seconds ahead; nothing else ages cached entries in this test.
    cacheNow += 100;
    auto ttls = [](const Msg& a) {
        std::vector<uint32_t> out;
        dns::SectionIterator it(a.m, 1);
        dns::RecordView rr;
        while (it.next(rr)) out.push_back(rr.ttl);
        return out;
    };
    // The served TTL is the stored 300 minus the 100 seconds in the cache.
    EXPECT_EQ(ttls(udp(query(3, "www.example.com"))), std::vector<uint32_t>{200});
    // The first record goes from 3600 to 3500. The second had less than 100 seconds left, so it
    // goes out as 0 instead of wrapping below zero.
    EXPECT_EQ(ttls(udp(query(4, "cname.example.com"))), (std::vector<uint32_t>{3500, 0}))
        << "a TTL shorter than the time in the cache goes out as 0; the entry lives by the first";
    std::string out = runCommand("dig @127.0.0.1 -p " + std::to_string(server->udp4Port()) +
                                 " www.example.com A +tries=1 +time=3 2>&1");
    EXPECT_NE(out.find("www.example.com.\t200\tIN\tA\t192.0.2.1"), std::string::npos) << out;
    // The repeats and the dig query all came from the cache: only the two first queries went
    // upstream.
    EXPECT_EQ(upstream.count(), 2u);
    // The stored entry itself is unchanged: the cache page still shows the upstream's TTL.
    for (auto& item : cache.cacheItems()) {
        if (item.Domain == "www.example.com IN A") {
            EXPECT_EQ(item.Values, std::vector<std::string>{"www.example.com.\t300\tIN\tA\t192.0.2.1"});
        }
    }
}

TEST_F(NameServerTest, ErrorAnswersWithoutQuestionArePassedOn) {
    start();
    struct Case {
        const char* name;
        bool passed;  // else our own SERVFAIL with the question and "Unknown Query Error"
        uint8_t rcode;
    };
    // The test expects that bare error answers with rcode 1, 2, 4 or 5 are passed on without a
    // question and counted as relayed. A bare rcode 0 or 3, or a wrong ID, is replaced by the
    // server's own SERVFAIL that keeps the question and counts as an error.
    const std::vector<Case> cases = {
        {"rcode1-bare.example.com", true, 1},  {"rcode2-bare.example.com", true, 2},
        {"rcode4-bare.example.com", true, 4},  {"rcode5-bare.example.com", true, 5},
        {"rcode0-bare.example.com", false, 2}, {"rcode3-bare.example.com", false, 2},
        {"rcode5-bare-wrongid.example.com", false, 2},
    };
    uint16_t id = 80;
    for (const auto& c : cases) {
        auto before = counters();
        Msg a = udp(query(++id, c.name));
        ASSERT_TRUE(a.ok) << c.name;
        auto after = counters();
        EXPECT_EQ(a.m.id(), id) << c.name;
        EXPECT_EQ(a.m.rcode(), c.rcode) << c.name;
        EXPECT_EQ(a.m.header.qdcount, c.passed ? 0 : 1) << c.name;
        EXPECT_EQ(after["RelayedQueries"] - before["RelayedQueries"], c.passed ? 1 : 0) << c.name;
        EXPECT_EQ(after["QueryErrors"] - before["QueryErrors"], c.passed ? 0 : 1) << c.name;
    }
    // The three replaced answers each add one error history entry.
    EXPECT_EQ(histories.errorHistory.Count(), 3);
    std::string out = runCommand("dig @127.0.0.1 -p " + std::to_string(server->udp4Port()) +
                                 " rcode5-bare.example.org A +tries=1 +time=3 2>&1");
    // The ".org" name is asked fresh, so dig sees the passed-on rcode 5 as REFUSED.
    EXPECT_NE(out.find("status: REFUSED"), std::string::npos) << out;
}

}  // namespace
}  // namespace sv
