// The query log: one row per answered query, kept in an SQLite file in the data directory,
// searchable from the admin, cheap for the DNS path.
//
// Road of a row: the DNS thread that answered fills a QueryLogRow and calls record(), which
// copies it into that thread's ring (row_rings) and returns; the writer thread (log_writer)
// drains the rings, stores the row's texts once each in dictionary tables and the row itself as
// integers, commits once per batch interval, and prunes by age and size between batches. The
// admin searches through reader() (log_search), on connections of its own.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "querylog/log_search.h"
#include "querylog/log_writer.h"
#include "querylog/query_log_options.h"
#include "querylog/query_log_row.h"
#include "querylog/query_log_status.h"
#include "querylog/row_rings.h"

namespace sv {

class QueryLog {
public:
    // Starts the writer thread unless the log is switched off. Opening the file happens on that
    // thread: nothing here waits for the disk.
    explicit QueryLog(QueryLogOptions options);
    // Writes what is waiting and closes the file (stop()).
    ~QueryLog();
    QueryLog(const QueryLog&) = delete;
    QueryLog& operator=(const QueryLog&) = delete;

    // The DNS path's one call: hands the row over without waiting, allocating or locking. False
    // when the row is not kept: the log is off or stopped, or the writer is behind (then the row
    // is counted as dropped).
    bool record(const QueryLogRow& row) { return accepting_.load(std::memory_order_relaxed) && rings_.push(row); }
    // Whether rows are being taken at all: the DNS path skips filling one when they are not.
    bool keeping() const { return accepting_.load(std::memory_order_relaxed); }

    // Writes the rows handed over so far, closes the file and ends the writer thread.
    void stop();

    // The state for the dashboard, with the counters.
    QueryLogState state() const;
    // Searches and exports.
    QueryLogReader& reader() { return reader_; }
    const QueryLogOptions& options() const { return options_; }

private:
    void writerThread();

    const QueryLogOptions options_;
    RowRings rings_;
    QueryLogShared shared_;
    QueryLogReader reader_;
    std::atomic<bool> accepting_{false};
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

}  // namespace sv
