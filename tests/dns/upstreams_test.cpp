// Several upstreams and the encrypted transports, through the real name server: failover and
// back-off between two plain upstreams, DNS over TLS (verification, reuse, pipelining, a broken
// connection), DNS over HTTPS.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activity/history.h"
#include "activity/stats.h"
#include "config/config.h"
#include "core/log.h"
#include "dns/answer_cache.h"
#include "dns/name_server.h"
#include "dns/upstreams.h"
#include "dns/wire.h"
#include "dns_client.h"
#include "fake_tls_upstream.h"
#include "fake_upstream.h"
#include "lists/lists.h"
#include "state/settings.h"
#include "support/log_capture.h"
#include "wire_builder.h"

namespace sv {
namespace {

using namespace std::chrono_literals;
using dns::test::FakeTlsUpstream;
using dns::test::FakeUpstream;
using dns::test::TestCertificate;
using dns::test::UdpClient;
using dns::test::Wire;

// A standard query: flags 0x0100 (recursion desired), one question, no other records, type A in
// class IN.
std::vector<uint8_t> query(uint16_t id, const std::string& name) {
    Wire w;
    w.header(id, 0x0100, 1, 0, 0, 0).question(name, 1);
    return w.b;
}

// "<prefix><n>.example.com": a fresh name for every query.
std::string numbered(const char* prefix, int n) {
    // For example, numbered("w", 3) gives "w3.example.com".
    std::string name = prefix;
    name += std::to_string(n);
    name += ".example.com";
    return name;
}

// The decoded reply from ask(). When no reply came or it did not parse, ok stays false and rcode
// stays -1, so a lost answer never reads as NOERROR (0).
struct Answer {
    bool ok = false;
    uint16_t id = 0;
    int rcode = -1;
    int ancount = 0;
};

// Every entry is parsed with "53" as the default port. TLS defaults to 853 and HTTPS to 443. An
// https entry without a path gets /dns-query. The TLS name comes from the "#name" suffix or else
// from the host, and a bare IPv6 address is written back in brackets.
TEST(UpstreamEntries, Forms) {
    using T = dns::UpstreamTarget::Transport;
    struct Case {
        const char* entry;
        T transport;
        const char* address;  // host:port, or the error's text when `tlsName` is null
        const char* tlsName;
        const char* url;
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", T::Udp, "192.0.2.1:53", "", ""},
        {" 192.0.2.1:5353 ", T::Udp, "192.0.2.1:5353", "", ""},
        {"[2001:db8::1]:5353", T::Udp, "[2001:db8::1]:5353", "", ""},
        {"[2001:db8::1]", T::Udp, "[2001:db8::1]:53", "", ""},
        {"2001:db8::1", T::Udp, "[2001:db8::1]:53", "", ""},
        {"tls://dns.example", T::Tls, "dns.example:853", "dns.example", ""},
        {"tls://192.0.2.2:8853#dns.example", T::Tls, "192.0.2.2:8853", "dns.example", ""},
        {"tls://[2001:db8::2]#dns.example", T::Tls, "[2001:db8::2]:853", "dns.example", ""},
        {"https://dns.example/dns-query", T::Https, "dns.example:443", "dns.example", "https://dns.example/dns-query"},
        {"https://127.0.0.1:8443/q", T::Https, "127.0.0.1:8443", "127.0.0.1", "https://127.0.0.1:8443/q"},
        {"https://dns.example", T::Https, "dns.example:443", "dns.example", "https://dns.example/dns-query"},
        {"192.0.2.1:99999", T::Udp, "upstream 192.0.2.1:99999: address 192.0.2.1:99999: invalid port", nullptr, ""},
        {"quic://dns.example", T::Udp, "upstream quic://dns.example: unknown scheme (tls:// or https://)", nullptr, ""},
        {"tls://:853", T::Tls, "upstream tls://:853: missing host", nullptr, ""},
    };
    for (const auto& c : cases) {
        dns::UpstreamTarget target;
        Error e = dns::parseUpstream(c.entry, "53", target);
        // A null tlsName marks a case that must fail; the expected error text sits in `address`.
        if (!c.tlsName) {
            EXPECT_EQ(e.message(), c.address) << c.entry;
            continue;
        }
        ASSERT_FALSE(e) << c.entry << ": " << e.message();
        EXPECT_EQ(target.transport, c.transport) << c.entry;
        EXPECT_EQ(target.address, c.address) << c.entry;
        EXPECT_EQ(target.tlsName, c.tlsName) << c.entry;
        EXPECT_EQ(target.url, c.url) << c.entry;
    }
    EXPECT_TRUE(dns::isSinglePlainUpstream("192.0.2.1"));
    EXPECT_TRUE(dns::isSinglePlainUpstream("127.0.0.1:5353"));  // composed with the port as always
    EXPECT_FALSE(dns::isSinglePlainUpstream("192.0.2.1,192.0.2.2"));
    EXPECT_FALSE(dns::isSinglePlainUpstream("tls://192.0.2.1"));
}

class UpstreamsTest : public ::testing::Test {
protected:
    // The server reads these settings when start() builds it, so a test sets the relay list before
    // calling start(). With the cache off, every ask() reaches an upstream.
    void SetUp() override {
        initializeHistory(histories, 1000);
        config.set("RelayNameServerPort", std::to_string(a.port()));
        config.set("DnsPort", "0");
        settings.CacheServerEnabled = false;  // every query goes upstream
    }
    // Drops the name server before the fixture's other members go, so it stops using the fake
    // upstreams and the settings first.
    void TearDown() override { server.reset(); }

