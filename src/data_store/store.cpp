// The data directory, store connections, the device store and account stores.
#include "data_store/store.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "data_store/state.h"
#include "support/log.h"
#include "support/utf8.h"

namespace kelo::state {

namespace fs = std::filesystem;

namespace {

// This runs on every open_device_store call, so it must do nothing to a table that already exists.
// IF NOT EXISTS does not compare columns, so a column added here would not reach an existing
// database.
constexpr const char* kDeviceSchema = "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
constexpr const char* kAccountSchema =
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            seq INTEGER NOT NULL,\n"
    "            msg_count INTEGER NOT NULL,\n"
    "            data TEXT NOT NULL,\n"
    "            updated_at INTEGER NOT NULL\n"
    "        );\n"
    "        CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "        CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
// The word excluded names the row that could not be inserted, so writing a key a second time
// replaces its value instead of failing on the primary key.
constexpr const char* kKvUpsert =
    "INSERT INTO kv (key, value) VALUES (?1, ?2)\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Succeeds when the folder was created or was already there. stat follows links, so a link to a
// directory counts as one, while a plain file in the way gives the EEXIST text.
Status mkdir_one(const fs::path& p, mode_t mode) {
    if (::mkdir(p.c_str(), mode) == 0) return {};
    // Saved at once, because the stat below may overwrite errno before the error text is built.
    const int e = errno;
    if (e == EEXIST) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    }
    return err(os_error_text(e));
}

constexpr int kBusyTimeoutMs = 5000;

// Turning a new, empty file to write-ahead logging writes its first page
// while the statement already holds a read lock. When two connections do
// that at once, SQLite refuses one of them straight away with "database is
// locked" rather than waiting, since waiting there could deadlock, so the
// busy timeout never applies. The refused statement has let go of its locks;
// it runs again, with the busy handler's own pauses, until the busy timeout
// has passed. Any other failure, and a lock held that long, is returned.
Status set_wal_mode(Db& db) {
    // The twelve pauses add up to 328 ms. Later attempts repeat the last entry, 100 ms, until the
    // deadline.
    static constexpr int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (std::size_t attempt = 0;; ++attempt) {
        auto s = db.run("PRAGMA journal_mode='WAL'");
        // The connection reports extended codes, whose low byte is the primary code.
        // SQLITE_BUSY_RECOVERY is 261, for example, and 261 & 0xff is 5, which is SQLITE_BUSY.
        if (s || (sqlite3_errcode(db.raw()) & 0xff) != SQLITE_BUSY) return s;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return s;
        const int pause = kPausesMs[std::min(attempt, std::size(kPausesMs) - 1)];
        // The pause is cut to the time left: with 30 ms to go, a 100 ms pause becomes 30. One more
        // attempt follows before the deadline check can return the refusal.
        sqlite3_sleep(static_cast<int>(std::min<std::int64_t>(pause, left.count())));
    }
}

}  // namespace

// Code 2, for example, gives "No such file or directory (os error 2)" with the usual Linux message
// text.
std::string os_error_text(int code) {
    std::string msg = std::strerror(code);
    while (!msg.empty() && std::isspace(static_cast<unsigned char>(msg.back()))) msg.pop_back();
    return fmt::format("{} (os error {})", msg, code);
}

// Each prefix of the path is made as the kernel resolves it, links and ".."
// included, as `mkdir -p` does, so the folder made is the folder that the
// stores are then opened in. A lexically normalised path would drop the ".."
// after a link and make a folder beside the one opened.
Status make_private_dir(const fs::path& dir) {
    fs::path prefix;
    std::vector<fs::path> parts;
    for (const auto& part : dir) {
        // A trailing slash makes the path end in an empty component. Kept, it would count as the
        // last one, and the real folder would be created with the parents' looser mode.
        if (!part.empty()) parts.push_back(part);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // For "/home/u/.kelo-agent" the prefixes are "/", "/home", "/home/u" and then the whole
        // path.
        prefix /= parts[i];
        const bool final = i + 1 == parts.size();
        if (!final) {
            struct stat st {};
            // Parents that are already directories are passed over, so their modes stay as they
            // are. The last component always goes to mkdir_one, which accepts an existing
            // directory.
            if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        }
        // Missing parents get 0777 less the umask, and only the last component is made private. A
        // caller that needs a private parent must make that parent in a call of its own.
        if (auto s = mkdir_one(prefix, final ? 0700 : 0777); !s) return s;
    }
    // Tighten a folder that an earlier version or another tool left open.
    struct stat st {};
    // The mask 077 selects the group and other bits: 0755 & 077 is 055, so the folder is set to
    // 0700, while a folder already at 0700 is left alone.
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), 0700);
    return {};
}

