// The query log's tables: the rows hold small integers, and every name, client, outcome and
// answer text is stored once in a dictionary table.
//
// A row's key (its rowid) is its time in microseconds since the file's epoch (a day before the
// file was made, kept in `meta`), made unique and increasing by the writer: a row whose time is
// not after the last key gets the next key, and `lags` keeps the difference for those few rows,
// so the stored time stays exact. Newest first is then the table's own order, a time range is a
// key range, and a row never appears among keys a reader has already paged past.
//
// Rows are counted in chunks of 1024 (`chunks`: each chunk's first key), and chunks in buckets
// of 256 (each row's `bucket`). The name index is by bucket first: a batch of rows then changes
// only the few index pages of the current bucket, however large the log, instead of a page per
// name all over a history-wide index (which made every commit rewrite most of it). A search by
// name looks the names up bucket by bucket, newest first.
//
// Clients are few and each asks often, so instead of an index entry per row they have a posting
// per chunk they appear in (`client_chunks`): a search by client reads only those chunks.
//
// Clients are cleaned up through their postings; names, outcomes and answers keep the key of a
// row that used them (`last`, to within an hour).
#pragma once

#include <cstdint>

#include "querylog/sqlite_db.h"

namespace sv::querylog_schema {

// "SvQ1": tells our file from any other SQLite file.
inline constexpr int64_t kApplicationId = 0x53765131;
inline constexpr int64_t kVersion = 1;
inline constexpr int64_t kEpochLead = 86'400'000'000;  // the epoch is this long before creation
inline constexpr int64_t kChunkRows = 1024;
inline constexpr int kChunkBucketShift = 8;  // a bucket is 256 chunks

// Incremental vacuum lets the file give space back when the size limit is lowered. It can only
// be chosen in an empty file that is not in WAL mode yet.
DbError prepareEmpty(Database& db);
// Creates the tables in an empty file; `epoch` in microseconds since the Unix epoch.
DbError create(Database& db, int64_t epoch);

// Checks that the file is a query log of this version; an error with code SQLITE_NOTADB-like
// meaning (sqlite::isDamaged) when it is some other file, and the epoch when it is ours.
DbError check(Database& db, int64_t& epoch, bool& empty);

// A damaged-file error with this message.
DbError foreign(std::string message);

}  // namespace sv::querylog_schema