    // The back-off doubles up to four times its start at most. For example, start(1s) allows up to
    // 4 s, and a first failure logs "is down for 1000 ms".
    void start(std::chrono::milliseconds backoff = 2s) {
        server = std::make_unique<NameServer>(DnsContext{config, settings, lists, stats, histories, cache}, 2);
        server->initializeNameServer();
        ASSERT_FALSE(server->startUDP4NameServer());
        dns::UpstreamOptions options;
        options.backoff = backoff;
        options.maxBackoff = backoff * 4;
        options.trustFile = config.relayTrustFile();
        server->queryHandler().upstreams().setOptions(options);
    }

    // Each call opens a new UDP client on the server's port, so every query arrives from its own
    // source port.
    Answer ask(uint16_t id, const std::string& name) {
        UdpClient c(server->udp4Port());
        auto r = c.exchange(query(id, name));
        Answer out;
        dns::MessageView m;
        if (!r || dns::parseMessage(dns::Bytes(*r), m) != dns::ParseResult::Ok) return out;
        return {true, m.id(), m.rcode(), m.header.ancount};
    }

    // Another upstream list, as a changed configuration brings it.
    void relayTo(const std::string& relayNameServer) {
        config.set("RelayNameServer", relayNameServer);
        // Rebuilds the upstream list from RelayNameServer while the server keeps running.
        server->queryHandler().reloadUpstreams();
    }

    // at() throws for an index past the list, so a wrong index fails the test instead of reading
    // out of range.
    dns::UpstreamStatus status(size_t i) { return server->queryHandler().upstreamStatus().at(i); }

    // A substring match over every message captured at that one level.
    bool loggedAt(Level level, const std::string& part) {
        for (const std::string& m : log.at(level))
            if (m.find(part) != std::string::npos) return true;
        return false;
    }

    FakeUpstream a, b;
    Config config{""};
    Settings settings;
    Lists lists;
    Stats stats;
    Histories histories;
    AnswerCache cache{stats};
    testing::LogCapture log;  // before the server: it logs until it is gone
    std::unique_ptr<NameServer> server;
};

TEST_F(UpstreamsTest, FailoverBackoffAndRecovery) {
    std::string list = "127.0.0.1:" + std::to_string(a.port()) + ", 127.0.0.1:" + std::to_string(b.port());
    config.set("RelayNameServer", list);
    start(1s);
    uint16_t id = 1;
    // Four warm-up queries give the upstreams latencies to compare.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(++id, numbered("w", i)).rcode, 0);
    auto st = server->queryHandler().upstreamStatus();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].name, "127.0.0.1:" + std::to_string(a.port()));
    EXPECT_TRUE(st[0].up && st[1].up);
    EXPECT_GE(st[0].latencyMs + st[1].latencyMs, 0);

