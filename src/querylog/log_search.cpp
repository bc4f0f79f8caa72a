// Query-log searches: filter resolution, the newest-first walk, row fetches and exports.
#include "querylog/log_search.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <functional>

#include "core/file.h"
#include "core/text.h"
#include "querylog/client_privacy.h"
#include "querylog/log_export.h"
#include "querylog/schema.h"
#include "querylog/sqlite_db.h"

namespace sv {
namespace {

// Up to this many ids, a set is walked through its index or postings, one range per id (names:
// per id and bucket).
constexpr size_t kNameMergeLimit = 300;
constexpr size_t kMergeLimit = 1000;
constexpr size_t kChunkBatch = 64;  // chunks of a client search looked up at once
constexpr size_t kMaxLimit = 10'000;
constexpr size_t kExportPage = 500;
constexpr size_t kExportFlush = 64 * 1024;
enum Set { kNames = 0, kClients = 1, kOutcomes = 2 };

// The ids that a filter lets through, for one dictionary; `all` when it does not filter.
struct IdSet {
    bool all = true;
    std::vector<int64_t> ids;
    std::vector<uint8_t> member;  // by id

    void reset() {
        all = true;
        ids.clear();
    }
    void start(int64_t maxId) {
        all = false;
        ids.clear();
        member.assign(static_cast<size_t>(std::max<int64_t>(maxId, 0)) + 1, 0);
    }
    void add(int64_t id) {
        if (id < 0 || static_cast<size_t>(id) >= member.size()) return;
        member[static_cast<size_t>(id)] = 1;
        ids.push_back(id);
    }
    bool has(int64_t id) const {
        return all || (id >= 0 && static_cast<size_t>(id) < member.size() && member[static_cast<size_t>(id)]);
    }
};

bool containsFolded(std::string_view haystack, std::string_view lowerNeedle) {
    return lowerAscii(haystack).find(lowerNeedle) != std::string::npos;
}

// The filter's client text as an address, when it is one ("192.0.2.1", "2001:db8::1", "[2001:db8::1]").
std::optional<ClientIp> parseAddress(std::string_view text) {
    text = trimSpace(text);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const std::string s(text);
    uint8_t bytes[16];
    if (inet_pton(AF_INET, s.c_str(), bytes) == 1) return ClientIp::v4(bytes);
    if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) return ClientIp::v6(bytes);
    return std::nullopt;
}

ClientIp addressOf(std::string_view blob) {
    if (blob.size() == 4) return ClientIp::v4(reinterpret_cast<const uint8_t*>(blob.data()));
    if (blob.size() == 16) return ClientIp::v6(reinterpret_cast<const uint8_t*>(blob.data()));
    return {};
}

bool sameAddress(const ClientIp& a, const ClientIp& b) {
    return a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), a.length()) == 0;
}

Error searchError(const DbError& e) { return Error("query log search failed: " + e.message); }

}  // namespace

struct QueryLogReader::Connection {
    Database db;
    uint64_t generation = 0;
    int64_t epoch = 0;
    Statement dense, byName, chunksOf, chunkBelow, chunkFirst, chunkEnd, fetch, names, maxName, clients, outcomes;
    std::array<IdSet, 3> sets;  // read by ql_in() during a search

    // The newest `want` keys of the resolved sets' rows with keys in (after, before), and the
    // filter's time range and type.
    DbError findKeys(const QueryLogFilter& f, int64_t before, int64_t after, size_t want, std::vector<int64_t>& keys);
    // The same for a small set of names: their index ranges, bucket by bucket, newest first.
    DbError walkNames(const std::vector<int64_t>& ids, int64_t low, int64_t high, int64_t type, size_t want,
                      std::vector<int64_t>& keys);
    // The same for a set of clients: the newest chunks they appear in, each read along the table.
    DbError walkChunks(const std::vector<int64_t>& ids, int64_t low, int64_t high, int64_t type, size_t want,
                       std::vector<int64_t>& keys);
};

