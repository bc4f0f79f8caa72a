// A thin owner of SQLite connections and prepared statements, with errors as values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sv {

// An SQLite failure: the message text, and the result code for callers that branch on it.
struct DbError {
    int code = 0;  // SQLITE_OK when there is no error
    std::string message;

    explicit operator bool() const { return code != 0; }
    Error error() const { return code ? Error(message) : Error(); }
};

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return stmt_ != nullptr; }

    // Parameters are numbered from 1. Texts and blobs are copied by SQLite.
    Statement& bind(int i, int64_t v);
    Statement& bind(int i, std::string_view text);
    Statement& bindBlob(int i, const void* data, size_t size);
    Statement& bindNull(int i);

    // One step: true with a row, false when done; the error (and false) on failure.
    bool step(DbError& error);
    // Steps to the end, for statements without rows.
    DbError run();
    // Ready for the next use; the bindings stay (every use binds all it needs).
    void reset();

    int64_t integer(int column) const;
    bool isNull(int column) const;
    std::string_view text(int column) const;
    std::string_view blob(int column) const;

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
public:
    enum class Mode { ReadWriteCreate, ReadWrite };

    Database() = default;
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens the file; each connection is used by one thread at a time.
    static DbError open(const std::string& path, Mode mode, Database& out);

    explicit operator bool() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }
    void close();
    // Closes without writing the journal back into the file (a damaged file is kept as it is).
    void closeLeavingJournal();

    // Runs one or more statements without parameters (fixed texts only).
    DbError exec(std::string_view sql);
    DbError prepare(std::string_view sql, Statement& out);
    // The first column of the first row of a fixed statement, or `fallback`.
    int64_t integer(std::string_view sql, int64_t fallback = 0);
    void setBusyTimeout(int milliseconds);
    int64_t lastInsertId() const;
    // The error of the last call on this connection.
    DbError lastError() const;

private:
    sqlite3* db_ = nullptr;
};

// Result codes the query log branches on, without including sqlite3.h everywhere.
namespace sqlite {
bool isBusy(int code);       // another connection holds a lock
bool isFull(int code);       // the disk or the page limit is full
bool isDamaged(int code);    // not a database, or a damaged one
bool isConstraint(int code);
}  // namespace sqlite

}  // namespace sv
