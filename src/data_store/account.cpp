// Account keys and the account switch with its merge of "_pending".
#include <sys/stat.h>

#include <openssl/evp.h>

#include <mutex>

#include <fmt/format.h>

#include "data_store/state.h"
#include "data_store/store.h"
#include "support/log.h"
#include "support/utf8.h"

namespace kelo::state {

namespace {

// Matches the code points that Unicode marks as White_Space, so an ideographic space (0x3000) is
// trimmed from an id, while a zero-width space (0x200B) is not in the set and stays part of it.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_white_space(const std::string& s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        std::size_t len = 0;
        const char32_t c = utf8::decode_one(std::string_view(s).substr(begin, end - begin), &len);
        if (!is_white_space(c)) break;
        begin += len;
    }
    // From the end, up to three continuation bytes are stepped back over to find where the last
    // character begins. For "a" followed by U+3000 (61 E3 80 80), start goes from 3 to 1, the
    // decoder takes 3 bytes, and end becomes 1.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t len = 0;
        const char32_t c = utf8::decode_one(std::string_view(s).substr(start, end - start), &len);
        // If the decoded length does not reach exactly to end, the tail is not one whole
        // character, so trimming stops and the bytes stay.
        if (len != end - start || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// OR IGNORE lets a session the target already holds under the same id win over the pending one.
constexpr const char* kMergeSession =
    "INSERT OR IGNORE INTO sessions (id, seq, msg_count, data, updated_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5)";

}  // namespace

// Gives the MD5 of the trimmed id as 32 lowercase hex digits, high half of each byte first (0x3F
// becomes "3f"). Ids that differ only in surrounding white space share one account.
std::string account_key_for_user(const std::string& user_id) {
    const std::string trimmed = trim_white_space(user_id);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(trimmed.data(), trimmed.size(), digest, &len, EVP_md5(), nullptr);
    std::string out;
    out.reserve(32);
    static const char* hex = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

// Copies sessions, then both key-value tables, without overwriting anything in the target, so a
// repeated merge passes over what is already there. The result counts the rows read from pending,
// not those inserted: 3 pending rows with 1 id already present still give 3.
Result<std::uint64_t> merge_pending_store(Db& pending, Db& target, const std::string& target_key) {
    std::vector<SessionRow> rows;
    {
        auto st = pending.prepare("SELECT id, seq, msg_count, data, updated_at FROM sessions");
        if (!st) return std::move(st).take_error();
        while (auto row = map_session_row(*st)) rows.push_back(std::move(*row));
    }
    for (const auto& r : rows) {
        auto st = target.prepare(kMergeSession);
        if (!st) return std::move(st).take_error();
        if (auto b = st->bind_text(1, r.id); !b) return std::move(b).take_error();
        if (auto b = st->bind_int(2, r.seq); !b) return std::move(b).take_error();
        if (auto b = st->bind_int(3, r.msg_count); !b) return std::move(b).take_error();
        if (auto b = st->bind_text(4, r.data); !b) return std::move(b).take_error();
        if (auto b = st->bind_int(5, r.updated_at); !b) return std::move(b).take_error();
        if (auto s = st->execute(); !s) return std::move(s).take_error();
    }
    // A table name cannot be a bound parameter, so it is formatted into the SQL from these two
    // literals; keys and values are bound.
    for (const char* table : {"meta", "kv"}) {
        std::vector<std::pair<std::string, std::string>> pairs;
        {
            auto st = pending.prepare(fmt::format("SELECT key, value FROM {}", table));
            if (!st) return std::move(st).take_error();
            while (auto kv = map_key_value_row(*st)) pairs.push_back(std::move(*kv));
        }
        for (const auto& [k, v] : pairs) {
            auto st = target.prepare(fmt::format("INSERT OR IGNORE INTO {} (key, value) VALUES (?1, ?2)", table));
            if (!st) return std::move(st).take_error();
            if (auto b = st->bind_text(1, k); !b) return std::move(b).take_error();
            if (auto b = st->bind_text(2, v); !b) return std::move(b).take_error();
            if (auto s = st->execute(); !s) return std::move(s).take_error();
        }
    }
    KLOG(Info, "data_store", "[data-store] merged {} pending session(s) into account '{}'", rows.size(), target_key);
    return static_cast<std::uint64_t>(rows.size());
}

// Returns true when the active account changed or none was known before, and false when the key is
// the same. The merge also runs in the false case.
Result<Value> set_active_account(const ShellHandle& h, const std::string& user_id) {
    const std::string key = account_key_for_user(user_id);
    std::optional<std::string> previous;
    if (auto v = kv_get(h, "current_account"); v && v->has_value()) previous = **v;

    // No account-store job may work in "_pending" while it is folded in and removed.
    std::unique_lock<std::shared_mutex> lock(account_switch_lock());
    {
        // A target store that cannot be opened fails the call here, before the pending store is
        // touched.
        auto db = open_account_store(h, key);
        if (!db) return std::move(db).take_error();
    }
    auto pending_dir = account_dir(h, kPendingAccount);
    if (!pending_dir) return std::move(pending_dir).take_error();
    struct stat st {};
    if (::stat((*pending_dir / "data.db").c_str(), &st) == 0) {
        {
            auto pending = open_account_store(h, kPendingAccount);
            if (!pending) return std::move(pending).take_error();
            auto target = open_account_store(h, key);
            if (!target) return std::move(target).take_error();
            auto merged = merge_pending_store(*pending, *target, key);
            if (!merged) return std::move(merged).take_error();
            // target closes first, then pending (reverse order of declaration)
        }
        // Both stores went out of scope above, so no handle is open on the folder being removed.
        // An error returns before the key is recorded.
        std::error_code ec;
        std::filesystem::remove_all(*pending_dir, ec);
        if (ec) return err(os_error_text(ec.value()));
        KLOG(Info, "data_store", "[data-store] pending migration data merged into account '{}'", key);
    }
    // Written last and still under the exclusive lock: any earlier failure leaves the previous
    // account current, and jobs holding the shared side do not see a half-finished switch.
    if (auto s = kv_set(h, "current_account", key); !s) return std::move(s).take_error();
    lock.unlock();

    if (!previous) {
        KLOG(Info, "data_store", "[data-store] active account switched: {} -> '{}'", "(none)", key);
        return Value(true);
    }
    if (*previous != key) {
        KLOG(Info, "data_store", "[data-store] active account switched: {} -> '{}'", *previous, key);
        return Value(true);
    }
    return Value(false);
}

}  // namespace kelo::state
