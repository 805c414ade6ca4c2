// Blocking jobs of the session commands: the full save, the load and the delta.
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "data_store/store.h"
#include "support/json_normal.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/strict_json.h"

namespace kelo::state {

using nlohmann::json;

namespace {

// Shared by the full save and the delta. Its claim holds because both return it from inside
// in_transaction, which rolls back on an error.
constexpr const char* kEmptyOverwrite = "empty_overwrite_rejected: database was unchanged";
constexpr const char* kMetaUpsert =
    "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// The table is emptied first, so a conflict can only come from the same snapshot repeating an id.
// The later element then wins: ids a, b, a leave b at seq 1 and a at seq 2.
constexpr const char* kSaveInsert =
    "INSERT OR REPLACE INTO sessions (id, seq, msg_count, data, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5)";
// A new row gets seq 0 only until the order pass of the delta places it. An existing row keeps its
// seq, since the conflict branch does not set it.
constexpr const char* kDeltaUpsert =
    "INSERT INTO sessions (id, seq, msg_count, data, updated_at)\n"
    "             VALUES (?1, 0, ?2, ?3, ?4)\n"
    "             ON CONFLICT(id) DO UPDATE SET\n"
    "               msg_count = excluded.msg_count,\n"
    "               data = excluded.data,\n"
    "               updated_at = excluded.updated_at";

// A JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> as_i64(const json& v) {
    // The unsigned case comes first because is_number_integer is also true for unsigned values,
    // and reading 2^63 as signed would wrap to a negative number. A float such as 1.0 gives none.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::int64_t message_count(const json& element) {
    if (!element.is_object()) return 0;
    auto it = element.find("messages");
    if (it == element.end() || !it->is_array()) return 0;
    return static_cast<std::int64_t>(it->size());
}

// Returns null when any level of the path is missing or has another type, which differs from an
// empty array. The pointer leads into the snapshot, so it is valid only as long as that is.
const json* sessions_array(const json& snapshot) {
    if (!snapshot.is_object()) return nullptr;
    auto state = snapshot.find("state");
    if (state == snapshot.end() || !state->is_object()) return nullptr;
    auto sessions = state->find("sessions");
    if (sessions == state->end() || !sessions->is_array()) return nullptr;
    return &*sessions;
}

Status upsert_meta(Db& db, const std::string& key, const std::string& value) {
    auto st = db.prepare(kMetaUpsert);
    if (!st) return std::move(st).take_error();
    if (auto b = st->bind_text(1, key); !b) return b;
    if (auto b = st->bind_text(2, value); !b) return b;
    return st->execute();
}

// Runs body inside "BEGIN IMMEDIATE" ... "COMMIT"; any failure rolls back.
template <class T, class F>
Result<T> in_transaction(Db& db, F&& body) {
    // IMMEDIATE takes the write lock now rather than at the first write, so what body counts
    // cannot be changed by another connection before body writes.
    if (auto s = db.run("BEGIN IMMEDIATE"); !s) return std::move(s).take_error();
    Result<T> out = body();
    if (!out) {
        db.rollback_quietly();
        return out;
    }
    // A COMMIT that fails, for example because the database is busy, can leave the transaction
    // open; the rollback ends it so that the connection is usable again.
    if (auto s = db.run("COMMIT"); !s) {
        db.rollback_quietly();
        return std::move(s).take_error();
    }
    return out;
}

// What a full save reads of a snapshot. Elements that are not an object
// with a text "id" still count for the guard but are not stored.
class SnapshotRows {
public:
    // The full save deletes its snapshot through a pointer to this base.
    virtual ~SnapshotRows() = default;
    virtual std::size_t size() const = 0;
    virtual std::int64_t messages(std::size_t i) const = 0;
    virtual const std::string* id(std::size_t i) const = 0;  // null: not stored
    // The element's normal compact text, replacing out.
    virtual Status data(std::size_t i, std::string& out) const = 0;

