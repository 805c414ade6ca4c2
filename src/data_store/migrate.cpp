// The one-time move of the legacy JSON files into the stores.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "data_store/state.h"
#include "data_store/store.h"
#include "support/log.h"
#include "support/strict_json.h"
#include "support/utf8.h"

namespace kelo::state {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> legacy_dir(const ShellHandle& h) {
    fs::path base;
    if (auto x = h.env("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) {
        base = *x;
    } else if (auto home = h.env("HOME"); home && !home->empty()) {
        base = fs::path(*home) / ".config";
    } else {
        return std::nullopt;
    }
    return base / "ai.velnor.kelo-agent";
}

// The whole file as UTF-8 text, or none.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
}

// Whether a device key already holds a value; a failed read is passed up.
Result<bool> has_value(const ShellHandle& h, const std::string& key) {
    auto v = kv_get(h, key);
    if (!v) return std::move(v).take_error();
    return v->has_value();
}

// Stores a value unless the key already holds one (a later start, or a value
// this version wrote since, is newer than the legacy file).
Result<bool> fill_absent(const ShellHandle& h, const std::string& key, const std::string& value) {
    auto present = has_value(h, key);
    if (!present) return std::move(present).take_error();
    if (*present) return false;
    if (auto s = kv_set(h, key, value); !s) return std::move(s).take_error();
    return true;
}

// A string member of at least one character of a JSON object text.
std::optional<std::string> string_member(const std::string& text, const char* name) {
    auto v = kelo::json::parse_strict(text);
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find(name);
    if (it == v->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// Rewrites the legacy auth file without its token, atomically.
Status scrub_legacy_token(const fs::path& path, const std::string& text) {
    auto v = kelo::json::parse_strict_ordered(text);
    if (!v || !v->is_object()) return err("not a JSON object");
    v->erase("token");
    const std::string out = v->dump();
    struct stat st {};
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
    const fs::path tmp = path.string() + fmt::format(".{}.tmp", ::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return err(os_error_text(errno));
    std::size_t put = 0;
    int e = 0;
    while (put < out.size()) {
        const ssize_t n = ::write(fd, out.data() + put, out.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            e = errno ? errno : EIO;
            break;
        }
        put += static_cast<std::size_t>(n);
    }
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    ::close(fd);
    if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(tmp.c_str());
        return err(os_error_text(e));
    }
    return {};
}

void migrate_whole_file(const ShellHandle& h, const fs::path& dir, const char* file, const char* key,
                        bool named_records) {
    auto text = read_text(dir / file);
    if (!text || !kelo::json::is_single_value(*text)) return;
    auto stored = fill_absent(h, key, *text);
    if (named_records) {
        if (!stored) KLOG(Warn, "data_store", "[data-store] {} migration failed: {}", file, stored.error());
        else if (*stored) KLOG(Info, "data_store", "[data-store] migrated {}", file);
    } else {
        if (!stored) KLOG(Warn, "data_store", "[data-store] language migration failed: {}", stored.error());
        else if (*stored) KLOG(Info, "data_store", "[data-store] migrated language preference");
    }
}

void migrate_token(const ShellHandle& h, const fs::path& dir) {
    const fs::path path = dir / "app-auth.json";
    auto text = read_text(path);
    if (!text) return;
    auto token = string_member(*text, "token");
    if (!token) return;
    auto present = has_value(h, "current_token");
    if (!present) {
        KLOG(Warn, "data_store", "[data-store] token migration failed: {}", present.error());
    } else if (!*present) {
        if (auto s = store_token(h, *token); !s)
            KLOG(Warn, "data_store", "[data-store] token migration failed: {}", s.error());
        else
            KLOG(Info, "data_store", "[data-store] migrated token, {}", token_preview(*token));
    }
    // The clear-text copy goes only once the store holds this very token
    // sealed; a stored token that is another one, in clear text or cannot be
    // unsealed leaves the legacy file as it is.
    auto held = holds_sealed_token(h, *token);
    if (!held || !*held) return;
    if (auto s = scrub_legacy_token(path, *text); !s)
        KLOG(Warn, "data_store", "[data-store] failed to remove the token from the legacy app-auth.json: {}", s.error());
}

void migrate_install_id(const ShellHandle& h, const fs::path& dir) {
    auto text = read_text(dir / "install-id.json");
    if (!text) return;
    auto id = string_member(*text, "install_id");
    if (!id) return;
    auto stored = fill_absent(h, "install_id", *id);
    if (!stored) KLOG(Warn, "data_store", "[data-store] install id migration failed: {}", stored.error());
    else if (*stored) KLOG(Info, "data_store", "[data-store] migrated install id");
}

void migrate_sessions(const ShellHandle& h, const fs::path& dir) {
    auto text = read_text(dir / "sessions.json");
    if (!text) return;
    auto parsed = kelo::json::parse_strict(*text);
    if (!parsed) {
        KLOG(Warn, "data_store", "[data-store] legacy sessions.json unreadable, skipped: {}", parsed.error());
        return;
    }
    nlohmann::json snapshot;
    if (parsed->is_array() && !parsed->empty()) {
        snapshot = {{"state", {{"sessions", std::move(*parsed)}}}, {"version", 0}};
    } else if (parsed->is_object() && parsed->contains("state")) {
        snapshot = std::move(*parsed);
    } else {
        KLOG(Info, "data_store", "[data-store] legacy sessions.json empty, nothing to migrate");
        return;
    }
    std::shared_lock<std::shared_mutex> account_lock(account_switch_lock());
    auto db = open_account_store(h, kPendingAccount);
    if (!db) {
        KLOG(Warn, "data_store", "[data-store] sessions migration failed: {}", db.error());
        return;
    }
    auto held = count_sessions(*db);
    if (!held) {
        KLOG(Warn, "data_store", "[data-store] sessions migration failed: {}", held.error());
        return;
    }
    if (*held > 0) {
        KLOG(Info, "data_store", "[data-store] pending store already holds sessions, legacy sessions.json kept out");
        return;
    }
    auto counts = replace_all_sessions(*db, snapshot);
    if (!counts) {
        KLOG(Warn, "data_store", "[data-store] sessions migration failed: {}", counts.error());
        return;
    }
    KLOG(Info, "data_store", "[data-store] migrated {} session(s) ({} non-empty) to pending store", counts->elements,
         counts->non_empty);
}

}  // namespace

void migrate_legacy_json(const ShellHandle& h) {
    auto flag = kv_get(h, "migrated");
    if (!flag) {
        KLOG(Error, "data_store", "[data-store] cannot read migration flag, skip migration this launch: {}", flag.error());
        return;
    }
    const std::optional<std::string>& stage = *flag;
    if (stage && *stage == "2") return;
    KLOG(Info, "data_store", "[data-store] legacy migration started (stage {} -> {})", stage ? *stage : "0", "2");
    auto dir = legacy_dir(h);
    if (!dir) {
        KLOG(Warn, "data_store", "[data-store] app data dir unavailable, migration skipped");
        return;
    }
    migrate_whole_file(h, *dir, "window-state.json", "window_state", true);
    migrate_whole_file(h, *dir, "close-notice-state.json", "close_notice", true);
    if (!(stage && *stage == "1")) {
        migrate_token(h, *dir);
        migrate_whole_file(h, *dir, "app-language.json", "language", false);
        migrate_install_id(h, *dir);
        migrate_sessions(h, *dir);
    }
    if (auto s = kv_set(h, "migrated", "2"); !s) {
        KLOG(Warn, "data_store", "[data-store] failed to record migration flag: {}", s.error());
        return;
    }
    KLOG(Info, "data_store", "[data-store] legacy migration completed");
}

}  // namespace kelo::state
