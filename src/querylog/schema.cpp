// Creating and recognising the query log's tables.
#include "querylog/schema.h"

#include <sqlite3.h>

#include <string>

namespace sv::querylog_schema {

// The code is SQLITE_NOTADB so that sqlite::isDamaged holds for it, and a file that is not ours is
// handled like a damaged one.
DbError foreign(std::string message) {
    DbError e;
    e.code = SQLITE_NOTADB;
    e.message = std::move(message);
    return e;
}

// The setting takes hold only before any table exists, so this runs on the empty file before
// create().
DbError prepareEmpty(Database& db) { return db.exec("PRAGMA auto_vacuum = INCREMENTAL"); }

DbError create(Database& db, int64_t epoch) {
    if (DbError e = db.exec("BEGIN IMMEDIATE")) return e;
    DbError e = db.exec(R"sql(
        CREATE TABLE meta(epoch INTEGER NOT NULL);
        CREATE TABLE names(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, last INTEGER NOT NULL);
        CREATE TABLE clients(id INTEGER PRIMARY KEY, address BLOB NOT NULL, name TEXT NOT NULL,
                             grp TEXT NOT NULL, UNIQUE(address, name, grp));
        CREATE TABLE outcomes(id INTEGER PRIMARY KEY, verdict INTEGER NOT NULL, kind INTEGER NOT NULL,
                              reason TEXT NOT NULL, upstream TEXT NOT NULL, transport INTEGER NOT NULL,
                              rcode INTEGER NOT NULL, protocol INTEGER NOT NULL, last INTEGER NOT NULL,
                              UNIQUE(verdict, kind, reason, upstream, transport, rcode, protocol));
        CREATE TABLE answers(id INTEGER PRIMARY KEY, answer TEXT NOT NULL, last INTEGER NOT NULL);
        CREATE TABLE queries(id INTEGER PRIMARY KEY, bucket INTEGER NOT NULL, name INTEGER NOT NULL,
                             client INTEGER NOT NULL, type INTEGER NOT NULL, outcome INTEGER NOT NULL,
                             answer INTEGER, duration INTEGER NOT NULL);
        CREATE INDEX queries_name ON queries(bucket, name);
        CREATE TABLE lags(id INTEGER PRIMARY KEY, lag INTEGER NOT NULL);
        CREATE TABLE chunks(id INTEGER PRIMARY KEY, first INTEGER NOT NULL);
        CREATE TABLE client_chunks(client INTEGER NOT NULL, chunk INTEGER NOT NULL,
                                   PRIMARY KEY(client, chunk)) WITHOUT ROWID;
        PRAGMA application_id = 1400262961;
        PRAGMA user_version = 1;
    )sql");
    if (!e) {
        Statement s;
        // The epoch goes in as a bound parameter. After this step meta holds one row, which
        // check() reads.
        e = db.prepare("INSERT INTO meta(epoch) VALUES(?1)", s);
        if (!e) e = s.bind(1, epoch).run();
    }
    if (!e) e = db.exec("COMMIT");
    // On any failure the transaction is rolled back and the first error is returned. The
    // rollback's own result is ignored.
    if (e) (void)db.exec("ROLLBACK");
    return e;
}

DbError check(Database& db, int64_t& epoch, bool& empty) {
    Statement s;
    if (DbError e = db.prepare("PRAGMA application_id", s)) return e;
    DbError e;
    const int64_t app = s.step(e) ? s.integer(0) : 0;
    if (e) return e;
    s = Statement();
    if ((e = db.prepare("SELECT count(*) FROM sqlite_schema", s))) return e;
    const int64_t objects = s.step(e) ? s.integer(0) : 0;
    if (e) return e;
    // A brand-new file has application id 0 and no schema objects. It is reported as empty with no
    // error, and `epoch` is left unset.
    empty = app == 0 && objects == 0;
    if (empty) return {};
    // A non-empty file with any other id is foreign; another program's database with id 0 counts
    // here too.
    if (app != kApplicationId) return foreign("not a query log file");
    if ((e = db.prepare("PRAGMA user_version", s))) return e;
    const int64_t version = s.step(e) ? s.integer(0) : 0;
    if (e) return e;
    if (version != kVersion) return foreign("query log file of version " + std::to_string(version));
    // A missing meta table becomes a foreign-file error. An error that already counts as damaged
    // keeps its own code.
    if ((e = db.prepare("SELECT epoch FROM meta", s))) return sqlite::isDamaged(e.code) ? e : foreign(e.message);
    // A meta table without a row marks the file as foreign, unless stepping failed; in that case
    // the step's error is returned.
    if (!s.step(e)) return e ? e : foreign("query log file without its epoch");
    epoch = s.integer(0);
    s = Statement();
    // A damaged page anywhere shows here rather than in the middle of a batch.
    if ((e = db.prepare("PRAGMA quick_check", s))) return e;
    std::string result;
    // The check's rows are joined with "; " and their newlines are turned into spaces. Collecting
    // stops once 200 characters are reached, and a longer result is cut there with "...". Only a
    // single "ok" row passes.
    while (result.size() < 200 && s.step(e)) {
        if (!result.empty()) result += "; ";
        for (char c : s.text(0)) result += c == '\n' ? ' ' : c;
    }
    if (e) return e;
    if (result.size() > 200) result = result.substr(0, 200) + "...";
    if (result != "ok") return foreign("damaged: " + result);
    return {};
}

}  // namespace sv::querylog_schema
