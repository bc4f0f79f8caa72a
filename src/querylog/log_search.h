// Searching the query log: filters, newest-first pages with a key cursor, the live tail, and
// streamed exports. Searches run on connections of their own, which never wait for the writer
// (readers of a WAL file see the last commit before they began).
//
// A search first turns the filter's texts into sets of dictionary ids (names containing the
// text; clients by address, name or group; outcomes by verdict, reason and upstream), then walks
// the rows newest first: through the name index when the set of names is small (one index range
// per name, merged), through the chunks a small set of clients appears in, else along the table. Every value from the filter is bound as a
// parameter or compared in code; none is ever part of a statement's text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "querylog/query_log_row.h"

namespace sv {

struct QueryLogFilter {
    std::string name;      // part of the query name (letter case does not matter)
    std::string client;    // an address (that client), or part of a client's address or name
    std::string group;     // the client's group, whole (letter case does not matter)
    std::optional<Verdict> verdict;
    std::optional<ReasonKind> reasonKind;
    std::string reason;    // part of the reason: list source, list, rule or error text
    std::optional<uint16_t> type;
    std::string upstream;  // part of the upstream's text
    int64_t from = 0;      // rows at or after this time (microseconds since the Unix epoch); 0: any
    int64_t to = 0;        // rows before this time; 0: any
};

struct QueryLogEntry {
    int64_t id = 0;    // the row's key: newer rows have larger keys; the paging cursor
    int64_t time = 0;  // microseconds since the Unix epoch
    std::string clientAddress;  // empty when addresses are not logged
    std::string clientName;
    std::string group;
    std::string name;
    uint16_t type = 0;
    uint16_t cls = 1;
    Verdict verdict = Verdict::Error;
    ReasonKind reasonKind = ReasonKind::None;
    std::string reason;
    std::string upstream;
    Transport transport = Transport::None;
    uint16_t rcode = 0;
    std::string answer;
    uint32_t duration = 0;  // microseconds
    Protocol protocol = Protocol::Udp;
};

struct QueryLogPage {
    std::vector<QueryLogEntry> rows;  // newest first
    int64_t next = 0;  // `before` of the next (older) page; 0 when there is none
};

enum class ExportFormat { Csv, JsonLines };

// Receives an export in pieces; an error stops the export and is returned by it.
using ExportSink = std::function<Error(std::string_view bytes)>;

class QueryLogReader {
public:
    // `generation` (optional) changes when the writer starts a new file; connections to the old
    // one are then let go.
    explicit QueryLogReader(std::string path, const std::atomic<uint64_t>* generation = nullptr);
    ~QueryLogReader();
    QueryLogReader(const QueryLogReader&) = delete;
    QueryLogReader& operator=(const QueryLogReader&) = delete;

    // The newest `limit` matching rows with a key below `before` (0: from the newest row).
    Result<QueryLogPage> search(const QueryLogFilter& filter, int64_t before, size_t limit);
    // The live tail: the newest `limit` matching rows with a key above `after`.
    Result<QueryLogPage> newer(const QueryLogFilter& filter, int64_t after, size_t limit);
    // Every matching row, newest first, to `sink` as it is read (a header line first for CSV);
    // rows that arrive during the export are not part of it.
    Error exportRows(const QueryLogFilter& filter, ExportFormat format, const ExportSink& sink);

    // Closes the connections not in use (the writer is about to move the file).
    void closeIdle();

private:
    struct Connection;
    struct ConnectionDeleter {
        void operator()(Connection* c) const;
    };
    using ConnectionPtr = std::unique_ptr<Connection, ConnectionDeleter>;

    ConnectionPtr acquire(Error& error);
    void release(ConnectionPtr c);
    Result<QueryLogPage> page(const QueryLogFilter& filter, int64_t before, int64_t after, size_t limit);

    std::string path_;
    const std::atomic<uint64_t>* generation_;
    std::mutex mu_;
    std::vector<ConnectionPtr> idle_;
};

}  // namespace sv
