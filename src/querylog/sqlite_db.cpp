// SQLite connections and statements.
#include "querylog/sqlite_db.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>

namespace sv {
namespace {

// SQLite's memory statistics take a global lock at every allocation; nothing here reads them.
// This only works before SQLite's first use in the process (it is refused later, harmlessly).
void configureOnce() {
    // call_once runs the setting at most once per process, even when several threads open
    // connections at the same time.
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// SQLITE_ROW and SQLITE_DONE count as success. The message comes from the connection when there is
// one, otherwise from the code's generic text.
DbError errorOf(sqlite3* db, int code) {
    if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return {};
    DbError e;
    e.code = code;
    e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return e;
}

}  // namespace

// sqlite3_finalize on a null pointer does nothing, so an empty or moved-from Statement needs no
// check here.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement& Statement::bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
Statement& Statement::bind(int i, std::string_view text) {
    // A text with no bytes is still a text, not NULL.
    sqlite3_bind_text64(stmt_, i, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bindBlob(int i, const void* data, size_t size) {
    // A null data pointer would bind NULL, so a zero-size blob points at a literal instead and
    // stays an empty blob.
    sqlite3_bind_blob64(stmt_, i, size ? data : "", size, SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindNull(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
}

// On SQLITE_DONE `error` is left as it was, so the caller passes in an empty DbError to tell a
// finished statement from a failed one.
bool Statement::step(DbError& error) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) error = errorOf(db_, rc);
    return false;
}

DbError Statement::run() {
    DbError error;
    // Rows are stepped past and dropped. The loop ends when the statement is done or at the first
    // failure, and that failure's error is returned after the reset.
    while (step(error)) {
    }
    reset();
    return error;
}

void Statement::reset() { sqlite3_reset(stmt_); }

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// Calling sqlite3_column_bytes after sqlite3_column_text gives the length of the text just
// fetched. A NULL column gives an empty view, and the view lasts only until the next step, reset
// or finalize.
std::string_view Statement::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string_view{};
}

std::string_view Statement::blob(int column) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string_view{};
}

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

DbError Database::open(const std::string& path, Mode mode, Database& out) {
    configureOnce();
    out.close();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (mode == Mode::ReadWriteCreate) flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        DbError e = errorOf(db, rc);
        if (e.code == 0) e.code = rc;
        e.message = "open " + path + ": " + e.message;
        sqlite3_close_v2(db);
        return e;
    }
    // Extended result codes are turned on here, which is why the sqlite:: tests below mask the
    // code with 0xff.
    sqlite3_extended_result_codes(db, 1);
    out.db_ = db;
    return {};
}

void Database::close() {
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

void Database::closeLeavingJournal() {
    // NO_CKPT_ON_CLOSE skips the checkpoint that closing would otherwise run, so the write-ahead
    // log's content is not copied into the main file.
    if (db_) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    close();
}

DbError Database::exec(std::string_view sql) {
    // sqlite3_exec needs a NUL-terminated text, and a string_view need not be one; prepare()
    // passes the length instead.
    const std::string text(sql);
    return errorOf(db_, sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr));
}

DbError Database::prepare(std::string_view sql, Statement& out) {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in `sql` is prepared, and the rest is ignored. `out` is replaced
    // only on success.
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                      nullptr);
    if (rc != SQLITE_OK) return errorOf(db_, rc);
    out = Statement(db_, stmt);
    return {};
}

int64_t Database::integer(std::string_view sql, int64_t fallback) {
    Statement s;
    if (prepare(sql, s)) return fallback;
    DbError e;
    return s.step(e) ? s.integer(0) : fallback;
}

void Database::setBusyTimeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

DbError Database::lastError() const {
    DbError e;
    e.code = sqlite3_extended_errcode(db_);
    if (e.code == SQLITE_OK || e.code == SQLITE_ROW || e.code == SQLITE_DONE) return {};
    e.message = sqlite3_errmsg(db_);
    return e;
}

namespace sqlite {

// The low byte is the primary code: SQLITE_BUSY_SNAPSHOT (517) masks to 5, which is SQLITE_BUSY.
bool isBusy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }
bool isFull(int code) { return (code & 0xff) == SQLITE_FULL; }
bool isDamaged(int code) { return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB; }
bool isConstraint(int code) { return (code & 0xff) == SQLITE_CONSTRAINT; }

}  // namespace sqlite

}  // namespace sv
