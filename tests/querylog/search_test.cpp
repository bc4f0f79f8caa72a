// Searching: the filters as a table, hostile filter texts, both ways of walking the rows,
// paging and the live tail while rows arrive, and exports.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "querylog/query_log.h"
#include "support/temp_dir.h"
#include "querylog/query_log_testing.h"

namespace sv {
namespace {

using testing::allRows;
using testing::TempDir;

// Checks the query log's search, tail reads and exports through its reader, on rows that are
// recorded into a temporary directory and awaited until written. The QueryLogSearch fixture
// records the seven fixture rows one millisecond apart, so each filter case can list the exact
// names it expects, newest first. The walk tests build logs of thousands of rows so that results
// span many pages. One of them keeps a producer thread recording while pages are read, then checks
// that newer() returns exactly the rows not yet shown. The export tests collect what the sink
// callback receives and count its lines and pieces.
struct Fixture {
    const char* name;
    Verdict verdict;
    ReasonKind kind;
    const char* reason;
    const char* upstream;
    uint16_t type;
    const char* client;
    const char* clientName;
    const char* group;
};

// Oldest first; row i is at t0 + i ms.
const Fixture kRows[] = {
    {"ads.tracker.example", Verdict::Blocked, ReasonKind::List, "custom blocklist", "", 1, "192.168.1.10", "tv", "kids"},
    {"www.example.com", Verdict::Relayed, ReasonKind::None, "", "192.0.2.53:53", 28, "192.168.1.11", "laptop", ""},
    {"cdn.example.net", Verdict::Cached, ReasonKind::None, "", "", 1, "192.168.1.10", "tv", "kids"},
    {"telemetry.vendor.example", Verdict::Blocked, ReasonKind::Source, "https://lists.example/hosts", "", 65, "fd00::5",
     "phone", "adults"},
    {"100%_sure.example", Verdict::Relayed, ReasonKind::None, "", "dns.quad9.example:853", 1, "192.168.1.12",
     "o'brien's pc", ""},
    {"o'reilly.example", Verdict::Error, ReasonKind::Timeout, "Relay Server Timeout", "192.0.2.53:53", 1,
     "192.168.1.11", "laptop", ""},
    {"xn--bcher-kva.example", Verdict::Local, ReasonKind::None, "", "", 15, "192.168.1.13", "", ""},
};

// Builds a complete row on top of testing::rowAt. Transport is Udp only when the upstream text is
// non-empty, so rows with "" get Transport::None. The client text is tried as IPv4 and then as
// IPv6; if neither parses, the client stays as rowAt set it.
QueryLogRow fixtureRow(const Fixture& f, int64_t time) {
    QueryLogRow r = testing::rowAt(time, f.name);
    r.verdict = f.verdict;
    r.reasonKind = f.kind;
    r.reason.set(f.reason);
    r.upstream.set(f.upstream);
    r.transport = *f.upstream ? Transport::Udp : Transport::None;
    r.type = f.type;
    uint8_t b[16];
    if (inet_pton(AF_INET, f.client, b) == 1) r.client = ClientIp::v4(b);
    else if (inet_pton(AF_INET6, f.client, b) == 1) r.client = ClientIp::v6(b);
    r.clientName.set(f.clientName);
    r.group.set(f.group);
    return r;
}

// Keeps the rows' order, so a comparison checks both which rows matched and that they came newest
// first.
std::vector<std::string> namesOf(const std::vector<QueryLogEntry>& rows) {
    std::vector<std::string> names;
    for (const QueryLogEntry& e : rows) names.push_back(e.name);
    return names;
}

class QueryLogSearch : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<QueryLog>(testing::quickOptions(dir_.path()));
        t0_ = testing::nowMicros() - 60'000'000;
        for (size_t i = 0; i < std::size(kRows); ++i) log_->record(fixtureRow(kRows[i], t0_ + int64_t(i) * 1000));
        // ASSERT ends the test here unless every row is written, since each case below counts on
        // all seven being searchable.
        ASSERT_TRUE(testing::waitWritten(*log_, std::size(kRows)));
    }

    TempDir dir_;
    std::unique_ptr<QueryLog> log_;
    int64_t t0_ = 0;
};