    // Whichever upstream is chosen goes silent: the client still gets its answer, from the other
    // one, within its own time-out, and the silent one is marked down.
    size_t silentIndex = status(0).latencyMs <= status(1).latencyMs ? 0 : 1;
    // The upstream with the lower latency is taken as the likely choice; a tie picks a.
    FakeUpstream& chosen = silentIndex == 0 ? a : b;
    FakeUpstream& other = silentIndex == 0 ? b : a;
    chosen.setSilent(true);
    size_t otherBefore = other.count();
    bool failedOver = false;
    // Up to three tries, because a query may still go to the other upstream and leave the silent
    // one untried.
    for (int i = 0; i < 3 && !failedOver; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        Answer r = ask(++id, numbered("f", i));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.rcode, 0);
        EXPECT_EQ(r.id, id);
        // Each answer must arrive in under 3 s, so the failover happens inside the client's own
        // wait.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        failedOver = !status(silentIndex).up;
    }
    ASSERT_TRUE(failedOver);
    EXPECT_GT(other.count(), otherBefore);
    // One failure is enough to mark it down.
    EXPECT_EQ(status(silentIndex).failures, 1);
    // An answer that came through failover counts neither as a relay time-out nor as a query
    // error.
    EXPECT_EQ(stats.Get("RelayedQueryTimeouts"), 0);
    EXPECT_EQ(stats.Get("QueryErrors"), 0);
    EXPECT_TRUE(loggedAt(Level::Warn, "is down for 1000 ms"));

    // During the back-off the silent upstream is left alone.
    size_t silentSeen = chosen.count();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(++id, numbered("d", i)).rcode, 0);
    // An unchanged count shows that no query was sent to it during the back-off.
    EXPECT_EQ(chosen.count(), silentSeen);

    // Back again: after its back-off one query probes it, and it is up once it answers.
    chosen.setSilent(false);
    // Polls for up to 20 s, with one query every 200 ms, until the back-off ends and a probe finds
    // the upstream answering.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!status(silentIndex).up && std::chrono::steady_clock::now() < until) {
        EXPECT_EQ(ask(++id, "r.example.com").rcode, 0);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(status(silentIndex).up);
    EXPECT_GT(chosen.count(), silentSeen);
    EXPECT_TRUE(loggedAt(Level::Info, "is up again"));

    // Every upstream silent: SERVFAIL, counted and recorded as one relay time-out.
    a.setSilent(true);
    b.setSilent(true);
    Answer r = ask(++id, "gone.example.com");
    // 2 is SERVFAIL; with both upstreams silent, no failover is left.
    EXPECT_EQ(r.rcode, 2);
    EXPECT_EQ(stats.Get("RelayedQueryTimeouts"), 1);
    EXPECT_EQ(stats.Get("QueryErrors"), 0);
    // The time-out history line ends with the asked name and "Relay Server Timeout".
    std::string line = histories.timeoutHistory.ListStrings().at(0);
    EXPECT_TRUE(line.ends_with("gone.example.com Relay Server Timeout\n")) << line;
}

TEST_F(UpstreamsTest, ListWithABadEntryUsesTheGoodOne) {
    // Port 99999 is out of range. That entry is logged and stays in the list, down and never
    // asked, while all three queries go to the second entry.
    config.set("RelayNameServer", "192.0.2.1:99999,127.0.0.1:" + std::to_string(a.port()));
    start();
    EXPECT_TRUE(loggedAt(Level::Error, "upstream 192.0.2.1:99999: address 192.0.2.1:99999: invalid port"));
    for (uint16_t id = 1; id <= 3; ++id) EXPECT_EQ(ask(id, "ok.example.com").rcode, 0);
    EXPECT_FALSE(status(0).up);
    EXPECT_EQ(status(0).queries, 0);
    EXPECT_EQ(status(1).queries, 3);
}

class TlsUpstreamTest : public UpstreamsTest {
protected:
    // The TLS fake sits in front of a, so its answers come from a's script. Trusting the test
    // certificate makes verification pass unless a case changes it.
    void SetUp() override {
        UpstreamsTest::SetUp();
        ASSERT_TRUE(cert.ok) << "openssl could not make a test certificate";
        tls = std::make_unique<FakeTlsUpstream>(a, cert);
        config.set("RelayTrustFile", cert.cert);
    }
    std::string entry(const std::string& name) {
        std::string e = "tls://127.0.0.1:";
        e += std::to_string(tls->port());
        if (!name.empty()) e += "#" + name;
        return e;
    }

    TestCertificate cert;
    std::unique_ptr<FakeTlsUpstream> tls;
};

TEST_F(TlsUpstreamTest, OneConnectionCarriesManyQueriesInAnyOrder) {
    config.set("RelayNameServer", entry("dot.test"));
    start();
    uint16_t id = 0;
    for (int i = 0; i < 20; ++i) {
        Answer r = ask(++id, numbered("q", i));
        EXPECT_EQ(r.rcode, 0);
        EXPECT_EQ(r.ancount, 1);
        EXPECT_EQ(r.id, id);
    }
    // A held-back answer comes after the next query's: both reach their own clients.
    UdpClient slow(server->udp4Port()), fast(server->udp4Port());
    slow.send(query(500, "slow.example.com"));
    std::this_thread::sleep_for(100ms);
    auto fastAnswer = fast.exchange(query(501, "fast.example.com"));
    auto slowAnswer = slow.receive();
    ASSERT_TRUE(fastAnswer && slowAnswer);
    // Matching the ids shows that each reply went to the client that asked, even though the
    // replies came back in the opposite order.
    EXPECT_EQ(dns::get16(fastAnswer->data()), 501);
    EXPECT_EQ(dns::get16(slowAnswer->data()), 500);

    // One accepted connection carried all 22 queries: 20 in the loop plus the slow and the fast
    // one.
    EXPECT_EQ(tls->accepts(), 1);
    EXPECT_EQ(status(0).connections, 1);
    EXPECT_EQ(stats.Get("RelayedQueries"), 22);

    // The IP address alone is a name the certificate carries too.
    relayTo(entry(""));
    EXPECT_EQ(ask(++id, "ip.example.com").rcode, 0);
}

