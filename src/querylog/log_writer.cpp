// The query log's writer thread: batches, dictionaries, retention, pauses and damaged files.
#include "querylog/log_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/file.h"
#include "core/log.h"
#include "querylog/client_privacy.h"
#include "querylog/log_search.h"
#include "querylog/schema.h"

namespace sv {
namespace {

constexpr size_t kDrainMax = 8192;                  // rows taken from the rings at once
constexpr int64_t kTouchMargin = 3'600'000'000;     // a dictionary entry's last use is kept to the hour
constexpr int64_t kMinPruneRows = 500;              // rows deleted in one retention step, at least ...
constexpr int64_t kMaxPruneRows = 10'000;           // ... and at most
constexpr int64_t kRetentionCheckEvery = 1'000'000;  // microseconds
constexpr int64_t kDictionaryCleanEvery = 10'000'000;
constexpr int64_t kDictionaryCleanWhilePruning = 100'000;
constexpr int64_t kDictionarySlice = 5000;  // ids looked at per table in one clean-up
constexpr int kBusyTimeoutMs = 100;
constexpr int64_t kDamagedRetry = 60'000'000;
constexpr int64_t kPauseLineEvery = 60'000'000;  // at most one "paused" line a minute
constexpr int64_t kDayMicros = 86'400'000'000;

int64_t systemNow() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t micros(std::chrono::milliseconds ms) { return ms.count() * 1000; }

// Intervals (batches, retries, checks) go by the steady clock; only row times and the age limit
// go by the wall clock.
int64_t steadyNow() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string reasonFor(const DbError& e) {
    if (sqlite::isFull(e.code)) return "disk full";
    if (sqlite::isBusy(e.code)) return "database locked by another program";
    return e.message;
}

int64_t idOf(const DictionaryCache::Entry* e) { return e ? e->id : 0; }

void appendSized(std::string& out, std::string_view s) {
    out += static_cast<char>(s.size());
    out += s;
}

}  // namespace

QueryLogWriter::QueryLogWriter(const QueryLogOptions& options, QueryLogShared& shared)
    : options_(options), shared_(shared) {}

QueryLogWriter::~QueryLogWriter() { closeDatabase(); }

int64_t QueryLogWriter::now() const { return options_.now ? options_.now() : systemNow(); }

void QueryLogWriter::run(RowRings& rings, const std::atomic<bool>& stop) {
    prepareWriterThread(options_.lowPriority);
    openDatabase();
    std::vector<const QueryLogRow*> rows;
    rows.reserve(kDrainMax);
    for (;;) {
        const bool stopping = stop.load(std::memory_order_acquire);
        rows.clear();
        rings.take(kDrainMax, rows);
        const int64_t t = steadyNow();
        if (mode_ == Mode::Paused && t >= retryAt_) {
            if (db_) mode_ = Mode::Retrying;
            else openDatabase();
        }
        if (!rows.empty()) write(rows);
        rings.release();
        if (inTransaction_ &&
            (stopping || t - transactionStart_ >= micros(options_.batchInterval) || transactionRows_ >= options_.batchRows))
            commit();
        const bool more = mode_ == Mode::Writing && !stopping && retentionStep(t, now());
        shared_.writerCpuNanos.store(writerThreadCpuNanos(), std::memory_order_relaxed);
        if (stopping && rows.empty()) break;
        if (rows.size() < kDrainMax && !more) std::this_thread::sleep_for(options_.pollInterval);
    }
    if (inTransaction_) commit();
    closeDatabase();
    shared_.status.setKind(QueryLogState::Kind::Stopped);
}

// ---- the file ----

void QueryLogWriter::openDatabase() {
    const bool wasPaused = mode_ == Mode::Paused;
    bool fresh = false;
    DbError e = openExisting(fresh);
    if (!e) e = prepareStatements();
    if (!e) {
        lastKey_ = db_.integer("SELECT max(id) FROM queries", 0);
        newChunk(db_.integer("SELECT max(id) FROM chunks", 0) + 1);
        mode_ = Mode::Writing;
        shared_.status.setKind(QueryLogState::Kind::Writing);
        if (wasPaused && pauseLogged_) log::info("Query log resumed");
        else log::infof("Query log %s: %s", fresh ? "started" : "opened", options_.path);
        return;
    }
    if (sqlite::isDamaged(e.code) && !replacing_) return keepDamagedAside(e.message);
    closeDatabase();
    pause(reasonFor(e));
}

DbError QueryLogWriter::openExisting(bool& fresh) {
    using namespace querylog_schema;
    fresh = false;
    const bool exists = !statPath(options_.path);
    DbError e = Database::open(options_.path, exists ? Database::Mode::ReadWrite : Database::Mode::ReadWriteCreate, db_);
    if (e) {
        // A file that is there but cannot be opened is as good as damaged; a missing directory
        // or a full disk is not.
        if (exists && !sqlite::isBusy(e.code) && !sqlite::isFull(e.code)) return foreign("unreadable: " + e.message);
        return e;
    }
    db_.setBusyTimeout(kBusyTimeoutMs);
    // Checked before anything is changed: a file that is not ours is kept aside as it was.
    bool empty = true;
    if (exists && (e = check(db_, epoch_, empty))) return e;
    if (empty && (e = prepareEmpty(db_))) return e;
    if ((e = configure())) return e;
    if (!empty) return {};
    fresh = true;
    epoch_ = now() - kEpochLead;
    return create(db_, epoch_);
}

DbError QueryLogWriter::configure() {
    Statement s;
    if (DbError e = db_.prepare("PRAGMA journal_mode = WAL", s)) return e;
    DbError e;
    const std::string mode = s.step(e) ? std::string(s.text(0)) : std::string();
    if (e) return e;
    if (mode != "wal") {
        DbError busy;
        busy.code = 5;  // SQLITE_BUSY: another program holds the file in another journal mode
        busy.message = "cannot switch to WAL mode (" + mode + ")";
        return busy;
    }
    // NORMAL: a commit survives the process being killed; only a power loss may take the last
    // batches back, never the file's consistency.
    if ((e = db_.exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -32768; PRAGMA secure_delete = FAST;"
                      "PRAGMA journal_size_limit = 67108864; PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 2147418112")))
        return e;
    if (options_.maxPageCount > 0 &&
        (e = db_.exec("PRAGMA max_page_count = " + std::to_string(options_.maxPageCount))))
        return e;
    pageSize_ = db_.integer("PRAGMA page_size", 4096);
    return {};
}

