// What the query-log tests share: quick writer settings, waiting, rows, and reading it all back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "querylog/query_log.h"

namespace sv::testing {

// "<prefix><n><suffix>" ("n12.example"), built by appending (GCC 12 warns wrongly about
// "text" + std::to_string(n)).
inline std::string numbered(std::string_view prefix, int64_t n, std::string_view suffix = "") {
    std::string s(prefix);
    s += std::to_string(n);
    s += suffix;
    return s;
}

inline int64_t nowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// A log in `dir` that commits every 20 ms and retries a pause after 50 ms.
inline QueryLogOptions quickOptions(const std::string& dir) {
    QueryLogOptions o;
    o.path = dir + "/querylog.db";
    o.batchInterval = std::chrono::milliseconds(20);
    o.pollInterval = std::chrono::milliseconds(1);
    o.retryInterval = std::chrono::milliseconds(50);
    o.lowPriority = false;
    return o;
}

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline bool waitWritten(const QueryLog& log, uint64_t rows) {
    return waitUntil([&] { return log.state().rowsWritten >= rows; });
}

// A relayed A query from 192.0.2.10 at `time`.
inline QueryLogRow rowAt(int64_t time, std::string_view name) {
    QueryLogRow r;
    r.time = time;
    r.name.set(name);
    r.type = 1;
    r.verdict = Verdict::Relayed;
    r.transport = Transport::Udp;
    r.upstream.set("192.0.2.53:53");
    const uint8_t a[4] = {192, 0, 2, 10};
    r.client = ClientIp::v4(a);
    r.duration = 1234;
    return r;
}

// Every matching row, newest first, page by page.
inline std::vector<QueryLogEntry> allRows(QueryLogReader& reader, const QueryLogFilter& filter = {},
                                          size_t pageSize = 1000) {
    std::vector<QueryLogEntry> rows;
    int64_t before = 0;
    for (;;) {
        Result<QueryLogPage> page = reader.search(filter, before, pageSize);
        if (page.error) return rows;
        rows.insert(rows.end(), page.value.rows.begin(), page.value.rows.end());
        if (!page.value.next) return rows;
        before = page.value.next;
    }
}

}  // namespace sv::testing