    // Counts every element with messages, even one without an id. SaveCounts::non_empty leaves
    // such an element out, so the two can differ: a lone element with messages but no id gives 1
    // here and 0 there.
    std::uint64_t non_empty() const {
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < size(); ++i)
            if (messages(i) > 0) ++n;
        return n;
    }

    // These three are filled by the constructors. A missing member, or one of the wrong type,
    // keeps the default instead of failing the save; the delta is stricter about the same values.
    std::string active;
    bool auto_accept = false;
    std::int64_t version = 0;
};

// A snapshot held as a value tree (the migration, and payloads the outline
// reader leaves to the tree reader).
class TreeSnapshot final : public SnapshotRows {
public:
    // Borrows the snapshot, which must outlive this object. list_ is never null: without a
    // sessions array it points to the shared empty one, so a full save of such a snapshot stores
    // no rows.
    explicit TreeSnapshot(const json& snapshot) {
        static const json kEmpty = json::array();
        const json* list = sessions_array(snapshot);
        list_ = list ? list : &kEmpty;
        if (!snapshot.is_object()) return;
        auto state = snapshot.find("state");
        if (state != snapshot.end() && state->is_object()) {
            auto a = state->find("activeSessionId");
            if (a != state->end() && a->is_string()) active = a->get<std::string>();
            auto aa = state->find("autoAccept");
            auto_accept = aa != state->end() && aa->is_boolean() && aa->get<bool>();
        }
        auto v = snapshot.find("version");
        if (v != snapshot.end()) version = as_i64(*v).value_or(0);
    }
    std::size_t size() const override { return list_->size(); }
    std::int64_t messages(std::size_t i) const override { return message_count((*list_)[i]); }
    const std::string* id(std::size_t i) const override {
        const json& e = (*list_)[i];
        if (!e.is_object()) return nullptr;
        auto it = e.find("id");
        if (it == e.end() || !it->is_string()) return nullptr;
        return &it->get_ref<const std::string&>();
    }
    Status data(std::size_t i, std::string& out) const override {
        out = (*list_)[i].dump();
        return {};
    }

private:
    const json* list_;
};

// A snapshot read as an outline: the session elements stay slices of the
// payload and are written in normal form straight from it.
class OutlineSnapshot final : public SnapshotRows {
public:
    // Levels broken up: the root, "state", "sessions" and each element.
    static constexpr std::size_t kLevels = 4;
    // An element lies inside three containers: the root, "state" and "sessions". append_normal is
    // told this depth for a slice of the payload, while the load passes none, as a stored text
    // stands alone.
    static constexpr std::size_t kElementDepth = 3;

    // Follows the same rules as TreeSnapshot, so which reader took the payload does not change the
    // stored meta values.
    explicit OutlineSnapshot(kelo::json::Outline root) : root_(std::move(root)) {
        using Kind = kelo::json::Outline::Kind;
        if (root_.kind != Kind::Object) return;
        if (const auto* state = root_.member("state"); state && state->kind == Kind::Object) {
            if (const auto* list = state->member("sessions"); list && list->kind == Kind::Array)
                elements_ = &list->elements;
            if (const auto* a = state->member("activeSessionId"); a && a->kind == Kind::String) active = a->str;
            const auto* aa = state->member("autoAccept");
            auto_accept = aa && aa->kind == Kind::True;
        }
        if (const auto* v = root_.member("version")) version = v->as_i64().value_or(0);
    }
    // The other methods dereference elements_ unchecked; a size of 0 when it is null keeps callers
    // that loop up to size() away from them.
    std::size_t size() const override { return elements_ ? elements_->size() : 0; }
    std::int64_t messages(std::size_t i) const override {
        using Kind = kelo::json::Outline::Kind;
        const auto& e = (*elements_)[i];
        if (e.kind != Kind::Object) return 0;
        const auto* m = e.member("messages");
        // The messages array lies below the levels that are broken up, so its length comes from
        // count and not from a list of elements.
        return m && m->kind == Kind::Array ? static_cast<std::int64_t>(m->count) : 0;
    }
    const std::string* id(std::size_t i) const override {
        using Kind = kelo::json::Outline::Kind;
        const auto& e = (*elements_)[i];
        if (e.kind != Kind::Object) return nullptr;
        const auto* v = e.member("id");
        return v && v->kind == Kind::String ? &v->str : nullptr;
    }
    Status data(std::size_t i, std::string& out) const override {
        const auto text = (*elements_)[i].text;
        out.clear();
        // A slice that append_normal declines is parsed and dumped instead. The assignment below
        // replaces out whole, so nothing of the first attempt remains.
        if (kelo::json::append_normal(text, out, kElementDepth)) return {};
        auto value = kelo::json::parse_strict(text);
        if (!value) return err("invalid sessions payload: " + value.error());
        out = value->dump();
        return {};
    }

private:
    kelo::json::Outline root_;
    // Points into root_ of this same object. A copied or moved snapshot would still point into the
    // old one, so it has to stay where it was constructed.
    const std::vector<kelo::json::Outline>* elements_ = nullptr;
};