DbError QueryLogWriter::prepareStatements() {
    struct Prepared {
        Statement* statement;
        const char* sql;
    };
    std::string insertManySql = "INSERT INTO queries(id, name, client, type, outcome, answer, duration, bucket) VALUES";
    for (size_t i = 0; i < kRowsPerInsert; ++i) insertManySql += i ? ",(?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?)";
    const Prepared all[] = {
        {&begin_, "BEGIN IMMEDIATE"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        {&insert_, "INSERT INTO queries(id, name, client, type, outcome, answer, duration, bucket) VALUES(?,?,?,?,?,?,?,?)"},
        {&insertMany_, insertManySql.c_str()},
        {&insertLag_, "INSERT INTO lags(id, lag) VALUES(?1, ?2)"},
        {&insertChunk_, "INSERT INTO chunks(id, first) VALUES(?1, ?2)"},
        {&insertPosting_, "INSERT OR IGNORE INTO client_chunks(client, chunk) VALUES(?1, ?2)"},
        {&deleteLags_, "DELETE FROM lags WHERE id < coalesce((SELECT min(id) FROM queries), ?1)"},
        {&oldestChunk_, "SELECT max(id) FROM chunks WHERE first <= ?1"},
        {&deleteChunks_, "DELETE FROM chunks WHERE id < ?1"},
        {&clientIds_, "SELECT id FROM clients"},
        {&deletePostings_, "DELETE FROM client_chunks WHERE client = ?1 AND chunk < ?2"},
        {&oldest_, "SELECT min(id) FROM queries"},
        {&deleteOldest_, "DELETE FROM queries WHERE id IN (SELECT id FROM queries WHERE id < ?1 ORDER BY id LIMIT ?2)"},
        {&vacuum_, "PRAGMA incremental_vacuum(256)"},
        {&pageCount_, "PRAGMA page_count"},
        {&freePages_, "PRAGMA freelist_count"},
        {&names_.find, "SELECT id, last FROM names WHERE name = ?1"},
        {&names_.insert, "INSERT INTO names(name, last) VALUES(?1, ?2)"},
        {&names_.touch, "UPDATE names SET last = ?2 WHERE id = ?1"},
        {&names_.clean, "DELETE FROM names WHERE id > ?1 AND id <= ?2 AND last < ?3"},
        {&names_.maxId, "SELECT max(id) FROM names"},
        {&clients_.find, "SELECT id FROM clients WHERE address = ?1 AND name = ?2 AND grp = ?3"},
        {&clients_.insert, "INSERT INTO clients(address, name, grp) VALUES(?1, ?2, ?3)"},
        {&clients_.clean,
         "DELETE FROM clients WHERE id > ?1 AND id <= ?2 AND NOT EXISTS "
         "(SELECT 1 FROM client_chunks WHERE client = clients.id)"},
        {&clients_.maxId, "SELECT max(id) FROM clients"},
        {&outcomes_.find,
         "SELECT id, last FROM outcomes WHERE verdict = ?1 AND kind = ?2 AND reason = ?3 AND upstream = ?4 AND "
         "transport = ?5 AND rcode = ?6 AND protocol = ?7"},
        {&outcomes_.insert,
         "INSERT INTO outcomes(verdict, kind, reason, upstream, transport, rcode, protocol, last) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
        {&outcomes_.touch, "UPDATE outcomes SET last = ?2 WHERE id = ?1"},
        {&outcomes_.clean, "DELETE FROM outcomes WHERE id > ?1 AND id <= ?2 AND last < ?3"},
        {&outcomes_.maxId, "SELECT max(id) FROM outcomes"},
        {&answers_.insert, "INSERT INTO answers(answer, last) VALUES(?1, ?2)"},
        {&answers_.touch, "UPDATE answers SET last = ?2 WHERE id = ?1"},
        {&answers_.clean, "DELETE FROM answers WHERE id > ?1 AND id <= ?2 AND last < ?3"},
        {&answers_.maxId, "SELECT max(id) FROM answers"},
    };
    for (const Prepared& p : all)
        if (DbError e = db_.prepare(p.sql, *p.statement)) return e;
    return {};
}

void QueryLogWriter::closeDatabase(bool leaveJournal) {
    pendingRows_ = 0;
    for (Statement* s : {&begin_, &commit_, &rollback_, &insert_, &insertMany_, &insertLag_, &insertChunk_, &insertPosting_,
                         &oldest_, &deleteOldest_, &deleteLags_, &oldestChunk_, &deleteChunks_, &clientIds_,
                         &deletePostings_, &vacuum_, &pageCount_, &freePages_})
        *s = Statement();
    for (Dictionary* d : {&names_, &clients_, &outcomes_, &answers_}) {
        d->find = Statement();
        d->insert = Statement();
        d->touch = Statement();
        d->clean = Statement();
        d->maxId = Statement();
        d->cache.clear();
    }
    if (leaveJournal) db_.closeLeavingJournal();
    else db_.close();
    inTransaction_ = false;
    transactionRows_ = 0;
}

void QueryLogWriter::keepDamagedAside(const std::string& reason) {
    closeDatabase(true);
    // Readers let go of the old file (Windows cannot move a file that is open).
    shared_.generation.fetch_add(1);
    if (shared_.reader) shared_.reader->closeIdle();
    Result<std::string> kept = keepDamagedFile(options_.path, Error(reason));
    if (kept.error) {
        pause("damaged database cannot be moved aside: " + kept.error.message());
        retryAt_ = steadyNow() + kDamagedRetry;
        return;
    }
    // The journal belongs to the damaged file: it goes with it, and must not be replayed into
    // the fresh one.
    const std::string wal = options_.path + "-wal";
    if (std::rename(wal.c_str(), (kept.value + "-wal").c_str()) != 0) std::remove(wal.c_str());
    std::remove((options_.path + "-shm").c_str());
    if (!statPath(wal)) {
        pause("the journal of the damaged database cannot be moved aside: " + wal);
        retryAt_ = steadyNow() + kDamagedRetry;
        return;
    }
    const std::string text = format("Query log database %s could not be used (%s); it is kept as %s and a new one is started",
                                    options_.path, reason, kept.value);
    log::error(text);
    shared_.status.setDamaged(text);
    replacing_ = true;
    openDatabase();
    replacing_ = false;
}

// ---- batches ----

void QueryLogWriter::write(std::vector<const QueryLogRow*>& rows) {
    if (mode_ != Mode::Writing && mode_ != Mode::Retrying) {
        shared_.dropped.fetch_add(rows.size(), std::memory_order_relaxed);
        return;
    }
    // Rows from several threads interleave; in time order they keep their own times as keys.
    std::stable_sort(rows.begin(), rows.end(), [](const QueryLogRow* a, const QueryLogRow* b) { return a->time < b->time; });
    for (size_t i = 0; i < rows.size(); ++i) {
        if ((!inTransaction_ && !begin()) || !insertRow(*rows[i])) {
            shared_.dropped.fetch_add(rows.size() - i, std::memory_order_relaxed);
            return;
        }
        if (transactionRows_ >= options_.batchRows) commit();
    }
}

bool QueryLogWriter::begin() {
    if (DbError e = begin_.run()) {
        fail(e);
        return false;
    }
    inTransaction_ = true;
    transactionStart_ = steadyNow();
    transactionRows_ = 0;
    return true;
}

void QueryLogWriter::commit() {
    flushRows();
    if (failure_) return fail(DbError(failure_));
    if (DbError e = commit_.run()) return fail(e);
    inTransaction_ = false;
    shared_.written.fetch_add(transactionRows_, std::memory_order_relaxed);
    rowsSincePrune_ += transactionRows_;
    transactionRows_ = 0;
    if (mode_ == Mode::Retrying) {
        mode_ = Mode::Writing;
        shared_.status.setKind(QueryLogState::Kind::Writing);
        if (pauseLogged_)
            log::infof("Query log resumed; %d rows were dropped while it was paused",
                       shared_.dropped.load() - droppedAtPause_);
    }
}

void QueryLogWriter::fail(const DbError& error) {
    pendingRows_ = 0;
    if (inTransaction_) {
        // Some failures end the transaction themselves; the rollback then has nothing to do.
        (void)rollback_.run();
        inTransaction_ = false;
        shared_.dropped.fetch_add(transactionRows_, std::memory_order_relaxed);
        transactionRows_ = 0;
    }
    // The rolled-back transaction may have added or touched dictionary entries, and started the
    // chunk or added postings to it.
    for (Dictionary* d : {&names_, &clients_, &outcomes_, &answers_}) d->cache.clear();
    newChunk(chunk_ + 1);
    failure_ = {};
    if (sqlite::isDamaged(error.code)) return keepDamagedAside(error.message);
    pause(reasonFor(error));
}

void QueryLogWriter::pause(const std::string& reason) {
    const bool already = mode_ == Mode::Paused || mode_ == Mode::Retrying;
    const int64_t t = steadyNow();
    mode_ = Mode::Paused;
    retryAt_ = t + micros(options_.retryInterval);
    if (already) return;
    shared_.pauses.fetch_add(1);
    droppedAtPause_ = shared_.dropped.load();
    shared_.status.setPaused(reason);
    // A disk that is just about full lets a small batch through now and then: one line for the
    // pause, and no more while it comes and goes.
    pauseLogged_ = t - lastPauseLine_ >= kPauseLineEvery;
    if (!pauseLogged_) return;
    lastPauseLine_ = t;
    log::warnf("Query log paused: %s; queries are answered as before but not logged until it can write again", reason);
}

bool QueryLogWriter::insertRow(const QueryLogRow& row) {
    const int64_t t = row.time - epoch_;
    const int64_t key = std::max(t, lastKey_ + 1);
    char lower[sizeof row.name.bytes];
    const std::string_view name = row.name.view();
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    DictionaryCache::Entry* nameRow = nameEntry({lower, name.size()}, key);
    const int64_t nameRef = idOf(nameRow);
    const int64_t clientRef = clientId(row, key);
    const int64_t outcomeRef = outcomeId(row, key);
    const int64_t answerRef = row.answer.empty() ? 0 : answerId(row.answer.view(), key, nameRow);
    if (!failure_) {
        // The class is almost always IN; stored beside the type as (class XOR 1) it then takes no room.
        const int64_t type = int64_t{row.type} | (int64_t{static_cast<uint16_t>(row.cls ^ 1)} << 16);
        pending_[pendingRows_++] = {key,       nameRef, clientRef, type, outcomeRef, answerRef, int64_t{row.duration},
                                    chunk_ >> querylog_schema::kChunkBucketShift};
        if (pendingRows_ == kRowsPerInsert) flushRows();
    }
    if (!failure_ && key != t) failure_ = insertLag_.bind(1, key).bind(2, key - t).run();
    if (!failure_) addToChunk(key, clientRef);
    if (failure_) {
        fail(DbError(failure_));
        return false;
    }
    lastKey_ = key;
    ++transactionRows_;
    return true;
}

void QueryLogWriter::newChunk(int64_t id) {
    chunk_ = id;
    chunkRows_ = 0;
    clientsInChunk_.clear();
}

void QueryLogWriter::addToChunk(int64_t key, int64_t client) {
    if (chunkRows_ == 0) failure_ = insertChunk_.bind(1, chunk_).bind(2, key).run();
    if (!failure_ && clientsInChunk_.insert(client).second)
        failure_ = insertPosting_.bind(1, client).bind(2, chunk_).run();
    if (failure_) return;
    if (++chunkRows_ == querylog_schema::kChunkRows) newChunk(chunk_ + 1);
}

void QueryLogWriter::flushRows() {
    // Many rows to one statement: the statement's own cost is paid once for all of them.
    size_t done = 0;
    while (!failure_ && done < pendingRows_) {
        Statement& s = pendingRows_ - done >= kRowsPerInsert ? insertMany_ : insert_;
        const size_t n = &s == &insertMany_ ? kRowsPerInsert : 1;
        for (size_t r = 0; r < n; ++r) {
            const std::array<int64_t, 8>& v = pending_[done + r];
            const int base = static_cast<int>(r * v.size());
            for (size_t c = 0; c < v.size(); ++c) {
                // No answer is NULL, which takes no room.
                if (c == 5 && v[c] == 0) s.bindNull(base + 6);
                else s.bind(base + static_cast<int>(c) + 1, v[c]);
            }
        }
        failure_ = s.run();
        done += n;
    }
    pendingRows_ = 0;
}

// ---- dictionaries ----

template <class Bind>
DictionaryCache::Entry* QueryLogWriter::lookUp(Dictionary& d, std::string_view cacheKey, int64_t key, bool findable,
                                               int lastParam, Bind&& bind) {
    if (failure_) return nullptr;
    if (DictionaryCache::Entry* e = d.cache.find(cacheKey)) {
        touch(d, *e, key);
        return e;
    }
    DictionaryCache::Entry entry;
    bool found = false;
    if (findable) {
        bind(d.find);
        if (d.find.step(failure_)) {
            entry = {d.find.integer(0), lastParam ? d.find.integer(1) : key};
            found = true;
        }
        d.find.reset();
        if (failure_) return nullptr;
    }
    if (!found) {
        bind(d.insert);
        if (lastParam) d.insert.bind(lastParam, key);
        if ((failure_ = d.insert.run())) return nullptr;
        entry = {db_.lastInsertId(), key};
    }
    DictionaryCache::Entry& e = d.cache.add(cacheKey, entry);
    touch(d, e, key);
    return &e;
}


void QueryLogWriter::touch(Dictionary& d, DictionaryCache::Entry& e, int64_t key) {
    // The last use only needs to be right to within the margin: one update an hour at most.
    if (!d.touch || key - e.last <= kTouchMargin || failure_) return;
    d.touch.bind(1, e.id).bind(2, key);
    if ((failure_ = d.touch.run())) return;
    e.last = key;
}

DictionaryCache::Entry* QueryLogWriter::nameEntry(std::string_view name, int64_t key) {
    return lookUp(names_, name, key, true, 2, [&](Statement& s) { s.bind(1, name); });
}

int64_t QueryLogWriter::clientId(const QueryLogRow& row, int64_t key) {
    const ClientIp address = loggedAddress(row.client, options_.clients);
    const std::string_view name = options_.clients == ClientLogging::Full ? row.clientName.view() : std::string_view{};
    const std::string_view group = row.group.view();
    keyBuffer_.clear();
    appendSized(keyBuffer_, {reinterpret_cast<const char*>(address.bytes.data()), address.length()});
    appendSized(keyBuffer_, name);
    keyBuffer_ += group;
    return idOf(lookUp(clients_, keyBuffer_, key, true, 0, [&](Statement& s) {
        s.bindBlob(1, address.bytes.data(), address.length()).bind(2, name).bind(3, group);
    }));
}

int64_t QueryLogWriter::outcomeId(const QueryLogRow& row, int64_t key) {
    keyBuffer_.clear();
    keyBuffer_ += static_cast<char>(row.verdict);
    keyBuffer_ += static_cast<char>(row.reasonKind);
    keyBuffer_ += static_cast<char>(row.transport);
    keyBuffer_ += static_cast<char>(row.protocol);
    keyBuffer_ += static_cast<char>(row.rcode & 0xff);
    keyBuffer_ += static_cast<char>(row.rcode >> 8);
    appendSized(keyBuffer_, row.reason.view());
    keyBuffer_ += row.upstream.view();
    return idOf(lookUp(outcomes_, keyBuffer_, key, true, 8, [&](Statement& s) {
        s.bind(1, int64_t{static_cast<uint8_t>(row.verdict)})
            .bind(2, int64_t{static_cast<uint8_t>(row.reasonKind)})
            .bind(3, row.reason.view())
            .bind(4, row.upstream.view())
            .bind(5, int64_t{static_cast<uint8_t>(row.transport)})
            .bind(6, int64_t{row.rcode})
            .bind(7, int64_t{static_cast<uint8_t>(row.protocol)});
    }));
}

int64_t QueryLogWriter::answerId(std::string_view answer, int64_t key, DictionaryCache::Entry* name) {
    // A name mostly gets the answer it got the last time: that one is remembered with the name.
    const uint64_t hash = std::hash<std::string_view>{}(answer) | 1;
    if (name && name->answerHash == hash) {
        if (key - name->answerLast > kTouchMargin && !failure_) {
            failure_ = answers_.touch.bind(1, name->answerId).bind(2, key).run();
            name->answerLast = key;
        }
        return name->answerId;
    }
    // Answers are many and never searched: no index to find an old one, only the caches. After
    // a restart an answer may be stored twice, which costs a little room and nothing else.
    DictionaryCache::Entry* e = lookUp(answers_, answer, key, false, 2, [&](Statement& s) { s.bind(1, answer); });
    if (!e) return 0;
    if (name) {
        name->answerHash = hash;
        name->answerId = e->id;
        name->answerLast = e->last;
    }
    return e->id;
}

// ---- retention ----

bool QueryLogWriter::retentionStep(int64_t steady, int64_t wall) {
    if (steady < nextRetentionCheck_) return false;
    // Rows still waiting for their insert must be in the table before anything looks at it.
    flushRows();
    if (failure_) {
        fail(DbError(failure_));
        return false;
    }
    DbError e;
    const int64_t oldest = oldest_.step(e) && !oldest_.isNull(0) ? oldest_.integer(0) : -1;
    oldest_.reset();
    const int64_t pages = pageCount_.step(e) ? pageCount_.integer(0) : 0;
    pageCount_.reset();
    const int64_t free = freePages_.step(e) ? freePages_.integer(0) : 0;
    freePages_.reset();
    if (e) {
        fail(e);
        return false;
    }
    const int64_t cutoff = wall - options_.retentionDays * kDayMicros - epoch_;
    const bool ageDue = oldest >= 0 && oldest < cutoff;
    const int64_t used = (pages - free) * pageSize_;
    // Once over the limit, down to 95% of it, so that it is not pruned again at every batch.
    if (used > options_.maxBytes) pruningBySize_ = true;
    else if (used <= options_.maxBytes / 20 * 19) pruningBySize_ = false;
    // The last hour's rows stay whatever the size: their names and answers could not go with them
    // yet (their last use is kept to the hour), so taking them would free little and lose much.
    const int64_t sizeBound = lastKey_ - kTouchMargin;
    pruningBySize_ = pruningBySize_ && oldest >= 0 && oldest < sizeBound;
    const bool shrinkDue = pages * pageSize_ > options_.maxBytes && free > 0;
    if (!ageDue && !pruningBySize_ && !shrinkDue) {
        rowsSincePrune_ = 0;
        nextRetentionCheck_ = steady + kRetentionCheckEvery;
        if (steady >= nextDictionaryClean_) {
            nextDictionaryClean_ = steady + kDictionaryCleanEvery;
            cleanDictionaries();
        }
        return false;
    }
    if (!inTransaction_ && !begin()) return false;
    // About as many rows as came in since the last step, so pruning keeps up with writing.
    const int64_t rows = std::clamp(static_cast<int64_t>(rowsSincePrune_), kMinPruneRows, kMaxPruneRows);
    rowsSincePrune_ = 0;
    if (ageDue || pruningBySize_) {
        deleteOldest_.bind(1, pruningBySize_ ? std::max(cutoff, sizeBound) : cutoff).bind(2, rows);
        e = deleteOldest_.run();
        if (!e) e = deleteLags_.bind(1, lastKey_ + 1).run();
        // The entries of the deleted rows' names and clients go soon after them; at once when
        // it is the size that is being brought down.
        nextDictionaryClean_ =
            pruningBySize_ ? 0 : std::min(nextDictionaryClean_, steady + kDictionaryCleanWhilePruning);
    } else {
        e = vacuum_.run();
    }
    if (e) {
        fail(e);
        return false;
    }
    if (steady >= nextDictionaryClean_) {
        nextDictionaryClean_ = steady + kDictionaryCleanEvery;
        cleanDictionaries();
    }
    return true;
}

void QueryLogWriter::cleanDictionaries() {
    // Clients without rows are found through their postings. Names, outcomes and answers whose
    // last use is older than the oldest row (by more than the margin to which the last use is
    // kept) have no row left.
    DbError e;
    const int64_t oldest = oldest_.step(e) && !oldest_.isNull(0) ? oldest_.integer(0) : lastKey_ + 1;
    oldest_.reset();
    if (e) return fail(e);
    const int64_t threshold = oldest - kTouchMargin;
    if (!inTransaction_ && !begin()) return;
    // Chunks wholly older than the oldest row go, and the clients' postings for them.
    const int64_t oldestChunk = oldestChunk_.bind(1, oldest).step(e) ? oldestChunk_.integer(0) : 0;
    oldestChunk_.reset();
    if (!e && oldestChunk > 0) e = deleteChunks_.bind(1, oldestChunk).run();
    std::vector<int64_t> clients;
    while (!e && oldestChunk > 0 && clientIds_.step(e)) clients.push_back(clientIds_.integer(0));
    clientIds_.reset();
    for (size_t i = 0; !e && i < clients.size(); ++i) e = deletePostings_.bind(1, clients[i]).bind(2, oldestChunk).run();
    if (e) return fail(e);
    for (Dictionary* d : {&names_, &clients_, &outcomes_, &answers_}) {
        const bool byLastUse = static_cast<bool>(d->touch);
        const int64_t maxId = d->maxId.step(e) ? d->maxId.integer(0) : 0;
        d->maxId.reset();
        const int64_t after = d->gcAfter;
        const int64_t upTo = after + kDictionarySlice;
        if (!e) {
            d->clean.bind(1, after).bind(2, upTo);
            if (byLastUse) d->clean.bind(3, threshold);
            e = d->clean.run();
        }
        if (e) return fail(e);
        d->cache.eraseIf([&](const DictionaryCache::Entry& x) {
            return x.id > after && x.id <= upTo && (!byLastUse || x.last < threshold);
        });
        if (d == &answers_)
            names_.cache.forEach([&](DictionaryCache::Entry& x) {
                if (x.answerId > after && x.answerId <= upTo && x.answerLast < threshold) x.answerHash = 0;
            });
        d->gcAfter = upTo >= maxId ? 0 : upTo;
    }
}

}  // namespace sv