void QueryLogReader::ConnectionDeleter::operator()(Connection* c) const { delete c; }

namespace {

// ql_in(set, id): whether the id is in the search's set.
void qlIn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* sets = static_cast<const std::array<IdSet, 3>*>(sqlite3_user_data(ctx));
    const int set = sqlite3_value_int(argv[0]);
    const bool in = set >= 0 && set < 3 && (*sets)[static_cast<size_t>(set)].has(sqlite3_value_int64(argv[1]));
    sqlite3_result_int(ctx, in ? 1 : 0);
}

// The conditions every walk shares: ?1 keys below, ?2 keys above, ?3 the type (-1: any),
// ?4 how many; the id sets through ql_in().
constexpr std::string_view kConditions =
    "id < ?1 AND id > ?2 AND (?3 < 0 OR (type & 65535) = ?3) AND ql_in(0, name) AND ql_in(1, client) "
    "AND ql_in(2, outcome) ORDER BY id DESC LIMIT ?4";

DbError prepareWith(Database& db, std::string_view head, Statement& out) {
    std::string sql(head);
    sql += kConditions;
    return db.prepare(sql, out);
}

DbError resolve(Statement& names, Statement& maxName, Statement& clients, Statement& outcomes,
                std::array<IdSet, 3>& sets, const QueryLogFilter& f) {
    for (IdSet& s : sets) s.reset();
    DbError e;
    if (!f.name.empty()) {
        const int64_t maxId = maxName.step(e) ? maxName.integer(0) : 0;
        maxName.reset();
        if (e) return e;
        sets[kNames].start(maxId);
        // instr() compares bytes: quotes, %, _ and NUL in the text are only themselves.
        names.bind(1, lowerAscii(f.name));
        while (names.step(e)) sets[kNames].add(names.integer(0));
        names.reset();
        if (e) return e;
    }
    if (!f.client.empty() || !f.group.empty()) {
        const std::optional<ClientIp> address = parseAddress(f.client);
        const std::optional<ClientIp> network = address ? std::optional(anonymised(*address)) : std::nullopt;
        const std::string client = lowerAscii(f.client);
        const std::string group = lowerAscii(f.group);
        std::vector<int64_t> ids;
        int64_t maxId = 0;
        while (clients.step(e)) {
            const int64_t id = clients.integer(0);
            maxId = std::max(maxId, id);
            const ClientIp stored = addressOf(clients.blob(1));
            if (!group.empty() && lowerAscii(clients.text(3)) != group) continue;
            if (!client.empty()) {
                // An address finds that client, also when only its network was logged.
                const bool match = address ? sameAddress(stored, *address) || sameAddress(stored, *network)
                                           : containsFolded(addressText(stored), client) ||
                                                 containsFolded(clients.text(2), client);
                if (!match) continue;
            }
            ids.push_back(id);
        }
        clients.reset();
        if (e) return e;
        sets[kClients].start(maxId);
        for (int64_t id : ids) sets[kClients].add(id);
    }
    if (f.verdict || f.reasonKind || !f.reason.empty() || !f.upstream.empty()) {
        const std::string reason = lowerAscii(f.reason);
        const std::string upstream = lowerAscii(f.upstream);
        std::vector<int64_t> ids;
        int64_t maxId = 0;
        while (outcomes.step(e)) {
            const int64_t id = outcomes.integer(0);
            maxId = std::max(maxId, id);
            if (f.verdict && outcomes.integer(1) != static_cast<int64_t>(*f.verdict)) continue;
            if (f.reasonKind && outcomes.integer(2) != static_cast<int64_t>(*f.reasonKind)) continue;
            if (!reason.empty() && !containsFolded(outcomes.text(3), reason)) continue;
            if (!upstream.empty() && !containsFolded(outcomes.text(4), upstream)) continue;
            ids.push_back(id);
        }
        outcomes.reset();
        if (e) return e;
        sets[kOutcomes].start(maxId);
        for (int64_t id : ids) sets[kOutcomes].add(id);
    }
    return {};
}

