// The data directory, store connections, the device key-value store and the
// account stores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "data_store/sqlite_db.h"
#include "host/shell.h"
#include "support/result.h"

namespace kelo::state {

using host::ShellHandle;

inline constexpr const char* kPendingAccount = "_pending";

// ---- data directory and connections ----

// "$HOME/.kelo-agent", created (mode 0700, tightened when looser) on every call.
Result<std::filesystem::path> resolve_data_dir(const ShellHandle& h);
// Read-write, create, URI, no mutex, extended codes; busy timeout 5000 ms; WAL.
Result<Db> open_wal_connection(const std::filesystem::path& path);
// Creates a folder and its missing parents; the last component (and those
// listed as private) get mode 0700. Failure: "<os message> (os error N)".
Status make_private_dir(const std::filesystem::path& dir);
std::string os_error_text(int code);

// ---- device store ----
Result<Db> open_device_store(const ShellHandle& h);
// The value of a key of a store's `kv` table, or none.
Result<std::optional<std::string>> select_kv_value(Db& db, const std::string& key);

// ---- account stores ----
Result<std::filesystem::path> account_dir(const ShellHandle& h, const std::string& account_key);
Result<Db> open_account_store(const ShellHandle& h, const std::string& account_key);
// The stored account key when it is 32 lower-case hex digits or "_pending",
// else "_pending".
std::string current_account_id(const ShellHandle& h);
bool is_valid_account_key(const std::string& key);
Result<std::optional<std::string>> meta_get(Db& db, const std::string& key);
Result<std::int64_t> count_nonempty_sessions(Db& db);
Result<std::int64_t> count_sessions(Db& db);
std::int64_t unix_now_secs();

struct SessionRow {
    std::string id;
    std::int64_t seq = 0;
    std::int64_t msg_count = 0;
    std::string data;
    std::int64_t updated_at = 0;
};
// Next complete row; none at the end (a failed step ends the rows).
std::optional<SessionRow> map_session_row(Stmt& st);
std::optional<std::pair<std::string, std::string>> map_key_value_row(Stmt& st);

// Held shared by every account-store job from choosing its account until its
// connection is closed, and exclusively by the account switch while it folds
// "_pending" into an account and removes it.
std::shared_mutex& account_switch_lock();

// Session writes run one at a time, in the order they took their turn.
class SessionWriteTurn {
public:
    SessionWriteTurn();
    ~SessionWriteTurn();
    SessionWriteTurn(const SessionWriteTurn&) = delete;
    SessionWriteTurn& operator=(const SessionWriteTurn&) = delete;

private:
    std::uint64_t ticket_;
};

// ---- session jobs (blocking) ----
struct SaveCounts {
    std::uint64_t elements = 0;
    std::uint64_t non_empty = 0;
};
// The snapshot written in one transaction; the connection must not be in one.
Result<SaveCounts> replace_all_sessions(Db& db, const nlohmann::json& snapshot);
Status save_sessions_job(const ShellHandle& h, const std::string& data);
Result<std::string> read_sessions_snapshot(const ShellHandle& h);
Status apply_sessions_delta(const ShellHandle& h, const std::string& data);

// ---- account switching ----
std::string account_key_for_user(const std::string& user_id);
Result<std::uint64_t> merge_pending_store(Db& pending, Db& target, const std::string& target_key);

// ---- account values and settings ----
Status set_account_kv_job(const ShellHandle& h, const std::string& key, const std::string& value);
Result<std::optional<std::string>> get_account_kv_job(const ShellHandle& h, const std::string& key);
Result<nlohmann::json> read_app_settings(const ShellHandle& h);

}  // namespace kelo::state
