// The user-interface language: codes, locale mapping, the stored choice,
// the current language and the three language commands.
#include <mutex>
#include <shared_mutex>

#include "data_store/state.h"
#include "desktop/desktop.h"
#include "support/log.h"
#include "support/strict_json.h"

namespace kelo::state {

namespace {
// The position of a code is the number of its AppLanguage value: language_code indexes with it and
// parse_language_code casts the index back. A new language needs its code at the matching place
// here and the bound 9 raised in both functions.
constexpr const char* kCodes[] = {"en", "zh-CN", "zh-TW", "yue", "ja", "ko", "fr", "de", "es"};

// Guards g_language: current_language reads under a shared lock, the two setters write under an
// exclusive one.
std::shared_mutex g_language_mu;
AppLanguage g_language = AppLanguage::En;
}  // namespace

// A value outside the table, such as one cast from a bad integer, gives "en" instead of reading
// past the end.
const char* language_code(AppLanguage language) {
    const int i = static_cast<int>(language);
    return (i >= 0 && i < 9) ? kCodes[i] : kCodes[0];
}

// The match is exact and case-sensitive: "zh-CN" is found at index 1, while "zh-cn" and "fr-CA"
// give nullopt. Looser tags are for language_from_locale.
std::optional<AppLanguage> parse_language_code(const std::string& text) {
    for (int i = 0; i < 9; ++i)
        if (text == kCodes[i]) return static_cast<AppLanguage>(i);
    return std::nullopt;
}

// Lowers ASCII letters, then goes from the special cases to the general one: "zh_Hant_HK" gives
// ZhTW, "zh" gives ZhCN, "fr-CA" is cut to "fr", and "pt-BR" or an empty tag falls back to En.
AppLanguage language_from_locale(const std::string& tag) {
    std::string t = tag;
    for (auto& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (t.rfind("yue", 0) == 0) return AppLanguage::Yue;
    // Chinese is settled before the general cut, which would leave just "zh", a text that is no
    // code in kCodes.
    if (t.rfind("zh", 0) == 0) {
        for (const char* s : {"hant", "tw", "hk", "mo"})
            if (t.find(s) != std::string::npos) return AppLanguage::ZhTW;
        return AppLanguage::ZhCN;
    }
    const auto cut = t.find_first_of("-_");
    return parse_language_code(t.substr(0, cut)).value_or(AppLanguage::En);
}

// Takes two shapes, {"language":"fr","explicit":true} and ["fr",true], the flag being optional in
// both. Whether the language is a known code isn't checked here; get_app_language does that.
std::optional<LanguageState> parse_language_state(const std::string& text) {
    auto v = kelo::json::parse_strict_record(text);
    if (!v) return std::nullopt;
    LanguageState out;
    if (v->is_object()) {
        auto l = v->find("language");
        if (l == v->end() || !l->is_string()) return std::nullopt;
        out.language = l->get<std::string>();
        // A missing flag keeps the default of LanguageState, but one of another kind, null
        // included, rejects the whole record.
        if (auto e = v->find("explicit"); e != v->end()) {
            if (!e->is_boolean()) return std::nullopt;
            out.explicit_choice = e->get<bool>();
        }
        return out;
    }
    if (v->is_array() && (v->size() == 1 || v->size() == 2)) {
        if (!(*v)[0].is_string()) return std::nullopt;
        out.language = (*v)[0].get<std::string>();
        if (v->size() == 2) {
            if (!(*v)[1].is_boolean()) return std::nullopt;
            out.explicit_choice = (*v)[1].get<bool>();
        }
        return out;
    }
    return std::nullopt;
}

// A failed read, a missing key and an unreadable record all come back as nullopt, so callers can't
// tell them apart.
std::optional<LanguageState> load_language_state(const ShellHandle& h) {
    auto v = kv_get(h, "language");
    if (!v || !v->has_value()) return std::nullopt;
    return parse_language_state(**v);
}

AppLanguage current_language() {
    std::shared_lock<std::shared_mutex> lock(g_language_mu);
    return g_language;
}

void set_current_language(AppLanguage language) {
    std::unique_lock<std::shared_mutex> lock(g_language_mu);
    g_language = language;
}

// An unknown language is no error: the text is tried as an exact code, then as a locale tag, which
// ends at En.
Result<Value> set_app_language(const ShellHandle& h, const std::string& language, std::optional<bool> persist) {
    const AppLanguage resolved = parse_language_code(language).value_or(language_from_locale(language));
    bool changed;
    {
        // Comparing and storing under one lock lets just one of two simultaneous calls for the
        // same new language see a change. The lock ends before the tray refresh, since a
        // current_language call from there on this thread would lock the mutex again.
        std::unique_lock<std::shared_mutex> lock(g_language_mu);
        changed = g_language != resolved;
        g_language = resolved;
    }
    const char* code = language_code(resolved);
    // Runs even when the language is unchanged, so choosing the current one still records it as
    // explicit. A failed write is logged and the command succeeds, the choice then holding in
    // memory.
    if (persist.value_or(false)) {
        const std::string record = Value{{"language", code}, {"explicit", true}}.dump();
        if (auto s = kv_set(h, "language", record); s) {
            KLOG(Info, "language", "[language] persisted language: {}", code);
        } else {
            KLOG(Warn, "language", "[language] failed to persist language: {}", s.error());
        }
    }
    if (changed) {
        KLOG(Info, "language", "[language] switched to {}", code);
        desktop::refresh_tray_menu(h);
    }
    return Value(nullptr);
}

// Answers null unless a stored choice is explicit and its code is known; the language in use isn't
// consulted.
Result<Value> get_app_language(const ShellHandle& h) {
    auto st = load_language_state(h);
    if (!st || !st->explicit_choice) return Value(nullptr);
    auto lang = parse_language_code(st->language);
    if (!lang) return Value(nullptr);
    return Value(language_code(*lang));
}

// Removes the stored record alone; g_language keeps its value until a setter changes it.
Result<Value> clear_app_language(const ShellHandle& h) {
    if (auto s = kv_delete(h, "language"); !s) {
        KLOG(Warn, "language", "[language] failed to clear persisted language: {}", s.error());
        return std::move(s).take_error();
    }
    KLOG(Info, "language", "[language] persisted language cleared (follow system)");
    return Value(nullptr);
}

}  // namespace kelo::state