// The newest `want` keys of one walk into `keys`: along the table, or merged from one index
// range per id of `ids` (within `bucket` for the name index).
DbError walk(Statement& s, const std::vector<int64_t>* ids, int64_t low, int64_t high, int64_t type, size_t want,
             std::vector<int64_t>& keys, int64_t bucket = -1) {
    keys.clear();
    DbError e;
    if (!ids) {
        s.bind(1, high).bind(2, low).bind(3, type).bind(4, static_cast<int64_t>(want));
        while (s.step(e)) keys.push_back(s.integer(0));
        s.reset();
        return e;
    }
    // A min-heap of the newest keys so far; each next range only needs keys above its least.
    for (int64_t id : *ids) {
        const int64_t above = keys.size() == want ? std::max(low, keys.front()) : low;
        if (above >= high - 1) break;
        s.bind(1, high).bind(2, above).bind(3, type).bind(4, static_cast<int64_t>(want)).bind(5, id);
        if (bucket >= 0) s.bind(6, bucket);
        while (s.step(e)) {
            const int64_t key = s.integer(0);
            if (keys.size() < want) {
                keys.push_back(key);
                std::push_heap(keys.begin(), keys.end(), std::greater<>());
            } else if (key > keys.front()) {
                std::pop_heap(keys.begin(), keys.end(), std::greater<>());
                keys.back() = key;
                std::push_heap(keys.begin(), keys.end(), std::greater<>());
            } else {
                break;  // the range is newest first: the rest is older still
            }
        }
        s.reset();
        if (e) return e;
    }
    std::sort(keys.begin(), keys.end(), std::greater<>());
    return {};
}

DbError fetchRow(Statement& fetch, int64_t epoch, int64_t key, QueryLogEntry& r, bool& found) {
    DbError e;
    fetch.bind(1, key);
    found = fetch.step(e);
    if (found) {
        r = QueryLogEntry();
        r.id = fetch.integer(0);
        const int64_t type = fetch.integer(1);
        r.type = static_cast<uint16_t>(type & 0xffff);
        r.cls = static_cast<uint16_t>(((type >> 16) & 0xffff) ^ 1);
        r.duration = static_cast<uint32_t>(fetch.integer(2));
        r.time = epoch + r.id - fetch.integer(3);
        r.name = fetch.text(4);
        r.clientAddress = addressText(addressOf(fetch.blob(5)));
        r.clientName = fetch.text(6);
        r.group = fetch.text(7);
        r.verdict = static_cast<Verdict>(fetch.integer(8));
        r.reasonKind = static_cast<ReasonKind>(fetch.integer(9));
        r.reason = fetch.text(10);
        r.upstream = fetch.text(11);
        r.transport = static_cast<Transport>(fetch.integer(12));
        r.rcode = static_cast<uint16_t>(fetch.integer(13));
        r.protocol = static_cast<Protocol>(fetch.integer(14));
        r.answer = fetch.text(15);
    }
    fetch.reset();
    return e;
}

// A one-value query's result (`fallback` when it has no row or a NULL), the statement reset.
int64_t singleValue(Statement& s, DbError& e, int64_t fallback) {
    const int64_t v = s.step(e) && !s.isNull(0) ? s.integer(0) : fallback;
    s.reset();
    return v;
}

}  // namespace

DbError QueryLogReader::Connection::findKeys(const QueryLogFilter& f, int64_t before, int64_t after, size_t want,
                                             std::vector<int64_t>& keys) {
    keys.clear();
    int64_t high = before > 0 ? before : INT64_MAX;
    if (f.to) high = std::min(high, f.to - epoch);
    int64_t low = after;
    if (f.from) low = std::max(low, f.from - epoch - 1);
    const int64_t type = f.type ? int64_t{*f.type} : -1;
    for (const IdSet& s : sets)
        if (!s.all && s.ids.empty()) return {};  // that part of the filter matches nothing
    const IdSet& n = sets[kNames];
    const IdSet& c = sets[kClients];
    if (!n.all && n.ids.size() <= kNameMergeLimit) return walkNames(n.ids, low, high, type, want, keys);
    if (!c.all && c.ids.size() <= kMergeLimit) return walkChunks(c.ids, low, high, type, want, keys);
    return walk(dense, nullptr, low, high, type, want, keys);
}