Result<fs::path> resolve_data_dir(const ShellHandle& h) {
    auto home = h.env("HOME");
    // An empty HOME is refused like a missing one, since it would make the path relative and put
    // the store under the working directory.
    if (!home || home->empty()) return err("unknown path");
    fs::path dir = fs::path(*home) / ".kelo-agent";
    if (auto s = make_private_dir(dir); !s) return std::move(s).take_error();
    return dir;
}

Result<Db> open_wal_connection(const fs::path& path) {
    const std::string p = path.string();
    // SQLite takes file names as UTF-8, while a Linux path may hold other bytes. The message uses
    // a lossy copy so that it is valid text itself.
    if (!utf8::is_valid(p)) return err("Invalid path: " + utf8::to_valid_lossy(p));
    if (sqlite3_threadsafe() == 0) return err("SQLite was compiled or configured for single-threaded use only");
    sqlite3* raw = nullptr;
    // NOMUTEX leaves out the per-connection lock, so one connection must not be used by two
    // threads at once. EXRESCODE is why result codes are masked with 0xff before they are compared
    // with primary codes.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(p.c_str(), &raw, flags, nullptr);
    // SQLite usually returns a handle even when opening fails, and that handle carries the error
    // text, so it is wrapped before rc is checked. It is null when SQLite could not allocate it.
    Db db(raw);
    if (rc != SQLITE_OK) {
        std::string text = raw ? db.errmsg() : std::string(sqlite3_errstr(rc));
        if ((rc & 0xff) == SQLITE_CANTOPEN) text += ": " + p;
        return err(text);
    }
    // Set before the switch to WAL, so that ordinary lock waits during that statement are covered
    // as well.
    if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return err(db.errmsg());
    if (auto s = set_wal_mode(db); !s) return std::move(s).take_error();
    return db;
}

// ---- device store ----

Result<Db> open_device_store(const ShellHandle& h) {
    auto dir = resolve_data_dir(h);
    if (!dir) return std::move(dir).take_error();
    auto db = open_wal_connection(*dir / "device.db");
    if (!db) return db;
    if (auto s = db->exec(kDeviceSchema); !s) return std::move(s).take_error();
    return db;
}

namespace {
// The text of the first column of the row the statement finds for key, or none.
// `sql` is one of the fixed statements below, never built from input.
Result<std::optional<std::string>> select_value(Db& db, const char* sql, const std::string& key) {
    auto st = db.prepare(sql);
    if (!st) return std::move(st).take_error();
    if (auto b = st->bind_text(1, key); !b) return std::move(b).take_error();
    auto step = st->step();
    if (!step) return std::move(step).take_error();
    // A missing key is a success holding an empty optional, which callers can tell apart from a
    // failed query and from a stored empty string.
    if (*step == Step::Done) return std::optional<std::string>();
    auto v = st->text(0);
    if (!v) return std::move(v).take_error();
    return std::optional<std::string>(std::move(*v));
}
}  // namespace

Result<std::optional<std::string>> select_kv_value(Db& db, const std::string& key) {
    return select_value(db, "SELECT value FROM kv WHERE key = ?1", key);
}

Result<std::optional<std::string>> kv_get(const ShellHandle& h, const std::string& key) {
    auto db = open_device_store(h);
    if (!db) return std::move(db).take_error();
    return select_kv_value(*db, key);
}

Status kv_set(const ShellHandle& h, const std::string& key, const std::string& value) {
    auto db = open_device_store(h);
    if (!db) return std::move(db).take_error();
    auto st = db->prepare(kKvUpsert);
    if (!st) return std::move(st).take_error();
    if (auto b = st->bind_text(1, key); !b) return b;
    if (auto b = st->bind_text(2, value); !b) return b;
    return st->execute();
}

Status kv_delete(const ShellHandle& h, const std::string& key) {
    auto db = open_device_store(h);
    if (!db) return std::move(db).take_error();
    auto st = db->prepare("DELETE FROM kv WHERE key = ?1");
    if (!st) return std::move(st).take_error();
    if (auto b = st->bind_text(1, key); !b) return b;
    // A DELETE that matches no row is not an error in SQL, so removing an absent key needs no
    // check first.
    return st->execute();
}

// ---- account stores ----

Result<fs::path> account_dir(const ShellHandle& h, const std::string& account_key) {
    auto dir = resolve_data_dir(h);
    if (!dir) return std::move(dir).take_error();
    return *dir / "accounts" / account_key;
}