// The writes of a full save, inside the caller's transaction.
Result<SaveCounts> write_snapshot(Db& db, const SnapshotRows& rows) {
    // Clearing the table first drops the sessions the snapshot no longer has. Should a later step
    // fail, the caller's rollback brings them back.
    if (auto s = db.run("DELETE FROM sessions"); !s) return std::move(s).take_error();
    // Read once, so all rows of one save carry the same updated_at.
    const std::int64_t now = unix_now_secs();
    SaveCounts counts;
    counts.elements = rows.size();
    auto st = db.prepare(kSaveInsert);
    if (!st) return std::move(st).take_error();
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string* id = rows.id(i);
        // Skipping is not an error, and counts.elements still includes the skipped element.
        if (!id) {
            KLOG(Warn, "data_store", "[data-store] skipped a session without id during save");
            continue;
        }
        const std::int64_t messages = rows.messages(i);
        if (messages != 0) ++counts.non_empty;
        if (auto s = rows.data(i, text); !s) return std::move(s).take_error();
        // The statement is reused for each row, and SQLite refuses to bind to one that has been
        // stepped and not reset.
        st->reset();
        if (auto b = st->bind_text_view(1, *id); !b) return std::move(b).take_error();
        // seq is the index in the snapshot, not a running count of stored rows. With the second of
        // three elements skipped, the rows get 0 and 2; the gap does no harm because the load only
        // sorts by seq.
        if (auto b = st->bind_int(2, static_cast<std::int64_t>(i)); !b) return std::move(b).take_error();
        if (auto b = st->bind_int(3, messages); !b) return std::move(b).take_error();
        if (auto b = st->bind_text_view(4, text); !b) return std::move(b).take_error();
        if (auto b = st->bind_int(5, now); !b) return std::move(b).take_error();
        if (auto s = st->execute(); !s) return std::move(s).take_error();
    }
    // The meta values belong to the same transaction as the rows, so a reader sees both from one
    // save.
    if (auto s = upsert_meta(db, "activeSessionId", rows.active); !s) return std::move(s).take_error();
    if (auto s = upsert_meta(db, "autoAccept", rows.auto_accept ? "true" : "false"); !s)
        return std::move(s).take_error();
    if (auto s = upsert_meta(db, "version", std::to_string(rows.version)); !s) return std::move(s).take_error();
    return counts;
}

// "+"/"-" then digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64_strict(const std::string& t) {
    std::size_t i = 0;
    bool neg = false;
    // The postfix step reads the sign and moves past it in one go. An empty text or a lone sign
    // then ends at the size check below.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    std::uint64_t mag = 0;
    // The largest magnitude allowed: negative numbers reach one further than positive ones.
    const std::uint64_t limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(t[i] - '0');
        // Tests before multiplying, so mag cannot overflow. With the positive limit and mag
        // 922337203685477580, digit 7 gives a bound of 922337203685477580 and passes, while digit
        // 8 lowers it to 922337203685477579 and is refused.
        if (mag > (limit - d) / 10) return std::nullopt;
        mag = mag * 10 + d;
    }
    // The magnitude 2^63 has no positive signed counterpart to negate, so the minimum is returned
    // directly.
    if (neg) return mag == 9223372036854775808ull ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(mag);
    return static_cast<std::int64_t>(mag);
}

