// The query log's writer: the one thread that owns the database file. It drains the rings,
// turns each row's texts into dictionary ids, inserts the rows in one transaction per batch
// (a commit every batch interval or every so many rows), and between batches prunes old rows
// in small steps. A full disk or a lock held by another program pauses it (the rows meanwhile
// are dropped and counted) until a later try succeeds; a damaged file is kept aside and a fresh
// one started.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "querylog/dictionary_cache.h"
#include "querylog/query_log_options.h"
#include "querylog/query_log_row.h"
#include "querylog/query_log_status.h"
#include "querylog/row_rings.h"
#include "querylog/sqlite_db.h"

namespace sv {

class QueryLogReader;

// What the writer shares with the rest of the query log.
struct QueryLogShared {
    QueryLogReader* reader = nullptr;  // its idle connections are closed before the file is moved
    QueryLogStatus status;
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> dropped{0};  // by the writer (paused, or a batch that failed)
    std::atomic<uint64_t> pauses{0};
    std::atomic<uint64_t> writerCpuNanos{0};
    std::atomic<uint64_t> generation{0};  // a new file was started: readers reopen
};

class QueryLogWriter {
public:
    QueryLogWriter(const QueryLogOptions& options, QueryLogShared& shared);
    ~QueryLogWriter();
    QueryLogWriter(const QueryLogWriter&) = delete;
    QueryLogWriter& operator=(const QueryLogWriter&) = delete;

    // The thread's body: writes until `stop` is set, then writes what is left and closes.
    void run(RowRings& rings, const std::atomic<bool>& stop);

private:
    // Closed: no file yet; Paused: rows are dropped until retryAt_; Retrying: the next batch
    // tries again, and its commit ends the pause.
    enum class Mode { Closed, Writing, Paused, Retrying };
    struct Dictionary {
        Dictionary(const char* t, size_t capacity) : table(t), cache(capacity) {}
        const char* table;
        DictionaryCache cache;
        Statement find, insert, touch, clean, maxId;  // no touch: cleaned through its postings
        int64_t gcAfter = 0;  // the id the next clean-up slice starts after
    };

    int64_t now() const;
    void openDatabase();
    DbError openExisting(bool& fresh);
    DbError configure();
    DbError prepareStatements();
    void closeDatabase(bool leaveJournal = false);

    void write(std::vector<const QueryLogRow*>& rows);
    bool insertRow(const QueryLogRow& row);
    // Rows are counted in chunks: the chunk's first key, and a posting for each client in it.
    void newChunk(int64_t id);
    // Inserts the rows made so far (a statement takes kRowsPerInsert at once).
    void flushRows();
    void addToChunk(int64_t key, int64_t client);
    bool begin();
    void commit();
    void fail(const DbError& error);
    void pause(const std::string& reason);
    void keepDamagedAside(const std::string& reason);

    DictionaryCache::Entry* nameEntry(std::string_view name, int64_t key);
    int64_t clientId(const QueryLogRow& row, int64_t key);
    int64_t outcomeId(const QueryLogRow& row, int64_t key);
    int64_t answerId(std::string_view answer, int64_t key, DictionaryCache::Entry* name);
    // The entry (in the cache; null on failure), from the cache, the table, or a new row; `bind` binds the key's parts, and
    // for tables that keep the last use, parameter `lastParam` of the insert takes the row's key.
    template <class Bind>
    DictionaryCache::Entry* lookUp(Dictionary& d, std::string_view cacheKey, int64_t key, bool findable, int lastParam,
                                   Bind&& bind);
    void touch(Dictionary& d, DictionaryCache::Entry& e, int64_t key);

    // Retention: one small step; true when more is to do. `steady` paces the checks, `wall`
    // (microseconds since the Unix epoch) is the age limit's now.
    bool retentionStep(int64_t steady, int64_t wall);
    void cleanDictionaries();

    QueryLogOptions options_;
    QueryLogShared& shared_;
    Mode mode_ = Mode::Closed;
    int64_t retryAt_ = 0;
    uint64_t droppedAtPause_ = 0;
    int64_t lastPauseLine_ = INT64_MIN / 2;
    bool pauseLogged_ = false;  // this pause has its line, and its end gets one

    Database db_;
    int64_t epoch_ = 0;
    int64_t lastKey_ = 0;
    Statement begin_, commit_, rollback_, insert_, insertMany_, insertLag_, insertChunk_, insertPosting_;
    Statement oldest_, deleteOldest_, deleteLags_, oldestChunk_, deleteChunks_, clientIds_, deletePostings_;
    Statement vacuum_, pageCount_, freePages_;
    Dictionary names_{"names", 1 << 16};
    Dictionary clients_{"clients", 1 << 12};
    Dictionary outcomes_{"outcomes", 1 << 12};
    Dictionary answers_{"answers", 1 << 16};
    DbError failure_;  // the first failure of the row being written
    static constexpr size_t kRowsPerInsert = 32;
    std::array<std::array<int64_t, 8>, kRowsPerInsert> pending_{};  // rows' values, in column order
    size_t pendingRows_ = 0;
    int64_t chunk_ = 1;
    int64_t chunkRows_ = 0;
    std::unordered_set<int64_t> clientsInChunk_;

    bool replacing_ = false;  // a damaged file is being replaced
    bool inTransaction_ = false;
    int64_t transactionStart_ = 0;
    uint64_t transactionRows_ = 0;
    uint64_t rowsSincePrune_ = 0;
    bool pruningBySize_ = false;
    int64_t nextRetentionCheck_ = 0;
    int64_t nextDictionaryClean_ = 0;
    int64_t pageSize_ = 4096;
    std::string keyBuffer_;
};

// The writer thread's processor time so far; its name and, when asked, a lower priority
// (writer_thread_*.cpp).
uint64_t writerThreadCpuNanos();
void prepareWriterThread(bool lowPriority);

}  // namespace sv
