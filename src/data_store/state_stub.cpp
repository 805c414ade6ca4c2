// Placeholders until the local-state modules land.
#include <mutex>

#include "data_store/state.h"
#include "support/pending.h"

namespace kelo::state {

// The three store calls ignore their arguments and touch no storage; each one only passes its own
// name to not_yet.
Result<std::optional<std::string>> kv_get(const ShellHandle&, const std::string&) { return not_yet("kv_get"); }
Status kv_set(const ShellHandle&, const std::string&, const std::string&) { return not_yet("kv_set"); }
Status kv_delete(const ShellHandle&, const std::string&) { return not_yet("kv_delete"); }

// The enum value is the index, so the codes must stay in the order of AppLanguage: Yue is 3 and
// gives "yue". There is no range check, so a value outside the enum's nine would read past the
// array.
const char* language_code(AppLanguage language) {
    static const char* codes[] = {"en", "zh-CN", "zh-TW", "yue", "ja", "ko", "fr", "de", "es"};
    return codes[static_cast<int>(language)];
}
std::optional<AppLanguage> parse_language_code(const std::string& text) {
    // The bound must equal the number of codes in language_code. Matching is exact and
    // case-sensitive: "zh-CN" gives ZhCN at index 1, while "zh" or "zh-cn" gives none.
    for (int i = 0; i < 9; ++i)
        if (text == language_code(static_cast<AppLanguage>(i))) return static_cast<AppLanguage>(i);
    return std::nullopt;
}
// The tag is ignored, so every locale gives English.
AppLanguage language_from_locale(const std::string&) { return AppLanguage::En; }
std::optional<LanguageState> load_language_state(const ShellHandle&) { return std::nullopt; }

namespace {
// Guards g_lang: readers share the lock, and a writer holds it alone.
std::shared_mutex g_lang_mu;
AppLanguage g_lang = AppLanguage::En;
}  // namespace
AppLanguage current_language() {
    std::shared_lock<std::shared_mutex> lock(g_lang_mu);
    return g_lang;
}
// Changes only the value in memory, so a new process starts with English again.
void set_current_language(AppLanguage language) {
    std::unique_lock<std::shared_mutex> lock(g_lang_mu);
    g_lang = language;
}

// Gives none for any text, even one that serialize_window_state produced.
std::optional<WindowState> parse_window_state(const std::string&) { return std::nullopt; }
std::string serialize_window_state(const WindowState& s) {
    // dump() without an indent writes compact JSON, and since both members are doubles, whole
    // sizes keep a decimal part: 800 is written as 800.0.
    return Value{{"width", s.width}, {"height", s.height}}.dump();
}
void migrate_legacy_json(const ShellHandle&) {}

Result<Value> set_active_account(const ShellHandle&, const std::string&) { return not_yet("set_active_account"); }
// settings.cpp defines this function too, as well as get_account_kv, set_account_kv and
// get_app_settings, with the same signatures. Linking both files into one program would give
// duplicate definitions, so a stub has to go when its real counterpart is built in.
Result<Value> set_app_setting(const ShellHandle&, const std::string&, const std::string&) { return not_yet("set_app_setting"); }
Result<Value> get_app_language(const ShellHandle&) { return not_yet("get_app_language"); }
Result<Value> set_app_language(const ShellHandle&, const std::string&, std::optional<bool>) { return not_yet("set_app_language"); }
Result<Value> clear_app_language(const ShellHandle&) { return not_yet("clear_app_language"); }
Result<Value> get_stored_token(const ShellHandle&) { return not_yet("get_stored_token"); }
Result<Value> set_stored_token(const ShellHandle&, const std::string&) { return not_yet("set_stored_token"); }
Result<Value> clear_stored_token(const ShellHandle&) { return not_yet("clear_stored_token"); }
Result<Value> has_window_state(const ShellHandle&) { return not_yet("has_window_state"); }
Result<Value> load_sessions(const ShellHandle&) { return not_yet("load_sessions"); }
Result<Value> save_sessions(const ShellHandle&, const std::string&) { return not_yet("save_sessions"); }
Result<Value> save_sessions_delta(const ShellHandle&, const std::string&) { return not_yet("save_sessions_delta"); }
Result<Value> get_account_kv(const ShellHandle&, const std::string&) { return not_yet("get_account_kv"); }
Result<Value> set_account_kv(const ShellHandle&, const std::string&, const std::string&) { return not_yet("set_account_kv"); }
Result<Value> get_app_settings(const ShellHandle&) { return not_yet("get_app_settings"); }
Result<Value> clear_window_state(const ShellHandle&) { return not_yet("clear_window_state"); }

}  // namespace kelo::state
