// The query log on Windows: writes rows through the rings and the writer, searches and exports
// them, opens the file again, and keeps a damaged file aside. Prints "ok: ..." or "FAILED: ..."
// per check and exits with the number of failures.
// Usage: querylog_probe <empty directory>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "querylog/query_log.h"

namespace {

using namespace sv;

// Counts failed checks. main returns this count, so exit code 0 means every check passed.
int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    // Flushing after each check keeps the lines already printed if the run dies later.
    std::fflush(stdout);
    if (!ok) ++failures;
}

int64_t nowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

template <class Pred>
bool waitUntil(Pred pred) {
    // Polls every 10 ms up to 3000 times, about 30 s, then tests once more, so the result reflects
    // the last state.
    for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
}

QueryLogOptions options(const std::string& dir) {
    QueryLogOptions o;
    o.path = dir + "/querylog.db";
    // A 50 ms batch interval keeps the waits for rows to reach the file short.
    o.batchInterval = std::chrono::milliseconds(50);
    return o;
}

QueryLogRow row(int64_t time, const std::string& name, uint8_t host, Verdict verdict) {
    QueryLogRow r;
    r.time = time;
    r.name.set(name);
    r.type = 1;
    r.verdict = verdict;
    const uint8_t a[4] = {192, 168, 1, host};
    r.client = ClientIp::v4(a);
    // Only host 7 gets a client name, and the client-name filter below relies on that.
    r.clientName.set(host == 7 ? "living room tv" : "");
    // Blocked rows carry a list reason and no upstream; relayed rows carry an upstream, a
    // transport and an answer.
    if (verdict == Verdict::Blocked) {
        r.reasonKind = ReasonKind::List;
        r.reason.set("custom blocklist");
    } else {
        r.upstream.set("192.168.1.1:53");
        r.transport = Transport::Udp;
        r.answer.set("192.0.2.1");
    }
    return r;
}

// Reads 100 rows a page. Each page's next becomes the before bound of the following search, and a
// next of 0 ends the loop. An error returns 0, which fails whatever count the caller expects.
size_t countAll(QueryLogReader& reader, const QueryLogFilter& filter) {
    size_t n = 0;
    int64_t before = 0;
    for (;;) {
        Result<QueryLogPage> page = reader.search(filter, before, 100);
        if (page.error) return 0;
        n += page.value.rows.size();
        if (!page.value.next) return n;
        before = page.value.next;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    constexpr int kRows = 3000;
    {
        QueryLog log(options(dir));
        // Rows are spaced 1000 µs apart, starting 3 s back, so the last row lands at about the
        // present.
        const int64_t t0 = nowMicros() - kRows * 1000;
        // From two threads, as from two DNS workers.
        std::thread other([&] {
            // Odd i gives 1500 relayed rows from 192.168.1.8.
            for (int i = 1; i < kRows; i += 2)
                log.record(row(t0 + i * 1000, "n" + std::to_string(i) + ".example.com", 8, Verdict::Relayed));
        });
        // Even i gives 1500 rows from host 7. Each i divisible by 100 (0, 100 … 2900) is a blocked
        // tracker row, 30 in all, which is kRows / 100.
        for (int i = 0; i < kRows; i += 2)
            log.record(row(t0 + i * 1000, i % 100 == 0 ? "ads.tracker.example" : "n" + std::to_string(i) + ".example.com",
                           7, i % 100 == 0 ? Verdict::Blocked : Verdict::Relayed));
        other.join();
        // Adds one more row, from host 9, with a quote, % and _ in its name, for 3001 rows in all.
        log.record(row(t0 + kRows * 1000, "it's-100%_odd.example", 9, Verdict::Relayed));
        const bool written = waitUntil([&] { return log.state().rowsWritten == kRows + 1; });
        check(written, "rows written: " + std::to_string(log.state().rowsWritten));
        check(log.state().kind == QueryLogState::Kind::Writing, "state " + std::string(stateText(log.state().kind)));

        QueryLogReader& reader = log.reader();
        check(countAll(reader, {}) == kRows + 1, "all rows, page by page");
        QueryLogFilter name;
        name.name = "TRACKER";
        // The filter is given in capitals and must still find the 30 tracker rows.
        check(countAll(reader, name) == kRows / 100, "name filter");
        QueryLogFilter odd;
        odd.name = "'s-100%_";
        // Must match exactly one row, so the quote, % and _ have to be taken as literal
        // characters, not wildcards.
        Result<QueryLogPage> oddPage = reader.search(odd, 0, 10);
        check(!oddPage.error && oddPage.value.rows.size() == 1 && oddPage.value.rows[0].clientAddress == "192.168.1.9",
              "quotes, % and _ in a filter");
        QueryLogFilter client;
        client.client = "living room";
        // Host 7's 1500 rows are the only ones with a name containing "living room".
        check(countAll(reader, client) == kRows / 2, "client name filter");
        QueryLogFilter address;
        address.client = "192.168.1.8";
        address.verdict = Verdict::Relayed;
        check(countAll(reader, address) == kRows / 2, "client address and verdict filter");
        std::string csv;
        Error e = reader.exportRows(name, ExportFormat::Csv, [&](std::string_view b) {
            csv += b;
            return Error();
        });
        // The 30 matching rows must give 31 newlines, one line beyond the rows.
        check(!e && std::count(csv.begin(), csv.end(), '\n') == kRows / 100 + 1, "CSV export");
        check(csv.find(",192.168.1.7,living room tv,,ads.tracker.example,A,IN,blocked,list,custom blocklist,") !=
                  std::string::npos,
              "CSV row");
    }
    {
        // The next start keeps the file and its rows.
        QueryLog log(options(dir));
        // The reopened log must reach Writing, report no damaged path and still hold all 3001
        // rows.
        check(waitUntil([&] { return log.state().kind == QueryLogState::Kind::Writing; }), "reopened");
        check(log.state().damaged.empty(), "not damaged: " + log.state().damaged);
        check(countAll(log.reader(), {}) == kRows + 1, "rows kept");
    }
    {
        // A damaged file is kept aside and a fresh one started.
        const std::string damaged = dir + "/damaged";
        mkdir(damaged.c_str(), 0777);
        FILE* f = std::fopen((damaged + "/querylog.db").c_str(), "wb");
        // 8192 bytes of 'x' stand where the database file goes, and the log must treat them as
        // damaged.
        const std::string garbage(8192, 'x');
        std::fwrite(garbage.data(), 1, garbage.size(), f);
        std::fclose(f);
        QueryLog log(options(damaged));
        check(waitUntil([&] { return log.state().kind == QueryLogState::Kind::Writing; }), "fresh file started");
        // The damaged file is expected under a name containing "querylog.db.damaged-".
        check(log.state().damaged.find("querylog.db.damaged-") != std::string::npos, "kept aside: " + log.state().damaged);
        log.record(row(nowMicros(), "fresh.example", 7, Verdict::Relayed));
        check(waitUntil([&] { return log.state().rowsWritten == 1; }), "the fresh file takes rows");
    }
    std::printf("%d failures\n", failures);
    return failures;
}
