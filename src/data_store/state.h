// Local state: the device store, account stores, language and the state commands.
#pragma once

#include <array>
#include <optional>
#include <shared_mutex>
#include <string>

#include "host/shell.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo::state {

using host::ShellHandle;

// ---- device key-value store ----
Result<std::optional<std::string>> kv_get(const ShellHandle& h, const std::string& key);
Status kv_set(const ShellHandle& h, const std::string& key, const std::string& value);
Status kv_delete(const ShellHandle& h, const std::string& key);

// ---- language ----
enum class AppLanguage { En = 0, ZhCN, ZhTW, Yue, Ja, Ko, Fr, De, Es };
const char* language_code(AppLanguage language);
std::optional<AppLanguage> parse_language_code(const std::string& text);
AppLanguage language_from_locale(const std::string& tag);

struct LanguageState {
    std::string language;
    bool explicit_choice = false;
};
std::optional<LanguageState> load_language_state(const ShellHandle& h);
// A stored LanguageState text; none when it is not a valid record.
std::optional<LanguageState> parse_language_state(const std::string& text);

// The current user-interface language.
AppLanguage current_language();
void set_current_language(AppLanguage language);

// ---- window state ----
struct WindowState {
    double width = 0;
    double height = 0;
};
std::optional<WindowState> parse_window_state(const std::string& text);
// Compact JSON, keys "width" then "height", floats in shortest round-trip form.
std::string serialize_window_state(const WindowState& state);

// ---- app settings ----
// The device keys the web user interface may write and read as settings, in reading order.
inline constexpr std::array<const char*, 8> APP_SETTING_KEYS = {
    "download_notifications_enabled", "autostart_default_applied", "onboarding_completed", "sat-package-promo-seen",
    "tutor_voice", "tutor_memory", "mic_device", "desktop_pet_enabled"};
bool is_app_setting_key(const std::string& key);

// ---- stored token ----
// Seals the token for the current user and stores it under "current_token".
Status store_token(const ShellHandle& h, const std::string& token);
// Whether "current_token" holds exactly this token, sealed (it is unsealed
// and compared).
Result<bool> holds_sealed_token(const ShellHandle& h, const std::string& token);
// "\u2026(len=N)": the only form in which a token reaches a log record.
std::string token_preview(const std::string& token);

// ---- the one-time legacy migration, run by the setup ----
void migrate_legacy_json(const ShellHandle& h);
// The start's first file step: the hidden names that writes of ended
// processes left between their link and their rename go (one Info record
// each), and this process notes its own in "unfinished-writes" of the data
// directory from now on.
void clear_unfinished_writes(const ShellHandle& h);

// ---- commands (synchronous) ----
Result<Value> set_active_account(const ShellHandle& h, const std::string& user_id);
Result<Value> set_app_setting(const ShellHandle& h, const std::string& key, const std::string& value);
Result<Value> get_app_language(const ShellHandle& h);
Result<Value> set_app_language(const ShellHandle& h, const std::string& language, std::optional<bool> persist);
Result<Value> clear_app_language(const ShellHandle& h);
Result<Value> get_stored_token(const ShellHandle& h);
Result<Value> set_stored_token(const ShellHandle& h, const std::string& token);
Result<Value> clear_stored_token(const ShellHandle& h);
Result<Value> has_window_state(const ShellHandle& h);

// ---- commands (asynchronous: called on a worker thread, blocking work via run_blocking) ----
Result<Value> load_sessions(const ShellHandle& h);
Result<Value> save_sessions(const ShellHandle& h, const std::string& data);
Result<Value> save_sessions_delta(const ShellHandle& h, const std::string& data);
Result<Value> get_account_kv(const ShellHandle& h, const std::string& key);
Result<Value> set_account_kv(const ShellHandle& h, const std::string& key, const std::string& value);
Result<Value> get_app_settings(const ShellHandle& h);
Result<Value> clear_window_state(const ShellHandle& h);

}  // namespace kelo::state
