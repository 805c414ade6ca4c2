// The one-time move of the legacy JSON files into the stores.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "data_store/state.h"
#include "data_store/store.h"
#include "file_ops/file_frame.h"
#include "file_ops/write_notes.h"
#include "support/json_scan.h"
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

// The most a legacy file may hold: well above any sessions.json a user
// keeps (one of 120 MB is a large one); a file beyond it is passed over.
constexpr std::uint64_t kMaxLegacyFileBytes = std::uint64_t{512} << 20;

// A legacy file as read: the name its path leads to, open as the agent tools
// open a file (a regular file only, without blocking, its kind from the
// descriptor, read with a bound), and its whole text when that is UTF-8.
struct LegacyFile {
    file_ops::ResolvedName name;
    file_ops::RegularOpen opened;
    std::optional<std::string> text;
};

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Why an opened file gives no bytes, or none when it gives them.
std::optional<std::string> why_unread(const file_ops::RegularOpen& opened) {
    if (opened.os_error != 0) return file_ops::os_error(opened.os_error);
    if (opened.not_regular) return fmt::format("not a regular file but {}", kind_of(opened.st.st_mode));
    return std::nullopt;
}

std::string too_large(std::uint64_t size) {
    return fmt::format("it holds {} bytes, more than the {} a legacy file may hold", size, kMaxLegacyFileBytes);
}

// Reads a legacy file whole. A missing one is passed over silently; one that
// cannot be read (a folder, a FIFO, a device, no access, over the bound)
// gets one Warn record with its name and why, and the migration goes on. A
// text that is not UTF-8 counts as unreadable, without a record.
LegacyFile read_legacy(const fs::path& dir, const char* file) {
    LegacyFile out;
    const auto passed_over = [&](const std::string& why) {
        KLOG(Warn, "data_store", "[data-store] legacy {} cannot be read, passed over: {}", file, why);
        return std::move(out);
    };
    auto name = file_ops::resolve_name((dir / file).string());
    if (!name) {
        std::error_code ec;
        if (!fs::exists(dir, ec) && !ec) return out;  // no legacy folder: nothing to read
        return passed_over(name.error());
    }
    out.name = std::move(*name);
    out.opened = file_ops::open_regular_at(out.name.dir(), out.name.leaf.c_str(), O_NOFOLLOW);
    if (out.opened.os_error == ENOENT) return out;
    if (auto why = why_unread(out.opened)) return passed_over(*why);
    const auto told = static_cast<std::uint64_t>(out.opened.st.st_size);
    if (told > kMaxLegacyFileBytes) return passed_over(too_large(told));
    auto bytes = file_ops::read_bounded(out.opened.fd.get(), kMaxLegacyFileBytes);
    if (!bytes) return passed_over(bytes.error());
    if (bytes->size() > kMaxLegacyFileBytes) return passed_over(too_large(bytes->size()));
    if (utf8::is_valid(*bytes)) out.text = std::move(*bytes);
    return out;
}

// The whole file as UTF-8 text, or none.
std::optional<std::string> read_text(const fs::path& dir, const char* file) { return read_legacy(dir, file).text; }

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

// The byte range of each member of a JSON object text, and whether its key
// is `key`. The text is one valid JSON object (checked before).
struct MemberSpan {
    std::size_t key = 0;    // where its key begins
    std::size_t value = 0;  // where its value ends
    bool named = false;
};

// Steps over one valid JSON string from its opening quotation mark; with
// `decoded`, gives its value as far as it is ASCII (false when it is not).
bool skip_string(const char*& p, const char* end, std::string* decoded) {
    bool ascii = true;
    for (++p; p < end && *p != '"';) {
        char32_t cp = static_cast<unsigned char>(*p);
        if (*p == '\\') {
            ++p;
            if (!kelo::json::scan::escape(p, end, cp)) return false;
        } else {
            ++p;
        }
        if (decoded) {
            if (cp < 0x80) decoded->push_back(static_cast<char>(cp));
            else ascii = false;
        }
    }
    ++p;
    return ascii;
}

// Steps over one valid JSON value.
void skip_value(const char*& p, const char* end) {
    if (*p == '"') {
        skip_string(p, end, nullptr);
        return;
    }
    if (*p != '{' && *p != '[') {
        while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\n' &&
               *p != '\r')
            ++p;
        return;
    }
    std::size_t depth = 0;
    do {
        if (*p == '"') {
            skip_string(p, end, nullptr);
            continue;
        }
        if (*p == '{' || *p == '[') ++depth;
        else if (*p == '}' || *p == ']') --depth;
        ++p;
    } while (p < end && depth > 0);
}