Result<Db> open_account_store(const ShellHandle& h, const std::string& account_key) {
    auto dir = account_dir(h, account_key);
    if (!dir) return std::move(dir).take_error();
    // The "accounts" folder gets its own call because make_private_dir gives 0700 to the last
    // component only. A single call for the full path would create it with the looser parent mode.
    if (auto s = make_private_dir(dir->parent_path()); !s) return std::move(s).take_error();
    if (auto s = make_private_dir(*dir); !s) return std::move(s).take_error();
    auto db = open_wal_connection(*dir / "data.db");
    if (!db) return db;
    if (auto s = db->exec(kAccountSchema); !s) return std::move(s).take_error();
    return db;
}

bool is_valid_account_key(const std::string& key) {
    // Tested first, since "_pending" has 8 characters and would fail the length check.
    if (key == kPendingAccount) return true;
    if (key.size() != 32) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string current_account_id(const ShellHandle& h) {
    auto v = kv_get(h, "current_account");
    // A failed read and a key that was never stored both fall back to the pending account, so
    // callers get no error to handle.
    if (!v || !v->has_value()) return kPendingAccount;
    if (!is_valid_account_key(**v)) {
        KLOG(Warn, "data_store", "[data-store] stored current account key is not a valid account key, using '{}'",
             kPendingAccount);
        return kPendingAccount;
    }
    return **v;
}

Result<std::optional<std::string>> meta_get(Db& db, const std::string& key) {
    return select_value(db, "SELECT value FROM meta WHERE key = ?1", key);
}

namespace {
Result<std::int64_t> count_query(Db& db, const char* sql) {
    auto st = db.prepare(sql);
    if (!st) return std::move(st).take_error();
    auto step = st->step();
    if (!step) return std::move(step).take_error();
    // COUNT(*) gives one row even for an empty table, with the value 0, so Done here is treated as
    // an error and not as zero.
    if (*step == Step::Done) return err("Query returned no rows");
    return st->int64(0);
}
}  // namespace

Result<std::int64_t> count_nonempty_sessions(Db& db) {
    return count_query(db, "SELECT COUNT(*) FROM sessions WHERE msg_count > 0");
}
Result<std::int64_t> count_sessions(Db& db) { return count_query(db, "SELECT COUNT(*) FROM sessions"); }

std::int64_t unix_now_secs() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (d.count() < 0) return 0;
    return static_cast<std::int64_t>(s);
}

// The statement must select id, seq, msg_count, data and updated_at in that order, since columns
// are read by position. A row with an unreadable column is skipped, so fewer rows may come back
// than the query found. Call it again on the same statement for the next row.
std::optional<SessionRow> map_session_row(Stmt& st) {
    for (;;) {
        auto step = st.step();
        if (!step || *step == Step::Done) return std::nullopt;
        auto id = st.text(0);
        auto seq = st.int64(1);
        auto mc = st.int64(2);
        auto data = st.text(3);
        auto at = st.int64(4);
        if (id && seq && mc && data && at)
            return SessionRow{std::move(*id), *seq, *mc, std::move(*data), *at};
    }
}

// Works like map_session_row, for statements that select the key first and the value second.
std::optional<std::pair<std::string, std::string>> map_key_value_row(Stmt& st) {
    for (;;) {
        auto step = st.step();
        if (!step || *step == Step::Done) return std::nullopt;
        auto k = st.text(0);
        auto v = st.text(1);
        if (k && v) return std::make_pair(std::move(*k), std::move(*v));
    }
}

std::shared_mutex& account_switch_lock() {
    static std::shared_mutex mu;
    return mu;
}

namespace {
// A ticket queue: next is the ticket to hand out and serving the one allowed to run, both guarded
// by mu. With next at 3 and serving at 1, ticket 1 is running and ticket 2 waits.
struct TurnQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
};
TurnQueue& turns() {
    static TurnQueue q;
    return q;
}
}  // namespace

// Blocks until all earlier turns have been destroyed. A thread that already holds a turn must not
// take another, because the second would wait for the first to end.
SessionWriteTurn::SessionWriteTurn() {
    auto& q = turns();
    std::unique_lock<std::mutex> lock(q.mu);
    // Taking the ticket under the lock fixes the order, which a plain mutex would not promise. The
    // first ticket is 0 and matches serving at once.
    ticket_ = q.next++;
    q.cv.wait(lock, [&] { return q.serving == ticket_; });
}

SessionWriteTurn::~SessionWriteTurn() {
    auto& q = turns();
    {
        std::lock_guard<std::mutex> lock(q.mu);
        ++q.serving;
    }
    // Waiters wait for different tickets, so all are woken. Waking just one could pick a thread
    // whose turn has not come, and the queue would stall.
    q.cv.notify_all();
}

}  // namespace kelo::state
