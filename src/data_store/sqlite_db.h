// A thin owner of one SQLite connection and its single-use statements.
// Failures are texts: SQLite's message for the connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo::state {

class Stmt;

class Db {
public:
    Db() = default;
    explicit Db(sqlite3* db) : db_(db) {}
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Db& operator=(Db&& o) noexcept;
    ~Db();

    sqlite3* raw() const { return db_; }
    std::string errmsg() const;

    // Runs one or more statements without parameters.
    Status exec(const char* sql);
    Result<Stmt> prepare(const std::string& sql);
    // Prepares, binds nothing, steps to completion; for BEGIN/COMMIT and the like.
    Status run(const std::string& sql);
    bool in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
    // Rolls back when a transaction is still open; its failure is ignored.
    void rollback_quietly();

private:
    sqlite3* db_ = nullptr;
};

enum class Step { Row, Done };

class Stmt {
public:
    Stmt(const Db* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
    ~Stmt();

    Status bind_text(int index, const std::string& value);
    // Binds without a copy: value must stay alive until the statement is
    // stepped for the last time or reset.
    Status bind_text_view(int index, std::string_view value);
    Status bind_int(int index, std::int64_t value);
    Result<Step> step();
    // Steps once and expects completion (statements without rows).
    Status execute();

    // Clears the bindings and makes the statement ready to run again.
    void reset();

    // Column readers with the typed failures of the row readers.
    Result<std::string> text(int col) const;  // must be TEXT and valid UTF-8
    // A TEXT column's bytes, valid until the next step; not checked for UTF-8.
    Result<std::string_view> raw_text(int col) const;
    // The failure text() gives when bytes are not valid UTF-8; none when they are.
    static std::optional<std::string> utf8_error(int col, std::string_view bytes);
    Result<std::int64_t> int64(int col) const;  // must be INTEGER

private:
    std::string type_error(int col) const;
    const Db* db_;
    sqlite3_stmt* st_;
};

}  // namespace kelo::state