std::vector<MemberSpan> member_spans(std::string_view text, std::string_view key) {
    std::vector<MemberSpan> members;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin;
    kelo::json::scan::skip_ws(p, end);
    ++p;  // {
    for (;;) {
        kelo::json::scan::skip_ws(p, end);
        if (p >= end || *p != '"') break;
        MemberSpan m;
        m.key = static_cast<std::size_t>(p - begin);
        std::string name;
        m.named = skip_string(p, end, &name) && name == key;
        kelo::json::scan::skip_ws(p, end);
        ++p;  // :
        kelo::json::scan::skip_ws(p, end);
        skip_value(p, end);
        m.value = static_cast<std::size_t>(p - begin);
        members.push_back(m);
        kelo::json::scan::skip_ws(p, end);
        if (p >= end || *p != ',') break;
        ++p;
    }
    return members;
}

// The text of a JSON object without its members named `key`: of each, only
// its key and value go, with one comma that separates it from its
// neighbour and the white space on that comma's far side (before a member
// that follows it; after one that it follows, when it is the last). Every
// other byte stays as it was. So each goes up to the key of the member after
// it, but for a row of them that runs to the end: that goes from the comma
// after the member before it (from its first key, when it is every member)
// to its last value. One pass over the text.
std::string without_member(const std::string& text, std::string_view key) {
    const auto members = member_spans(text, key);
    // From `tail` on, every member is named.
    std::size_t tail = members.size();
    while (tail > 0 && members[tail - 1].named) --tail;
    std::string out;
    std::size_t kept = 0;  // the bytes before it are in `out` or taken out; 0 while none are
    const auto take_out = [&](std::size_t from, std::size_t to) {
        out.append(text, kept, from - kept);
        kept = to;
    };
    // The member before `tail` is not named: each named one before it has a
    // next member.
    for (std::size_t i = 0; i < tail; ++i)
        if (members[i].named) take_out(members[i].key, members[i + 1].key);
    if (tail < members.size())
        take_out(tail > 0 ? text.rfind(',', members[tail].key) : members[tail].key, members.back().value);
    if (kept == 0) return text;
    out.append(text, kept, std::string::npos);
    return out;
}

// Takes the token out of the legacy auth file as it was read: only the
// token member's bytes go. The file the path leads to (a link's target, in
// its own folder) is written as the agent tools write a file they read,
// keeping its mode, owner and the rest of its bytes; a file of this user's
// own that its mode keeps from writing is replaced, with that mode.
Status scrub_legacy_token(const LegacyFile& file) {
    const std::string out = without_member(*file.text, "token");
    if (out == *file.text) return {};
    return file_ops::write_read_file_as_owner(file.name, file.opened.fd.get(), file.opened.st, out);
}

void migrate_whole_file(const ShellHandle& h, const fs::path& dir, const char* file, const char* key,
                        bool named_records) {
    auto text = read_text(dir, file);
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
    const LegacyFile file = read_legacy(dir, "app-auth.json");
    if (!file.text) return;
    auto token = string_member(*file.text, "token");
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
    if (auto s = scrub_legacy_token(file); !s)
        KLOG(Warn, "data_store", "[data-store] failed to remove the token from the legacy app-auth.json: {}", s.error());
}

void migrate_install_id(const ShellHandle& h, const fs::path& dir) {
    auto text = read_text(dir, "install-id.json");
    if (!text) return;
    auto id = string_member(*text, "install_id");
    if (!id) return;
    auto stored = fill_absent(h, "install_id", *id);
    if (!stored) KLOG(Warn, "data_store", "[data-store] install id migration failed: {}", stored.error());
    else if (*stored) KLOG(Info, "data_store", "[data-store] migrated install id");
}

void migrate_sessions(const ShellHandle& h, const fs::path& dir) {
    auto text = read_text(dir, "sessions.json");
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

void clear_unfinished_writes(const ShellHandle& h) {
    auto dir = resolve_data_dir(h);
    if (!dir) return;
    file_ops::keep_write_notes_in((*dir / "unfinished-writes").string());
    // The folders the notes name are looked at off the start's path.
    file_ops::begin_removing_unfinished_writes();
}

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
