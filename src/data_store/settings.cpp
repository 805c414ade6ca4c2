// App settings (device store) and account values (account store).
#include <array>
#include <mutex>

#include "data_store/state.h"
#include "data_store/store.h"
#include "desktop/desktop.h"
#include "runtime/runtime.h"
#include "support/log.h"
#include "support/quote.h"

namespace kelo::state {

namespace {

// Both account functions check this list, so a key added here becomes writable and readable at
// once.
constexpr std::array<const char*, 2> kAccountKvKeys = {"test-prep-ui", "test-prep-day-chat"};

bool allowed_account_key(const std::string& key) {
    for (const char* k : kAccountKvKeys)
        if (key == k) return true;
    return false;
}

// The kv table needs a unique constraint on key for ON CONFLICT(key) to apply. Storing "a" and
// then "b" under one key leaves a single row holding "b", since excluded is the row that could not
// be inserted.
constexpr const char* kKvUpsert =
    "INSERT INTO kv (key, value) VALUES (?1, ?2)\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

bool is_app_setting_key(const std::string& key) {
    for (const char* k : APP_SETTING_KEYS)
        if (key == k) return true;
    return false;
}

// The key is checked first, then stored, and the companion window follows last, so a rejected key
// or a failed write leaves the window as it was.
Result<Value> set_app_setting(const ShellHandle& h, const std::string& key, const std::string& value) {
    if (!is_app_setting_key(key)) return err("setting key not allowed: " + quote::bounded(key));
    if (auto s = kv_set(h, key, value); !s) return std::move(s).take_error();
    if (key == "desktop_pet_enabled") {
        // Only the exact text "0" closes the window; any other value, even an empty one, takes the
        // prepare path. A failure there is just logged, because the setting is already stored.
        if (value == "0") {
            desktop::close_companion_window(h);
        } else if (auto s = desktop::prepare_companion_if_enabled(ShellHandle(h)); !s) {
            KLOG(Warn, "data_store", "[pet] failed to prepare enabled companion: {}", s.error());
        }
    }
    KLOG(Info, "data_store", "[data-store] app setting saved: {}={}", key, value);
    return Value(nullptr);
}

// A key with no stored value is left out of the object, while a stored empty string stays in as
// "". The first failed read discards what was gathered.
Result<nlohmann::json> read_app_settings(const ShellHandle& h) {
    nlohmann::json out = nlohmann::json::object();
    for (const char* key : APP_SETTING_KEYS) {
        auto v = kv_get(h, key);
        if (!v) return std::move(v).take_error();
        if (v->has_value()) out[key] = **v;
    }
    return out;
}

Result<Value> get_app_settings(const ShellHandle& h) {
    // The handle is captured by copy, so the job does not depend on the caller's reference.
    auto r = rt::run_blocking_result([h]() { return read_app_settings(h); });
    if (!r) return std::move(r).take_error();
    // Sorted members, as the sorted-key value lists them.
    return Value::parse(r->dump());
}

Status set_account_kv_job(const ShellHandle& h, const std::string& key, const std::string& value) {
    if (!allowed_account_key(key)) return err("account kv key not allowed: " + quote::bounded(key));
    // Taken before the account id is read and held until return, so a holder of the exclusive lock
    // cannot run between choosing the account and writing to its store.
    std::shared_lock<std::shared_mutex> account_lock(account_switch_lock());
    const std::string account = current_account_id(h);
    // Declared before the statement and so destroyed after it: SQLite will not close a connection
    // that still has unfinalized statements.
    auto db = open_account_store(h, account);
    if (!db) return std::move(db).take_error();
    auto st = db->prepare(kKvUpsert);
    if (!st) return std::move(st).take_error();
    if (auto b = st->bind_text(1, key); !b) return b;
    if (auto b = st->bind_text(2, value); !b) return b;
    if (auto s = st->execute(); !s) return s;
    KLOG(Debug, "data_store", "[data-store] account kv saved: {} ({} bytes) to '{}'", key, value.size(), account);
    return {};
}

Result<std::optional<std::string>> get_account_kv_job(const ShellHandle& h, const std::string& key) {
    if (!allowed_account_key(key)) return err("account kv key not allowed: " + quote::bounded(key));
    std::shared_lock<std::shared_mutex> account_lock(account_switch_lock());
    auto db = open_account_store(h, current_account_id(h));
    if (!db) return std::move(db).take_error();
    auto v = select_kv_value(*db, key);
    if (!v) return v;
    // Writing "" therefore clears a value for readers, though the row remains.
    if (v->has_value() && (*v)->empty()) return std::optional<std::string>();  // an empty value reads as none
    return v;
}

Result<Value> set_account_kv(const ShellHandle& h, const std::string& key, const std::string& value) {
    auto r = rt::run_blocking_result([h, key, value]() { return set_account_kv_job(h, key, value); });
    if (!r) return std::move(r).take_error();
    return Value(nullptr);
}

Result<Value> get_account_kv(const ShellHandle& h, const std::string& key) {
    auto r = rt::run_blocking_result([h, key]() { return get_account_kv_job(h, key); });
    if (!r) return std::move(r).take_error();
    // No value becomes a JSON null, which is a success and not an error.
    if (!r->has_value()) return Value(nullptr);
    return Value(**r);
}

}  // namespace kelo::state
