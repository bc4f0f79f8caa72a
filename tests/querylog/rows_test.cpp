// What a row keeps: every field of every verdict from the DNS side's hand-over back out of a
// search, the clients by privacy setting, and times that stay exact.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "querylog/log_export.h"
#include "querylog/query_log.h"
#include "support/temp_dir.h"
#include "querylog/query_log_testing.h"

namespace sv {
namespace {

using testing::allRows;
using testing::TempDir;

ClientIp ip(const char* text) {
    uint8_t b[16];
    if (inet_pton(AF_INET, text, b) == 1) return ClientIp::v4(b);
    inet_pton(AF_INET6, text, b);
    return ClientIp::v6(b);
}

struct RowCase {
    const char* what;
    Verdict verdict;
    ReasonKind kind;
    const char* reason;
    const char* upstream;
    Transport transport;
    uint16_t type, cls, rcode;
    const char* answer;
    Protocol protocol;
    const char* client;
};

// Everything that varies per row comes from n (name, duration, client name), and odd n get group
// "kids" while even n get an empty group. The same call later rebuilds the expected row for the
// comparison.
QueryLogRow rowOf(const RowCase& c, int64_t time, int n) {
    QueryLogRow r;
    r.time = time;
    r.duration = 100 + n;
    r.name.set("host" + std::to_string(n) + ".example.com");
    r.type = c.type;
    r.cls = c.cls;
    r.rcode = c.rcode;
    r.verdict = c.verdict;
    r.reasonKind = c.kind;
    r.reason.set(c.reason);
    r.upstream.set(c.upstream);
    r.transport = c.transport;
    r.answer.set(c.answer);
    r.protocol = c.protocol;
    r.client = ip(c.client);
    r.clientName.set("device " + std::to_string(n));
    r.group.set(n % 2 ? "kids" : "");
    return r;
}

// One row per verdict and reason kind: blocked (list, source, rule), cached, relayed, local answer
// and two errors. The cases also cover odd types, classes and rcodes, and IPv6 and mapped clients.
TEST(QueryLogRows, EveryVerdictComesBackWithAllItsFields) {
    const RowCase cases[] = {
        {"blocked by a list", Verdict::Blocked, ReasonKind::List, "custom blocklist", "", Transport::None, 1, 1, 0,
         "192.168.1.2", Protocol::Udp, "192.168.1.23"},
        {"blocked by a list source", Verdict::Blocked, ReasonKind::Source, "https://lists.example/hosts.txt", "",
         Transport::None, 28, 1, 3, "", Protocol::Tcp, "192.168.1.24"},
        {"blocked by a rule", Verdict::Blocked, ReasonKind::Rule, "||ads.*^", "", Transport::None, 65, 1, 0, "",
         Protocol::Udp, "fd00::24"},
        {"from the cache", Verdict::Cached, ReasonKind::None, "", "", Transport::None, 1, 1, 0,
         "93.184.216.34 93.184.216.35", Protocol::Udp, "192.168.1.25"},
        {"relayed over TLS", Verdict::Relayed, ReasonKind::None, "", "dns.example:853", Transport::Tls, 65, 1, 0,
         "cdn.example.net.", Protocol::Tls, "2001:db8::7"},
        {"local answer", Verdict::Local, ReasonKind::None, "router.lan", "", Transport::None, 1, 1, 0, "192.168.1.1",
         Protocol::Https, "192.168.1.26"},
        {"relay timed out", Verdict::Error, ReasonKind::Timeout, "Relay Server Timeout", "8.8.8.8:53", Transport::Udp,
         16, 3, 2, "", Protocol::Udp, "::ffff:192.168.1.27"},
        {"relay failed", Verdict::Error, ReasonKind::Failure, "connection refused", "9.9.9.9:443", Transport::Https,
         255, 255, 5, "", Protocol::Tcp, "10.0.0.1"},
    };
    TempDir dir;
    QueryLog log(testing::quickOptions(dir.path()));
    const int64_t t0 = testing::nowMicros();
    int n = 0;
    for (const RowCase& c : cases) {
        // The times are t0, t0+1000, ..., so the rows rise in time in the order they are recorded.
        ASSERT_TRUE(log.record(rowOf(c, t0 + n * 1000, n))) << c.what;
        ++n;
    }
    ASSERT_TRUE(testing::waitWritten(log, std::size(cases)));

    const std::vector<QueryLogEntry> got = allRows(log.reader());
    ASSERT_EQ(got.size(), std::size(cases));
    n = 0;
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QueryLogRow want = rowOf(c, t0 + n * 1000, n);
        // search gives newest first, so case n is at index size-1-n. With 8 cases, case 0 is at
        // index 7.
        const QueryLogEntry& e = got[std::size(cases) - 1 - n];  // newest first
        ++n;
        EXPECT_EQ(e.time, want.time);
        EXPECT_EQ(e.name, want.name.view());
        EXPECT_EQ(e.clientAddress, addressText(want.client));
        EXPECT_EQ(e.clientName, want.clientName.view());
        EXPECT_EQ(e.group, want.group.view());
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.cls, c.cls);
        EXPECT_EQ(e.verdict, c.verdict);
        EXPECT_EQ(e.reasonKind, c.kind);
        EXPECT_EQ(e.reason, c.reason);
        EXPECT_EQ(e.upstream, c.upstream);
        EXPECT_EQ(e.transport, c.transport);
        EXPECT_EQ(e.rcode, c.rcode);
        EXPECT_EQ(e.answer, c.answer);
        EXPECT_EQ(e.duration, want.duration);
        EXPECT_EQ(e.protocol, c.protocol);
    }
}