DbError QueryLogReader::Connection::walkNames(const std::vector<int64_t>& ids, int64_t low, int64_t high,
                                               int64_t type, size_t want, std::vector<int64_t>& keys) {
    keys.clear();
    DbError e;
    auto value = [&](Statement& s, int64_t fallback) { return singleValue(s, e, fallback); };
    // Buckets hold disjoint key ranges in order: from the one with the newest keys below `high`
    // down to the one holding `low`.
    const int64_t top = value(chunkBelow.bind(1, high), 0) >> querylog_schema::kChunkBucketShift;
    const int64_t bottom = value(chunkBelow.bind(1, low + 1), 0) >> querylog_schema::kChunkBucketShift;
    std::vector<int64_t> part;
    for (int64_t bucket = top; !e && bucket >= bottom && keys.size() < want; --bucket) {
        e = walk(byName, &ids, low, high, type, want - keys.size(), part, bucket);
        keys.insert(keys.end(), part.begin(), part.end());
    }
    return e;
}

DbError QueryLogReader::Connection::walkChunks(const std::vector<int64_t>& ids, int64_t low, int64_t high,
                                                int64_t type, size_t want, std::vector<int64_t>& keys) {
    keys.clear();
    DbError e;
    auto value = [&](Statement& s, int64_t fallback) { return singleValue(s, e, fallback); };
    int64_t top = value(chunkBelow.bind(1, high), 0);  // the newest chunk with keys below `high`
    std::vector<int64_t> chunks, part;
    while (!e && top > 0 && keys.size() < want) {
        // The newest chunks at or below `top` that any of the clients appear in: a min-heap, so
        // each client's postings are read only down to the least chunk kept so far.
        chunks.clear();
        for (size_t i = 0; !e && i < ids.size(); ++i) {
            const int64_t above = chunks.size() == kChunkBatch ? chunks.front() : 0;
            chunksOf.bind(1, ids[i]).bind(2, top).bind(3, static_cast<int64_t>(kChunkBatch));
            while (chunksOf.step(e)) {
                const int64_t chunk = chunksOf.integer(0);
                if (chunk <= above) break;
                if (std::find(chunks.begin(), chunks.end(), chunk) != chunks.end()) continue;
                chunks.push_back(chunk);
                std::push_heap(chunks.begin(), chunks.end(), std::greater<>());
                if (chunks.size() > kChunkBatch) {
                    std::pop_heap(chunks.begin(), chunks.end(), std::greater<>());
                    chunks.pop_back();
                }
            }
            chunksOf.reset();
        }
        if (e || chunks.empty()) break;
        std::sort(chunks.begin(), chunks.end(), std::greater<>());
        for (int64_t chunk : chunks) {
            const int64_t first = value(chunkFirst.bind(1, chunk), 0);
            const int64_t end = value(chunkEnd.bind(1, chunk), INT64_MAX);
            if (e) break;
            if (end <= low + 1) {  // this chunk and all older ones are before the range
                top = 0;
                break;
            }
            const int64_t above = std::max(first - 1, low);
            const int64_t below = std::min(end, high);
            if (above >= below - 1) continue;
            if ((e = walk(dense, nullptr, above, below, type, want - keys.size(), part))) break;
            keys.insert(keys.end(), part.begin(), part.end());
            if (keys.size() >= want) break;
        }
        if (top > 0) top = chunks.back() - 1;
    }
    return e;
}

