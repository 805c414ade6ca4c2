/*
 * Wraps an SQLite connection and its prepared statements so that destructors release both and
 * failures come back as text. Control runs from Db::prepare to a Stmt, which is bound, stepped and
 * then read by column; Db::run takes that path in one call, while Db::exec hands its SQL straight
 * to SQLite. A Stmt points back to its Db for error texts, so the Db must neither move nor be
 * destroyed while the statement lives. Column readers need a step that gave a row, and refuse a
 * mismatched type instead of letting SQLite convert it.
 */
#include "data_store/sqlite_db.h"

#include <fmt/format.h>

#include "support/utf8.h"

namespace kelo::state {

Db& Db::operator=(Db&& o) noexcept {
    // Without this test, self-assignment would close the connection and then null the only handle
    // to it.
    if (this != &o) {
        if (db_) sqlite3_close(db_);
        db_ = o.db_;
        o.db_ = nullptr;
    }
    return *this;
}

Db::~Db() {
    if (db_) sqlite3_close(db_);
}

std::string Db::errmsg() const {
    if (!db_) return "out of memory";
    return sqlite3_errmsg(db_);
}

Status Db::exec(const char* sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        // The message is copied before sqlite3_free releases SQLite's buffer; when there is none,
        // the connection's own text serves.
        std::string text = msg ? msg : errmsg();
        sqlite3_free(msg);
        return err(text);
    }
    return {};
}

Result<Stmt> Db::prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size() + 1), &st, nullptr);
    if (rc != SQLITE_OK) {
        if (st) sqlite3_finalize(st);
        const int offset = sqlite3_error_offset(db_);
        // SQLite gives -1 when the error points at no particular place in the SQL, and then the
        // plain message is returned.
        if (offset >= 0) return err(fmt::format("{} in {} at offset {}", errmsg(), sql, offset));
        return err(errmsg());
    }
    return Stmt(this, st);
}

Status Db::run(const std::string& sql) {
    auto st = prepare(sql);
    if (!st) return std::move(st).take_error();
    return st->execute();
}

void Db::rollback_quietly() {
    // ROLLBACK outside a transaction is an error, and SQLite may already have rolled back by
    // itself after some failures.
    if (in_transaction()) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Stmt::~Stmt() {
    if (st_) sqlite3_finalize(st_);
}

Status Stmt::bind_text(int index, const std::string& value) {
    if (sqlite3_bind_text(st_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return err(db_->errmsg());
    return {};
}

Status Stmt::bind_text_view(int index, std::string_view value) {
    if (sqlite3_bind_text(st_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC) != SQLITE_OK)
        return err(db_->errmsg());
    return {};
}

void Stmt::reset() {
    sqlite3_reset(st_);
    // sqlite3_reset keeps the bindings, so they are cleared separately; a parameter not bound
    // again is then NULL.
    sqlite3_clear_bindings(st_);
}

Status Stmt::bind_int(int index, std::int64_t value) {
    if (sqlite3_bind_int64(st_, index, value) != SQLITE_OK) return err(db_->errmsg());
    return {};
}

Result<Step> Stmt::step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    return err(db_->errmsg());
}

Status Stmt::execute() {
    auto s = step();
    if (!s) return std::move(s).take_error();
    // A statement that yields a row (a pragma) is done enough for us.
    return {};
}

std::string Stmt::type_error(int col) const {
    const char* type = "Null";
    switch (sqlite3_column_type(st_, col)) {
        case SQLITE_INTEGER: type = "Integer"; break;
        case SQLITE_FLOAT: type = "Real"; break;
        case SQLITE_TEXT: type = "Text"; break;
        case SQLITE_BLOB: type = "Blob"; break;
        default: break;
    }
    const char* name = sqlite3_column_name(st_, col);
    return fmt::format("Invalid column type {} at index: {}, name: {}", type, col, name ? name : "");
}

Result<std::string_view> Stmt::raw_text(int col) const {
    if (sqlite3_column_type(st_, col) != SQLITE_TEXT) return err(type_error(col));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    // Asked for after sqlite3_column_text, so the count belongs to the UTF-8 form just fetched. It
    // also keeps text with embedded zero bytes whole.
    const int n = sqlite3_column_bytes(st_, col);
    if (!p) return std::string_view();
    return std::string_view(p, static_cast<std::size_t>(n));
}

std::optional<std::string> Stmt::utf8_error(int col, std::string_view bytes) {
    if (utf8::is_valid(bytes)) return std::nullopt;
    // Find the first ill-formed sequence for the description.
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t len = 0;
        const char32_t cp = utf8::decode_one(bytes.substr(at), &len);
        // U+FFFD can also be real text, stored as the three bytes EF BF BD, and must not count as
        // an error. For "a", those three bytes and then a stray FF, the scan moves from 0 to 1 to
        // 4 and reports byte 4.
        if (cp == 0xFFFD && !(len == 3 && bytes.compare(at, 3, "\xEF\xBF\xBD") == 0)) break;
        at += len;
    }
    return fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence at byte {}", col, at);
}

Result<std::string> Stmt::text(int col) const {
    auto bytes = raw_text(col);
    if (!bytes) return std::move(bytes).take_error();
    if (auto e = utf8_error(col, *bytes)) return err(std::move(*e));
    return std::string(*bytes);
}

Result<std::int64_t> Stmt::int64(int col) const {
    if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) return err(type_error(col));
    return static_cast<std::int64_t>(sqlite3_column_int64(st_, col));
}

}  // namespace kelo::state