// Folds a failed read and a missing key into none; the load then uses its default for that value.
std::optional<std::string> meta_or_none(Db& db, const std::string& key) {
    auto v = meta_get(db, key);
    if (!v) return std::nullopt;
    return *v;
}

}  // namespace

// Has no guard against an empty snapshot. The migration calls it only after finding the store
// without sessions, and any other caller has to make such a check itself.
Result<SaveCounts> replace_all_sessions(Db& db, const json& snapshot) {
    const TreeSnapshot rows(snapshot);
    return in_transaction<SaveCounts>(db, [&] { return write_snapshot(db, rows); });
}

// The payload is read before the lock is taken and the store opened, so an invalid one fails
// without touching either. After that come the guard and the writes in one transaction.
Status save_sessions_job(const ShellHandle& h, const std::string& data) {
    // Most payloads are read as an outline, without a value tree of the
    // sessions; the tree reader takes the rest and gives the error texts.
    std::unique_ptr<SnapshotRows> rows;
    // Declared at function level because TreeSnapshot keeps a pointer into it, and the rows are
    // used long after the branch below ends.
    json tree;
    if (kelo::json::Outline root; kelo::json::outline(data, OutlineSnapshot::kLevels, root)) {
        rows = std::make_unique<OutlineSnapshot>(std::move(root));
    } else {
        auto parsed = kelo::json::parse_strict(data);
        if (!parsed) return err("invalid sessions payload: " + parsed.error());
        tree = std::move(*parsed);
        rows = std::make_unique<TreeSnapshot>(tree);
    }
    // Taken before the account id is read: a switch needs the exclusive side, so the id stays
    // current and its store stays in place until the save is done.
    std::shared_lock<std::shared_mutex> account_lock(account_switch_lock());
    const std::string account = current_account_id(h);
    auto db = open_account_store(h, account);
    if (!db) return std::move(db).take_error();

    const std::uint64_t incoming = rows->non_empty();

    // The guard counts inside the writing transaction, so nothing can commit
    // between the count and the delete.
    bool refused = false;
    std::int64_t stored = 0;
    auto counts = in_transaction<SaveCounts>(*db, [&]() -> Result<SaveCounts> {
        // Only a payload without a single message is checked. With one non-empty session stored it
        // passes, so a user's last session can still be emptied; with two or more it is refused.
        if (incoming == 0) {
            auto c = count_nonempty_sessions(*db);
            if (!c) return std::move(c).take_error();
            if (*c > 1) {
                refused = true;
                stored = *c;
                return err(kEmptyOverwrite);
            }
        }
        return write_snapshot(*db, *rows);
    });
    // Logged once the transaction has been rolled back, so the write lock is not held meanwhile.
    if (refused) {
        KLOG(Warn, "data_store",
             "[data-store] rejected empty overwrite: incoming has no non-empty session but database holds {}, likely a "
             "hydration race",
             stored);
    }
    if (!counts) return std::move(counts).take_error();
    KLOG(Debug, "data_store", "[data-store] saved {} session(s) ({} non-empty) to '{}'", counts->elements,
         counts->non_empty, account);
    return {};
}