TEST_F(QueryLogSearch, FiltersFindTheirRowsNewestFirst) {
    struct Case {
        const char* what;
        QueryLogFilter filter;
        std::vector<std::string> want;
    };
    auto f = [](auto&& set) {
        QueryLogFilter filter;
        set(filter);
        return filter;
    };
    const std::vector<Case> cases = {
        {"no filter", {}, {"xn--bcher-kva.example", "o'reilly.example", "100%_sure.example", "telemetry.vendor.example",
                           "cdn.example.net", "www.example.com", "ads.tracker.example"}},
        {"name part", f([](auto& x) { x.name = "example.com"; }), {"www.example.com"}},
        {"name in another case", f([](auto& x) { x.name = "EXAMPLE.NET"; }), {"cdn.example.net"}},
        {"client address", f([](auto& x) { x.client = "192.168.1.10"; }), {"cdn.example.net", "ads.tracker.example"}},
        {"an address is not a prefix", f([](auto& x) { x.client = "192.168.1.1"; }), {}},
        {"IPv6 client", f([](auto& x) { x.client = "[fd00::5]"; }), {"telemetry.vendor.example"}},
        {"client name", f([](auto& x) { x.client = "TV"; }), {"cdn.example.net", "ads.tracker.example"}},
        {"group", f([](auto& x) { x.group = "KIDS"; }), {"cdn.example.net", "ads.tracker.example"}},
        {"verdict", f([](auto& x) { x.verdict = Verdict::Blocked; }), {"telemetry.vendor.example", "ads.tracker.example"}},
        {"verdict and reason kind", f([](auto& x) { x.verdict = Verdict::Blocked; x.reasonKind = ReasonKind::Source; }),
         {"telemetry.vendor.example"}},
        {"reason text", f([](auto& x) { x.reason = "Custom"; }), {"ads.tracker.example"}},
        {"upstream", f([](auto& x) { x.upstream = "quad9"; }), {"100%_sure.example"}},
        {"type", f([](auto& x) { x.type = 28; }), {"www.example.com"}},
        {"time range", f([this](auto& x) { x.from = t0_ + 2000; x.to = t0_ + 5000; }),
         {"100%_sure.example", "telemetry.vendor.example", "cdn.example.net"}},
        {"name and client", f([](auto& x) { x.name = "example"; x.client = "laptop"; }),
         {"o'reilly.example", "www.example.com"}},
        {"parts that exclude each other", f([](auto& x) { x.name = "ads"; x.verdict = Verdict::Cached; }), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(namesOf(allRows(log_->reader(), c.filter)), c.want);
    }
}

// Each text is set on the name, client, reason and upstream fields in turn, and every search must
// return without an error, but rows are compared only for the name field. "%" and "_" match only
// row 4, which holds both literally. "ads\0" finds nothing although "ads" alone would find row 0,
// so the NUL stays part of the text.
TEST_F(QueryLogSearch, FilterTextsAreOnlyText) {
    // Wildcards, quotes and NUL match only themselves; nothing is taken as SQL.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"%", {"100%_sure.example"}},
        {"_", {"100%_sure.example"}},
        {"'", {"o'reilly.example"}},
        {"\"", {}},
        {std::string("ads\0", 4), {}},
        {std::string("\0", 1), {}},
        {"%' OR '1'='1", {}},
        {"\\", {}},
        {"); DROP TABLE queries; --", {}},
    };
    for (const auto& [text, want] : cases) {
        for (int field = 0; field < 4; ++field) {
            QueryLogFilter filter;
            (field == 0 ? filter.name : field == 1 ? filter.client : field == 2 ? filter.reason : filter.upstream) = text;
            // A before of 0 starts from the newest row, and a limit of 100 covers all seven rows
            // in one page.
            Result<QueryLogPage> page = log_->reader().search(filter, 0, 100);
            ASSERT_FALSE(page.error) << page.error.message();
            if (field == 0) {
                EXPECT_EQ(namesOf(page.value.rows), want) << "name filter " << text;
            }
        }
    }
    QueryLogFilter quote;
    quote.client = "o'brien";
    EXPECT_EQ(namesOf(allRows(log_->reader(), quote)), std::vector<std::string>{"100%_sure.example"});
    EXPECT_EQ(allRows(log_->reader()).size(), std::size(kRows));
}