TEST(QueryLogRows, ClientsAreKeptAsThePrivacySettingSays) {
    struct Case {
        ClientLogging mode;
        const char* address;
        const char* wantAddress;
        const char* wantName;
    };
    const Case cases[] = {
        {ClientLogging::Full, "192.0.2.57", "192.0.2.57", "laptop"},
        {ClientLogging::Anonymised, "192.0.2.57", "192.0.2.0", ""},
        {ClientLogging::Anonymised, "2001:db8:1234:5678:9abc::1", "2001:db8:1234:5600::", ""},
        {ClientLogging::Anonymised, "::ffff:192.0.2.57", "::ffff:192.0.2.0", ""},
        {ClientLogging::None, "2001:db8::1", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(clientLoggingText(c.mode)) + " " + c.address);
        TempDir dir;
        QueryLogOptions o = testing::quickOptions(dir.path());
        o.clients = c.mode;
        QueryLog log(o);
        QueryLogRow r = testing::rowAt(testing::nowMicros(), "example.com");
        r.client = ip(c.address);
        r.clientName.set("laptop");
        r.group.set("kids");
        log.record(r);
        ASSERT_TRUE(testing::waitWritten(log, 1));
        // The writer is stopped before the files are scanned raw, and reading still works after
        // stop().
        log.stop();
        const std::vector<QueryLogEntry> got = allRows(log.reader());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].clientAddress, c.wantAddress);
        EXPECT_EQ(got[0].clientName, c.wantName);
        EXPECT_EQ(got[0].group, "kids");
        // Nothing of the full address is anywhere in the file.
        if (c.mode != ClientLogging::Full) {
            // The write-ahead log is searched too, since a committed row can still sit there and
            // not yet in the main file.
            const std::string bytes = testing::readAll(o.path) + testing::readAll(o.path + "-wal");
            // The full address as raw bytes, 4 or 16 of them, so it is found even when stored in
            // binary form and not as text.
            const std::string raw(reinterpret_cast<const char*>(r.client.bytes.data()), r.client.length());
            EXPECT_EQ(bytes.find(raw), std::string::npos);
            EXPECT_EQ(bytes.find("laptop"), std::string::npos);
        }
    }
}

// Three rows share one time, then a fourth with an earlier time is recorded later. Order follows
// the id, not the time, so the late row comes first with its time unchanged. The ids fall strictly
// down the list even where the times are equal.
TEST(QueryLogRows, TimesStayExactWhenRowsShareATimeOrComeLate) {
    TempDir dir;
    QueryLog log(testing::quickOptions(dir.path()));
    const int64_t t = testing::nowMicros();
    for (const char* name : {"a.example", "b.example", "c.example"}) log.record(testing::rowAt(t, name));
    ASSERT_TRUE(testing::waitWritten(log, 3));
    // Later than the rows above but with an earlier time (a clock set back): still after them.
    log.record(testing::rowAt(t - 5'000'000, "late.example"));
    ASSERT_TRUE(testing::waitWritten(log, 4));
    const std::vector<QueryLogEntry> got = allRows(log.reader());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].name, "late.example");
    EXPECT_EQ(got[0].time, t - 5'000'000);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(got[i].time, t);
        EXPECT_GT(got[i - 1].id, got[i].id);
    }
}

// Text fields have fixed byte limits and are cut on a UTF-8 boundary. 60 ASCII bytes plus two
// 2-byte é make 64, which is over the limit. The second é would be split, so it goes whole and 62
// bytes remain. A name is cut at 255 bytes.
TEST(QueryLogRows, NamesAreStoredInLowerCaseAndLongTextsAreCutOnACharacterBoundary) {
    QueryLogRow r;
    r.clientName.set(std::string(40, 'x') + std::string(20, 'a') + "\xc3\xa9\xc3\xa9");  // 64 bytes
    EXPECT_EQ(r.clientName.view().size(), 62u);  // the second é does not fit whole
    r.name.set(std::string(300, 'n'));
    EXPECT_EQ(r.name.view().size(), 255u);

    TempDir dir;
    QueryLog log(testing::quickOptions(dir.path()));
    // The name is recorded in mixed case and must come back fully lower case.
    log.record(testing::rowAt(testing::nowMicros(), "WWW.Example.COM"));
    ASSERT_TRUE(testing::waitWritten(log, 1));
    EXPECT_EQ(allRows(log.reader()).at(0).name, "www.example.com");
}

// With the log switched off, record() returns false, yet rowsDropped stays 0. The state is Off, no
// database file is created, and the reader still answers with an empty result.
TEST(QueryLogRows, SwitchedOffKeepsNothingAndMakesNoFile) {
    TempDir dir;
    QueryLogOptions o = testing::quickOptions(dir.path());
    o.enabled = false;
    QueryLog log(o);
    EXPECT_FALSE(log.record(testing::rowAt(testing::nowMicros(), "example.com")));
    EXPECT_EQ(log.state().kind, QueryLogState::Kind::Off);
    EXPECT_EQ(log.state().rowsDropped, 0u);
    EXPECT_FALSE(testing::exists(o.path));
    EXPECT_TRUE(allRows(log.reader()).empty());
}

}  // namespace
}  // namespace sv