QueryLogReader::QueryLogReader(std::string path, const std::atomic<uint64_t>* generation)
    : path_(std::move(path)), generation_(generation) {}

QueryLogReader::~QueryLogReader() = default;

QueryLogReader::ConnectionPtr QueryLogReader::acquire(Error& error) {
    const uint64_t generation = generation_ ? generation_->load() : 0;
    {
        std::lock_guard lock(mu_);
        while (!idle_.empty()) {
            ConnectionPtr c = std::move(idle_.back());
            idle_.pop_back();
            if (c->generation == generation) return c;
        }
    }
    ConnectionPtr c(new Connection);
    c->generation = generation;
    auto fail = [&](const DbError& e) {
        error = searchError(e);
        return ConnectionPtr();
    };
    if (DbError e = Database::open(path_, Database::Mode::ReadWrite, c->db)) return fail(e);
    c->db.setBusyTimeout(2000);
    if (DbError e = c->db.exec("PRAGMA query_only = 1; PRAGMA cache_size = -16384; PRAGMA temp_store = MEMORY; "
                               "PRAGMA mmap_size = 268435456"))
        return fail(e);
    sqlite3_create_function_v2(c->db.handle(), "ql_in", 2, SQLITE_UTF8, &c->sets, qlIn, nullptr, nullptr, nullptr);
    Statement epoch;
    DbError e = c->db.prepare("SELECT epoch FROM meta", epoch);
    if (!e && epoch.step(e)) c->epoch = epoch.integer(0);
    if (e) return fail(e);
    struct Prepared {
        Statement* statement;
        std::string_view sql;
        bool conditions;
    };
    const Prepared all[] = {
        {&c->dense, "SELECT id FROM queries NOT INDEXED WHERE ", true},
        {&c->byName, "SELECT id FROM queries INDEXED BY queries_name WHERE bucket = ?6 AND name = ?5 AND ", true},
        {&c->chunksOf, "SELECT chunk FROM client_chunks WHERE client = ?1 AND chunk <= ?2 ORDER BY chunk DESC LIMIT ?3",
         false},
        {&c->chunkBelow, "SELECT max(id) FROM chunks WHERE first < ?1", false},
        {&c->chunkFirst, "SELECT first FROM chunks WHERE id = ?1", false},
        {&c->chunkEnd, "SELECT first FROM chunks WHERE id > ?1 ORDER BY id LIMIT 1", false},
        {&c->fetch,
         "SELECT q.id, q.type, q.duration, coalesce(l.lag, 0), n.name, c.address, c.name, c.grp, o.verdict, o.kind, "
         "o.reason, o.upstream, o.transport, o.rcode, o.protocol, a.answer FROM queries q "
         "LEFT JOIN lags l ON l.id = q.id LEFT JOIN names n ON n.id = q.name LEFT JOIN clients c ON c.id = q.client "
         "LEFT JOIN outcomes o ON o.id = q.outcome LEFT JOIN answers a ON a.id = q.answer WHERE q.id = ?1",
         false},
        {&c->names, "SELECT id FROM names WHERE instr(name, ?1) > 0", false},
        {&c->maxName, "SELECT max(id) FROM names", false},
        {&c->clients, "SELECT id, address, name, grp FROM clients", false},
        {&c->outcomes, "SELECT id, verdict, kind, reason, upstream FROM outcomes", false},
    };
    for (const Prepared& p : all) {
        e = p.conditions ? prepareWith(c->db, p.sql, *p.statement) : c->db.prepare(p.sql, *p.statement);
        if (e) return fail(e);
    }
    return c;
}

void QueryLogReader::release(ConnectionPtr c) {
    if (!c) return;
    const uint64_t generation = generation_ ? generation_->load() : 0;
    std::lock_guard lock(mu_);
    if (c->generation == generation && idle_.size() < 4) idle_.push_back(std::move(c));
}

void QueryLogReader::closeIdle() {
    std::vector<ConnectionPtr> closing;
    std::lock_guard lock(mu_);
    closing.swap(idle_);
}