// Builds the document as text under the shared account lock. Rows whose JSON is invalid are left
// out with a warning, while database errors fail the load.
Result<std::string> read_sessions_snapshot(const ShellHandle& h) {
    std::shared_lock<std::shared_mutex> account_lock(account_switch_lock());
    const std::string account = current_account_id(h);
    auto db = open_account_store(h, account);
    if (!db) return std::move(db).take_error();
    // One read transaction: the rows and the meta values come from the same
    // committed state, never from both sides of a concurrent save.
    if (auto s = db->run("BEGIN DEFERRED"); !s) return std::move(s).take_error();
    // Nothing is written in this transaction, so a rollback is enough to end it, and the
    // destructor does so on every return. It is declared after db and therefore runs before the
    // store closes.
    struct EndRead {
        Db& db;
        ~EndRead() { db.rollback_quietly(); }
    } end_read{*db};
    const auto version_text = meta_or_none(*db, "version");
    json active = nullptr;
    // The saves store a null or absent active session as empty text, which turns back into null
    // here.
    if (auto a = meta_or_none(*db, "activeSessionId"); a && !a->empty()) active = *a;
    const auto aa = meta_or_none(*db, "autoAccept");
    const bool auto_accept = aa && *aa == "true";
    std::int64_t version = 0;
    // Unreadable version text counts as 0, yet version_text itself still tells the check after the
    // loop that a save took place.
    if (version_text) version = parse_i64_strict(*version_text).value_or(0);

    // The document is written as it is read: members in key order, each
    // session in normal form straight from its stored text.
    std::string out = "{\"state\":{\"activeSessionId\":" + active.dump() +
                      ",\"autoAccept\":" + (auto_accept ? "true" : "false") + ",\"sessions\":[";
    // Counts the sessions written to out, not the rows read; the commas depend on it.
    std::size_t n = 0;
    {
        auto st = db->prepare("SELECT id, data FROM sessions ORDER BY seq");
        if (!st) return std::move(st).take_error();
        for (;;) {
            auto step = st->step();
            if (!step) return std::move(step).take_error();
            if (*step == Step::Done) break;
            auto id = st->text(0);
            if (!id) return std::move(id).take_error();
            auto data = st->raw_text(1);
            if (!data) return std::move(data).take_error();
            if (n > 0) out.push_back(',');
            // The usual path, without a value tree. The fallback below appends to the same out, so
            // it needs a declined call to have added nothing.
            if (kelo::json::append_normal(*data, out)) {
                ++n;
                continue;
            }
            // Text that is not UTF-8 fails the whole load, whereas text that is UTF-8 but not
            // valid JSON costs only its own row.
            if (auto bad = Stmt::utf8_error(1, *data)) return err(std::move(*bad));
            auto value = kelo::json::parse_strict(*data);
            if (!value) {
                // Takes back the comma pushed for this row. For rows good, bad, good, n stays 1
                // over the second, and the third pushes its own comma.
                if (n > 0) out.pop_back();
                KLOG(Warn, "data_store", "[data-store] skipped session with invalid JSON: id={}", *id);
                continue;
            }
            out += value->dump();
            ++n;
        }
    }
    // Without rows and without a version, the result is a bare empty array. A store saved with no
    // sessions has a version and gives the full object with an empty "sessions" instead.
    if (n == 0 && !version_text) {
        KLOG(Info, "data_store", "[data-store] database has no stored sessions");
        return std::string("[]");
    }
    out += "]},\"version\":";
    out += std::to_string(version);
    out += '}';
    KLOG(Info, "data_store", "[data-store] loaded {} session(s) from database", n);
    return out;
}