TEST_F(TlsUpstreamTest, ABrokenConnectionIsReplacedAndItsQueryRetried) {
    config.set("RelayNameServer", entry("dot.test"));
    start();
    EXPECT_EQ(ask(1, "first.example.com").rcode, 0);
    Answer r = ask(2, "drop-once.example.com");
    EXPECT_EQ(r.rcode, 0);
    EXPECT_EQ(r.ancount, 1);
    // A second accept shows the connection was replaced. The query on it still got its answer,
    // without a query error.
    EXPECT_EQ(tls->accepts(), 2);
    EXPECT_EQ(stats.Get("QueryErrors"), 0);
}

// Each case builds a new server from the changed configuration and drops it at the end, so the
// next case starts fresh.
TEST_F(TlsUpstreamTest, CertificatesThatDoNotFitAreRefused) {
    struct Case {
        const char* name;
        bool trusted;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"wrong.test", true, "refused: certificate is not for wrong.test"},
        {"dot.test", false, "refused: self-signed certificate"},
    };
    uint16_t id = 0;
    for (const auto& c : cases) {
        config.set("RelayNameServer", entry(c.name));
        // With no trust file, the self-signed test certificate cannot be verified.
        config.set("RelayTrustFile", c.trusted ? cert.cert : "");
        start();
        Answer r = ask(++id, "x.example.com");
        EXPECT_EQ(r.rcode, 2) << c.name;
        EXPECT_TRUE(loggedAt(Level::Error, c.logged)) << c.name;
        std::string line = histories.errorHistory.ListStrings().at(0);
        EXPECT_NE(line.find("certificate refused"), std::string::npos) << line;
        server.reset();
    }
    // One query error per refused case.
    EXPECT_EQ(stats.Get("QueryErrors"), 2);
}

// A DNS over HTTPS endpoint in front of the scripted upstream; counts the client connections by
// their source ports.
class FakeDohUpstream {
public:
    // A high keep-alive count lets a single client connection carry every request. Connections are
    // counted as distinct remote ports.
    FakeDohUpstream(FakeUpstream& answers, const TestCertificate& cert)
        : server_(cert.cert.c_str(), cert.key.c_str()) {
        server_.set_keep_alive_max_count(100000);
        server_.set_tcp_nodelay(true);
        server_.set_keep_alive_timeout(1);  // so stopping does not wait long for an idle connection
        server_.Post("/dns-query", [this, &answers](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mu_);
                ports_.insert(req.remote_port);
            }
            // Requests without the DNS message content type get 415. The others are answered from
            // the scripted upstream's reply bytes.
            if (req.get_header_value("Content-Type") != "application/dns-message") {
                res.status = 415;
                return;
            }
            auto out = answers.answer(std::vector<uint8_t>(req.body.begin(), req.body.end()), true);
            res.set_content(std::string(out.begin(), out.end()), "application/dns-message");
        });
        // Binds a free loopback port before the thread starts listening, so port() is valid as
        // soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop() makes listen_after_bind return, and only then can the thread be joined.
    ~FakeDohUpstream() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    size_t connections() {
        std::lock_guard lock(mu_);
        return ports_.size();
    }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::mutex mu_;
    std::set<int> ports_;
    std::thread thread_;
};

TEST_F(TlsUpstreamTest, DnsOverHttps) {
    FakeDohUpstream doh(a, cert);
    // The certificate is for dot.test and 127.0.0.1: the URL names the address.
    std::string base = "https://127.0.0.1:";
    base += std::to_string(doh.port());
    // The URL's host is the IP address, which the certificate also covers, so verification passes.
    config.set("RelayNameServer", base + "/dns-query");
    start();
    for (uint16_t id = 1; id <= 10; ++id) {
        Answer r = ask(id, numbered("h", id));
        EXPECT_EQ(r.rcode, 0);
        EXPECT_EQ(r.ancount, 1);
        EXPECT_EQ(r.id, id);
    }
    // Ten queries over one connection, as seen from both sides.
    EXPECT_EQ(doh.connections(), 1u);
    EXPECT_EQ(status(0).connections, 1);

    // Another path answers 404: a network error with the status, and SERVFAIL.
    relayTo(base + "/other");
    // The 404 reply becomes SERVFAIL (2), and the error history records the HTTP status.
    EXPECT_EQ(ask(20, "x.example.com").rcode, 2);
    std::string line = histories.errorHistory.ListStrings().at(0);
    EXPECT_NE(line.find("HTTP status 404"), std::string::npos) << line;
}

}  // namespace
}  // namespace sv