// Records 3000 rows 10 microseconds apart: even rows are named "bulk" plus i / 2 and odd rows
// "other" plus i / 2. Each of six filters is read with pages of 7 and of 100 rows, and both
// results must equal the list that want builds from the case's keep predicate.
TEST(QueryLogSearchWalk, EveryWayOfWalkingGivesTheSameRowsInOrderPageByPage) {
    TempDir dir;
    QueryLog log(testing::quickOptions(dir.path()));
    const int64_t t0 = testing::nowMicros() - 10'000'000;
    // Names: 1500 "bulk" names, more than the name index walk takes (the table is walked), of
    // which 111 start with "bulk7" (walked through the index). Clients: one in every seventh
    // row, one in every 500th (a few of the 1024-row chunks), the rest from a third.
    constexpr int kRows = 3000;
    // The i % 500 test comes first, so row 0, a multiple of both 500 and 7, gets client 3. That
    // gives client 3 to rows 0, 500, ..., 2500 (six rows), client 1 to the other 428 multiples of
    // 7, and client 2 to the rest.
    const auto clientOf = [](int i) -> uint8_t { return i % 500 == 0 ? 3 : i % 7 == 0 ? 1 : 2; };
    for (int i = 0; i < kRows; ++i) {
        QueryLogRow r = testing::rowAt(t0 + i * 10, (i % 2 ? "other" : "bulk") + std::to_string(i / 2) + ".example");
        const uint8_t a[4] = {10, 0, 0, clientOf(i)};
        r.client = ClientIp::v4(a);
        log.record(r);
    }
    ASSERT_TRUE(testing::waitWritten(log, kRows));
    auto want = [&](auto keep) {
        std::vector<std::string> names;
        for (int i = kRows - 1; i >= 0; --i)
            if (keep(i)) names.push_back((i % 2 ? "other" : "bulk") + std::to_string(i / 2) + ".example");
        return names;
    };
    struct Case {
        const char* what;
        QueryLogFilter filter;
        std::function<bool(int)> keep;
    };
    std::vector<Case> cases(6);
    cases[0] = {"many names", {}, [](int i) { return i % 2 == 0; }};
    cases[0].filter.name = "bulk";
    // "bulk7" can only match where the number starts with 7, because "bulk" comes right before it:
    // 7, 70 to 79 and 700 to 799 give 111 rows.
    cases[1] = {"few names", {}, [](int i) { return i % 2 == 0 && std::to_string(i / 2).starts_with("7"); }};
    cases[1].filter.name = "bulk7";
    cases[2] = {"a quiet client", {}, [&](int i) { return clientOf(i) == 3; }};
    cases[2].filter.client = "10.0.0.3";
    cases[3] = {"a busy client", {}, [&](int i) { return clientOf(i) == 1; }};
    cases[3].filter.client = "10.0.0.1";
    // from, t0 + 10000, is row 1000's time and that row is kept; to, t0 + 25000, is row 2500's
    // time and that row is left out, matching i < 2500.
    cases[4] = {"a client in a time range", {}, [&](int i) { return clientOf(i) == 1 && i >= 1000 && i < 2500; }};
    cases[4].filter.client = "10.0.0.1";
    cases[4].filter.from = t0 + 1000 * 10;
    cases[4].filter.to = t0 + 2500 * 10;
    cases[5] = {"names and a client", {}, [&](int i) { return i % 2 == 0 && clientOf(i) == 1; }};
    cases[5].filter.name = "bulk";
    cases[5].filter.client = "10.0.0.1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t page : {7, 100}) EXPECT_EQ(namesOf(allRows(log.reader(), c.filter, page)), want(c.keep));
    }
}