Result<QueryLogPage> QueryLogReader::search(const QueryLogFilter& filter, int64_t before, size_t limit) {
    return page(filter, before, 0, limit);
}

Result<QueryLogPage> QueryLogReader::newer(const QueryLogFilter& filter, int64_t after, size_t limit) {
    return page(filter, 0, std::max<int64_t>(after, 0), limit);
}

namespace {

// One read transaction on `c`'s file, rolled back if it does not get to the end.
class ReadTransaction {
public:
    explicit ReadTransaction(Database& db) : db_(db) { error_ = db_.exec("BEGIN"); }
    ~ReadTransaction() {
        if (!error_ && !done_) (void)db_.exec("ROLLBACK");
    }
    const DbError& error() const { return error_; }
    DbError end() {
        done_ = true;
        return db_.exec("COMMIT");
    }

private:
    Database& db_;
    DbError error_;
    bool done_ = false;
};

}  // namespace

Result<QueryLogPage> QueryLogReader::page(const QueryLogFilter& filter, int64_t before, int64_t after, size_t limit) {
    Result<QueryLogPage> r;
    // No file yet: nothing was logged.
    if (statPath(path_).is(ErrorKind::NotFound)) return r;
    ConnectionPtr c = acquire(r.error);
    if (!c) return r;
    limit = std::clamp<size_t>(limit, 1, kMaxLimit);
    DbError e;
    {
        ReadTransaction txn(c->db);
        e = txn.error();
        if (!e) e = resolve(c->names, c->maxName, c->clients, c->outcomes, c->sets, filter);
        std::vector<int64_t> keys;
        if (!e) e = c->findKeys(filter, before, after, limit + 1, keys);
        for (size_t i = 0; !e && i < keys.size() && i < limit; ++i) {
            QueryLogEntry row;
            bool found = false;
            e = fetchRow(c->fetch, c->epoch, keys[i], row, found);
            if (found) r.value.rows.push_back(std::move(row));
        }
        if (!e && keys.size() > limit) r.value.next = keys[limit - 1];
        if (!e) e = txn.end();
    }
    if (e) {
        r.value = {};
        r.error = searchError(e);
        // A connection that failed is not kept: the file may have changed under it.
        return r;
    }
    release(std::move(c));
    return r;
}

Error QueryLogReader::exportRows(const QueryLogFilter& filter, ExportFormat format, const ExportSink& sink) {
    std::string out;
    if (format == ExportFormat::Csv) appendCsvHeader(out);
    if (statPath(path_).is(ErrorKind::NotFound)) return sink(out);
    Error error;
    ConnectionPtr c = acquire(error);
    if (!c) return error;
    int64_t before = 0;
    bool resolved = false;
    for (;;) {
        DbError e;
        std::vector<int64_t> keys;
        {
            ReadTransaction txn(c->db);
            e = txn.error();
            // The sets are made once: entries added later belong to rows newer than the export.
            if (!e && !resolved) e = resolve(c->names, c->maxName, c->clients, c->outcomes, c->sets, filter);
            resolved = true;
            if (!e) e = c->findKeys(filter, before, 0, kExportPage, keys);
            QueryLogEntry row;
            for (size_t i = 0; !e && i < keys.size(); ++i) {
                bool found = false;
                e = fetchRow(c->fetch, c->epoch, keys[i], row, found);
                if (!found || e) continue;
                if (format == ExportFormat::Csv) appendCsv(out, row);
                else appendJsonLine(out, row);
            }
            if (!e) e = txn.end();
        }
        if (e) return searchError(e);
        // The sink may be slow (a download): it is fed outside the read transaction.
        const bool last = keys.size() < kExportPage;
        if (out.size() >= kExportFlush || last) {
            if (Error err = sink(out)) return err;
            out.clear();
        }
        if (last) break;
        before = keys.back();
    }
    release(std::move(c));
    return {};
}

}  // namespace sv