// Checks the shape of the payload and its ids before any write, then deletes, upserts, compares
// counts and reorders in one transaction. A mismatch found at any step undoes the whole delta.
Status apply_sessions_delta(const ShellHandle& h, const std::string& data) {
    std::shared_lock<std::shared_mutex> account_lock(account_switch_lock());
    const std::string account = current_account_id(h);
    auto db = open_account_store(h, account);
    if (!db) return std::move(db).take_error();

    auto parsed = kelo::json::parse_strict(data);
    if (!parsed) return err("delta_inconsistent: invalid sessions delta payload: " + parsed.error());
    const json& d = *parsed;
    // Gives null for a payload that is not an object, so that case is reported as missing upserts.
    const auto member = [&](const char* key) -> const json* {
        if (!d.is_object()) return nullptr;
        auto it = d.find(key);
        return it == d.end() ? nullptr : &*it;
    };
    const json* upserts = member("upserts");
    if (!upserts || !upserts->is_array()) return err("delta_inconsistent: sessions delta upserts must be an array");
    const json* deleted = member("deletedIds");
    if (!deleted || !deleted->is_array()) return err("delta_inconsistent: sessions delta deletedIds must be an array");
    const json* order = member("order");
    if (!order || !order->is_array()) return err("delta_inconsistent: sessions delta order must be an array");
    const json* meta = member("meta");
    if (!meta || !meta->is_object()) return err("delta_inconsistent: sessions delta meta must be an object");
    // Stays empty for null or an absent member, the form in which the load expects no active
    // session.
    std::string active;
    if (auto a = meta->find("activeSessionId"); a != meta->end()) {
        if (a->is_string()) active = a->get<std::string>();
        else if (!a->is_null())
            return err("delta_inconsistent: sessions delta meta.activeSessionId must be string or null");
    }
    auto aa = meta->find("autoAccept");
    if (aa == meta->end() || !aa->is_boolean())
        return err("delta_inconsistent: sessions delta meta.autoAccept must be boolean");
    const bool auto_accept = aa->get<bool>();
    auto ver = meta->find("version");
    std::optional<std::int64_t> version;
    // An absent version and one that is not a 64-bit integer both leave this empty and share the
    // error below.
    if (ver != meta->end()) version = as_i64(*ver);
    if (!version) return err("delta_inconsistent: sessions delta meta.version must be an integer");

    // Ids must be unique within each list, and a deleted id may appear in neither of the others.
    // Whether order names exactly the stored sessions can only be told inside the transaction.
    std::unordered_set<std::string> upsert_ids, deleted_ids, order_ids;
    for (const auto& u : *upserts) {
        // The iterator is compared only after is_object has been tested again, since a value of
        // another type has no member to find.
        auto id = u.is_object() ? u.find("id") : u.end();
        if (!u.is_object() || id == u.end() || !id->is_string())
            return err("delta_inconsistent: sessions delta upsert is missing id");
        const auto& s = id->get_ref<const std::string&>();
        if (!upsert_ids.insert(s).second)
            return err("delta_inconsistent: sessions delta contains duplicate upsert id: " + quote::bounded(s));
    }
    for (const auto& x : *deleted) {
        if (!x.is_string()) return err("delta_inconsistent: sessions delta deleted id must be a string");
        const auto& s = x.get_ref<const std::string&>();
        if (!deleted_ids.insert(s).second)
            return err("delta_inconsistent: sessions delta contains duplicate deleted id: " + quote::bounded(s));
        if (upsert_ids.count(s)) return err("delta_inconsistent: sessions delta both deletes and upserts id: " + quote::bounded(s));
    }
    for (const auto& x : *order) {
        if (!x.is_string()) return err("delta_inconsistent: sessions delta order id must be a string");
        const auto& s = x.get_ref<const std::string&>();
        if (!order_ids.insert(s).second)
            return err("delta_inconsistent: sessions delta contains duplicate order id: " + quote::bounded(s));
        if (deleted_ids.count(s)) return err("delta_inconsistent: sessions delta order contains deleted id: " + quote::bounded(s));
    }

    // Stays at -1 unless the guard refuses, which needs a count of at least 2, so the sign alone
    // tells the two apart afterwards.
    std::int64_t refused_before = -1;
    auto applied = in_transaction<bool>(*db, [&]() -> Result<bool> {
        auto before = count_nonempty_sessions(*db);
        if (!before) return std::move(before).take_error();
        // Deleting an id that is not stored changes no row and is not an error.
        for (const auto& x : *deleted) {
            auto st = db->prepare("DELETE FROM sessions WHERE id = ?1");
            if (!st) return std::move(st).take_error();
            if (auto b = st->bind_text(1, x.get<std::string>()); !b) return std::move(b).take_error();
            if (auto s = st->execute(); !s) return std::move(s).take_error();
        }
        const std::int64_t now = unix_now_secs();
        for (const auto& u : *upserts) {
            auto st = db->prepare(kDeltaUpsert);
            if (!st) return std::move(st).take_error();
            if (auto b = st->bind_text(1, u["id"].get<std::string>()); !b) return std::move(b).take_error();
            if (auto b = st->bind_int(2, message_count(u)); !b) return std::move(b).take_error();
            if (auto b = st->bind_text(3, u.dump()); !b) return std::move(b).take_error();
            if (auto b = st->bind_int(4, now); !b) return std::move(b).take_error();
            if (auto s = st->execute(); !s) return std::move(s).take_error();
        }
        auto total = count_sessions(*db);
        if (!total) return std::move(total).take_error();
        // The ids in order are unique, so equal counts plus the lookup of each id below prove that
        // order is exactly the stored set. With a, b, c stored, order a, b fails here, while a, b,
        // x passes here and fails at x.
        if (static_cast<std::uint64_t>(*total) != order->size())
            return err(fmt::format(
                "delta_inconsistent: sessions delta order length {} does not match stored session count {}",
                order->size(), *total));
        auto after = count_nonempty_sessions(*db);
        if (!after) return std::move(after).take_error();
        // The same threshold as in the full save, but tested on the outcome, so it covers deletes
        // as well as upserts that empty their sessions.
        if (*before >= 2 && *after == 0) {
            refused_before = *before;
            return err(kEmptyOverwrite);
        }
        // A row already at its place is left as it is: rewriting it would
        // copy its whole text for nothing. Every id is still looked up.
        auto at = db->prepare("SELECT seq FROM sessions WHERE id = ?1");
        if (!at) return std::move(at).take_error();
        auto move = db->prepare("UPDATE sessions SET seq = ?1 WHERE id = ?2");
        if (!move) return std::move(move).take_error();
        std::int64_t i = 0;
        for (const auto& x : *order) {
            const std::int64_t place = i++;
            const auto& id = x.get_ref<const std::string&>();
            at->reset();
            if (auto b = at->bind_text_view(1, id); !b) return std::move(b).take_error();
            auto found = at->step();
            if (!found) return std::move(found).take_error();
            // An unknown id yields no row and so is not in place; it goes on to the UPDATE, where
            // it is caught. The fallback -1 equals no place, as places start at 0.
            const bool in_place = *found == Step::Row && at->int64(0).value_or(-1) == place;
            // Ends the lookup before the UPDATE writes to the same table.
            at->reset();
            if (in_place) continue;
            move->reset();
            if (auto b = move->bind_int(1, place); !b) return std::move(b).take_error();
            if (auto b = move->bind_text_view(2, id); !b) return std::move(b).take_error();
            if (auto s = move->execute(); !s) return std::move(s).take_error();
            // SQLite counts a matched row as changed even if its value stays the same, so anything
            // but 1 means that the id is not stored.
            if (sqlite3_changes(db->raw()) != 1)
                return err("delta_inconsistent: sessions delta order references unknown id: " +
                           quote::bounded_json_string(id));
        }
        // Reached only when the whole order has matched, so the meta values change together with
        // the rows or not at all.
        if (auto s = upsert_meta(*db, "activeSessionId", active); !s) return std::move(s).take_error();
        if (auto s = upsert_meta(*db, "autoAccept", auto_accept ? "true" : "false"); !s)
            return std::move(s).take_error();
        if (auto s = upsert_meta(*db, "version", std::to_string(*version)); !s) return std::move(s).take_error();
        return true;
    });
    if (refused_before >= 0)
        KLOG(Warn, "data_store", "[data-store] rejected empty delta overwrite: database had {} non-empty sessions",
             refused_before);
    if (!applied) return std::move(applied).take_error();
    KLOG(Debug, "data_store", "[data-store] applied session delta: {} upsert(s), {} delete(s), {} total",
         upserts->size(), deleted->size(), order->size());
    return {};
}

}  // namespace kelo::state