// Records 2000 old rows, then pages back 50 rows at a time from the newest while a producer thread
// records a new row every 200 microseconds. Every id shown must be new to the set, and the old
// rows must all come out in descending order despite the arrivals. After the producer stops, the
// ids from the pages and from the tail must add up to every row recorded.
TEST(QueryLogSearchWalk, PagesStayWholeAndTheTailCatchesUpWhileRowsArrive) {
    TempDir dir;
    QueryLog log(testing::quickOptions(dir.path()));
    const int64_t t0 = testing::nowMicros() - 10'000'000;
    constexpr int kOld = 2000;
    for (int i = 0; i < kOld; ++i) log.record(testing::rowAt(t0 + i * 10, "old" + std::to_string(i) + ".example"));
    ASSERT_TRUE(testing::waitWritten(log, kOld));

    std::atomic<bool> stop{false};
    std::atomic<int> added{0};
    std::thread producer([&] {
        for (int i = 0; !stop.load() && i < 100000; ++i) {
            log.record(testing::rowAt(testing::nowMicros(), "new" + std::to_string(i) + ".example"));
            added.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::set<int64_t> ids;
    std::vector<std::string> oldSeen;
    // newestShown is the largest id seen, where newer() starts; the tail check treats a larger id
    // as a newer row.
    int64_t before = 0, newestShown = 0;
    for (int pages = 0; pages < 1000; ++pages) {
        Result<QueryLogPage> page = log.reader().search({}, before, 50);
        ASSERT_FALSE(page.error) << page.error.message();
        for (const QueryLogEntry& e : page.value.rows) {
            EXPECT_TRUE(ids.insert(e.id).second) << "shown twice: " << e.name;
            if (e.name.starts_with("old")) oldSeen.push_back(e.name);
            newestShown = std::max(newestShown, e.id);
        }
        // A zero next means there is no older page; the loop is also capped at 1000 pages.
        if (!page.value.next) break;
        before = page.value.next;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(oldSeen.size(), size_t{kOld});
    // Old row i was recorded at t0 + i * 10, so old1999 must come first and old0 last.
    for (int i = 0; i < kOld; ++i) EXPECT_EQ(oldSeen[size_t(i)], "old" + std::to_string(kOld - 1 - i) + ".example");

    stop.store(true);
    producer.join();
    const int total = kOld + added.load();
    ASSERT_TRUE(testing::waitWritten(log, uint64_t(total)));
    // The tail from the newest row shown: exactly the rows not shown yet, newest first.
    Result<QueryLogPage> tail = log.reader().newer({}, newestShown, 100000);
    ASSERT_FALSE(tail.error);
    for (const QueryLogEntry& e : tail.value.rows) EXPECT_TRUE(ids.insert(e.id).second) << "tail repeats " << e.name;
    EXPECT_TRUE(std::is_sorted(tail.value.rows.begin(), tail.value.rows.end(),
                               [](const auto& a, const auto& b) { return a.id > b.id; }));
    EXPECT_EQ(ids.size(), size_t(total));
}

// Adds a blocked row copied from row 0, with quotes in its name, a comma in its client name and a
// reason that starts with "=". It then exports the blocked rows as CSV and as JSON lines, through
// a sink that returns an empty Error to let the export go on.
TEST_F(QueryLogSearch, ExportsStreamEveryMatchingRowAsCsvOrJsonLines) {
    QueryLogRow tricky = fixtureRow(kRows[0], t0_ + 100'000);
    tricky.name.set("say\"hi\".example");
    tricky.clientName.set("o'brien's pc, upstairs");
    tricky.reason.set("=cmd|' /C calc'!A0");
    log_->record(tricky);
    ASSERT_TRUE(testing::waitWritten(*log_, std::size(kRows) + 1));

    QueryLogFilter blocked;
    blocked.verdict = Verdict::Blocked;
    std::string csv;
    ASSERT_FALSE(log_->reader().exportRows(blocked, ExportFormat::Csv, [&](std::string_view b) {
        csv += b;
        return Error();
    }));
    const std::string header =
        "time,client,client_name,group,name,type,class,verdict,reason_kind,reason,upstream,transport,rcode,answer,"
        "duration_us,protocol\n";
    ASSERT_TRUE(csv.starts_with(header)) << csv;
    // One header line plus the three blocked rows: row 0, row 3 and the added row.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);
    // The quotes in the name are doubled and the field is quoted. The reason that starts with "="
    // gets an apostrophe in front and is quoted. The empty upstream and transport fields stay
    // empty.
    EXPECT_NE(csv.find(",\"say\"\"hi\"\".example\",A,IN,blocked,list,\"'=cmd|' /C calc'!A0\",,,NOERROR,,1234,UDP\n"),
              std::string::npos)
        << csv;
    // The comma forces quotes around the client name, while the group kids stays bare.
    EXPECT_NE(csv.find(",192.168.1.10,\"o'brien's pc, upstairs\",kids,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",telemetry.vendor.example,HTTPS,IN,blocked,source,https://lists.example/hosts,"),
              std::string::npos);

    std::string json;
    ASSERT_FALSE(log_->reader().exportRows(blocked, ExportFormat::JsonLines, [&](std::string_view b) {
        json += b;
        return Error();
    }));
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 3);
    EXPECT_NE(json.find("\"name\":\"say\\\"hi\\\".example\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"reason\":\"=cmd|' /C calc'!A0\""), std::string::npos) << json;
    EXPECT_TRUE(json.starts_with("{\"time\":\"")) << json;
}

// A JSON lines export of 3000 rows must reach the sink in more than three calls, each under 256
// KiB, with one line per row. A sink that returns an error is called only once, and exportRows
// returns that same error.
TEST(QueryLogExport, ALargeExportArrivesInPiecesAndASinkErrorStopsIt) {
    TempDir dir;
    QueryLog log(testing::quickOptions(dir.path()));
    const int64_t t0 = testing::nowMicros() - 10'000'000;
    constexpr int kRowsWritten = 3000;
    for (int i = 0; i < kRowsWritten; ++i) log.record(testing::rowAt(t0 + i, testing::numbered("n", i, ".example")));
    ASSERT_TRUE(testing::waitWritten(log, kRowsWritten));
    size_t pieces = 0, lines = 0, largest = 0;
    ASSERT_FALSE(log.reader().exportRows({}, ExportFormat::JsonLines, [&](std::string_view b) {
        ++pieces;
        largest = std::max(largest, b.size());
        lines += size_t(std::count(b.begin(), b.end(), '\n'));
        return Error();
    }));
    EXPECT_EQ(lines, size_t{kRowsWritten});
    EXPECT_GT(pieces, 3u);
    EXPECT_LT(largest, size_t{256 * 1024});
    size_t calls = 0;
    Error stopped = log.reader().exportRows({}, ExportFormat::Csv, [&](std::string_view) {
        ++calls;
        return Error("client went away");
    });
    EXPECT_EQ(stopped.message(), "client went away");
    EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace sv
