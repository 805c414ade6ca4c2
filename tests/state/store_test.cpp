/*
 * Exercises strict JSON parsing, the device key-value store, the mapping of a user id to an
 * account key, and the opening and reading of account stores. The JSON tests are plain calls on
 * literal texts. The store tests share the StateTest fixture, whose handle h is passed to the
 * state functions. Several of them change the files behind a store with sql(), write_file or
 * chmod, then call again to see what the next open makes of them. Many compare whole error
 * strings, so a reworded message fails here.
 */
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "support/strict_json.h"

namespace kelo::test {
namespace {

TEST(StrictJson, AcceptsOneValueWithWhiteSpaceOnly) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Rows holding a NUL give their length, because a std::string built from a bare literal stops
    // at the first NUL and the bytes after it would go untested.
    const std::vector<Case> cases = {
        {" {\"a\":1}\r\n\t", true},
        {"42", true},
        {"\"x\"", true},
        {"null", true},
        {"", false},
        {"{\"a\":1} x", false},
        {"{\"a\":1}{}", false},
        {"\xEF\xBB\xBF{}", false},
        {"{\"a\":", false},
        {"\"\xFF\"", false},
        {std::string("2\0 &", 4), false},  // a NUL byte does not end the text
        {std::string("{}\n\0", 4), false},
        {std::string("\"a\0\"", 4), false},
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse_strict(c.text).ok(), c.ok) << c.text;
    EXPECT_EQ(json::parse_strict(std::string("[1]\n \0", 6)).error(), "trailing characters at line 2 column 2");
}

TEST(StrictJson, DepthLimitIs128) {
    // nested(3) is "[[[]]]", so n is the exact depth. The last case is deep enough that a reader
    // recursing without a limit could exhaust the stack instead of returning an error.
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(json::parse_strict(nested(128)).ok());
    EXPECT_FALSE(json::parse_strict(nested(129)).ok());
    EXPECT_FALSE(json::parse_strict(nested(100000)).ok());
}

TEST(StrictJson, DuplicateKeysOnlyWhenAsked) {
    auto lax = json::parse_strict("{\"a\":1,\"a\":2}");
    ASSERT_TRUE(lax.ok());
    // Without the option a repeat is accepted and the later value replaces the earlier one.
    EXPECT_EQ((*lax)["a"], 2);
    json::StrictOptions strict;
    strict.reject_duplicate_keys = true;
    EXPECT_FALSE(json::parse_strict("{\"a\":1,\"a\":2}", strict).ok());
    // The two "a" members belong to different objects, so they are no repeat even when repeats are
    // refused.
    EXPECT_TRUE(json::parse_strict("{\"a\":{\"a\":1}}", strict).ok());
}

// A stored record refuses repeats of its own members only; its members'
// values may be any JSON values, repeats inside them included.
TEST(StrictJson, RecordRefusesRepeatsOfItsOwnMembers) {
    struct Case {
        const char* text;
        bool any_member;    // no unique_keys given
        bool named_member;  // unique_keys {"a"}
    };
    // The second row tells the two modes apart: "b" is repeated, which counts when no names are
    // given but not when just "a" must be unique. The last row has an array at the top, so the
    // record has no members of its own and the repeat inside it passes both ways.
    const Case cases[] = {
        {R"({"a":1,"a":2})", false, false},
        {R"({"b":1,"b":2,"a":0})", false, true},
        {R"({"b":{"a":1,"a":2},"a":0})", true, true},
        {R"({"a":[{"c":1,"c":2}]})", true, true},
        {R"([{"a":1,"a":2}])", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::parse_strict_record(c.text).ok(), c.any_member) << c.text;
        EXPECT_EQ(json::parse_strict_record(c.text, {"a"}).ok(), c.named_member) << c.text;
    }
    // The later member of a repeat inside a value wins.
    EXPECT_EQ((*json::parse_strict_record(R"({"b":{"a":1,"a":2}})"))["b"]["a"], 2);
}

TEST(StrictJson, SyntaxErrorNamesPosition) {
    auto r = json::parse_strict("{\n  \"a\": }");
    ASSERT_FALSE(r.ok());
    // The stray brace is on the second line, so this pins the line count across a newline and
    // leaves the column open.
    EXPECT_NE(r.error().find(" at line 2 column "), std::string::npos) << r.error();
}


// The fast path and the reference reader agree on acceptance and on the value.
TEST(StrictJson, FastPathMatchesReference) {
    // No expected result is listed, as the test asks for agreement alone. The integers sit on both
    // sides of the 64-bit limits: 18446744073709551615 is the largest unsigned value and the next
    // text is one more. The last text opens 1 + 127 arrays and closes 128, which is exactly the
    // depth limit.
    const std::vector<std::string> texts = {
        "0", "-0", "1.5", "-1.25e-3", "1E5", "1e400", "1e-400", "18446744073709551615", "18446744073709551616",
        "-9223372036854775808", "-9223372036854775809", "01", "1.", ".5", "-", "+1", "1e", "1e+", "2.0",
        "\"\\u0000\\u001f\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83dx\"",
        "\"\\uZZZZ\"", "\"\\x\"", "\"\x7f\"", "\"\x01\"", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"", "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xEF\xBF\xBD\"", "\"\xE4\xB8\"", "\"abc", "tru", "true ",
        "nul", "[1,2,]", "[,]", "[]", "{}", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "{\"b\":1,\"a\":[{\"c\":null}]}",
        "{\"a\":1,\"a\":2}", "{\"b\":{\"a\":1,\"a\":2},\"b\":[{\"a\":0,\"a\":1}]}", " [ 1 , { \"x\" : [ ] } ] ", "[1]]", "\t\n\r 5 \t\n\r", "\f5", "[" + std::string(127, '[') + std::string(128, ']'),
    };
    json::StrictOptions record;
    record.reject_duplicate_keys = true;
    record.top_level_only = true;
    json::StrictOptions named = record;
    named.unique_keys = {"a"};
    json::StrictOptions anywhere;
    anywhere.reject_duplicate_keys = true;
    // The texts with repeated keys are what make these four option sets differ: repeats allowed,
    // refused at any depth, refused among the top members, and refused there for "a" alone.
    for (const auto& o : {json::StrictOptions{}, anywhere, record, named}) {
        for (const auto& t : texts) {
            auto fast = json::parse_strict(t, o);
            auto ref = json::parse_strict_reference(t, o);
            ASSERT_EQ(fast.ok(), ref.ok()) << t;
            // Dumped text is compared because the values' own equality treats 2 and 2.0 as the
            // same number, which would hide a reader that picked the wrong kind.
            if (fast.ok()) EXPECT_EQ(fast->dump(), ref->dump()) << t;
            else EXPECT_EQ(fast.error(), ref.error()) << t;
        }
    }
}

using DeviceStore = StateTest;

TEST_F(DeviceStore, AbsentValueEmptyTextAndDelete) {
    auto v = state::kv_get(h, "k");
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v->has_value());
    ASSERT_TRUE(state::kv_set(h, "k", "").ok());
    v = state::kv_get(h, "k");
    // The outer result says whether the read worked, the inner optional whether the key exists. An
    // empty text must come back as a present value, not as an absent one.
    ASSERT_TRUE(v.ok() && v->has_value());
    EXPECT_EQ(**v, "");
    ASSERT_TRUE(state::kv_set(h, "k", "v2").ok());
    // Counting rows in the file shows that the second set replaced the row; a second row for the
    // key could go unnoticed through kv_get.
    EXPECT_EQ(sql(device_db(), "SELECT COUNT(*) FROM kv WHERE key='k'"), std::vector<std::string>{"1"});
    ASSERT_TRUE(state::kv_delete(h, "k").ok());
    // Deleting a key that is already gone is a success, so callers need not check first.
    ASSERT_TRUE(state::kv_delete(h, "k").ok());
    v = state::kv_get(h, "k");
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v->has_value());
}

TEST_F(DeviceStore, KeysAreCaseSensitiveAndValuesByteExact) {
    const std::string value = "a \"quoted\"\nline\tt\xC3\xA9 \xE4\xB8\xAD";
    ASSERT_TRUE(state::kv_set(h, "language", value).ok());
    // If the key column compared without regard to case, this write would replace the first value
    // and the next check would see "other".
    ASSERT_TRUE(state::kv_set(h, "Language", "other").ok());
    EXPECT_EQ(**state::kv_get(h, "language"), value);
    EXPECT_EQ(**state::kv_get(h, "Language"), "other");
}

TEST_F(DeviceStore, BlobValueIsATypeError) {
    ASSERT_TRUE(state::kv_set(h, "x", "y").ok());
    // The blob is written straight into the file because the test needs a column type that the
    // text passed to kv_set does not give it.
    sql(device_db(), "UPDATE kv SET value = x'0102' WHERE key='x'");
    auto v = state::kv_get(h, "x");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "Invalid column type Blob at index: 0, name: value");
}

TEST_F(DeviceStore, DataDirIsPrivateAndTightened) {
    ASSERT_TRUE(state::kv_set(h, "k", "v").ok());
    struct stat st {};
    ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod(data_dir().c_str(), 0755);
    // A read is enough to bring a loosened folder back to 0700; the tightening does not wait for a
    // write or for the folder to be created.
    ASSERT_TRUE(state::kv_get(h, "k").ok());
    ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Account folders too.
    ASSERT_TRUE(state::open_account_store(h, "_pending").ok());
    for (const auto& p : {data_dir() / "accounts", data_dir() / "accounts" / "_pending"}) {
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
}

TEST_F(DeviceStore, RecreatesDeletedDataDir) {
    ASSERT_TRUE(state::kv_set(h, "k", "v").ok());
    // This removes the database along with the folder. The next read must build both again and
    // report the key as absent, not fail.
    fs::remove_all(data_dir());
    auto v = state::kv_get(h, "k");
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v->has_value());
    EXPECT_TRUE(fs::exists(device_db()));
}

TEST_F(DeviceStore, PlainFileInPlaceOfDataDirFails) {
    // The path exists but is no folder, so creating the folder fails with EEXIST, number 17. Reads
    // and writes must both pass that error on.
    write_file(data_dir(), "not a folder");
    auto v = state::kv_get(h, "k");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "File exists (os error 17)");
    EXPECT_EQ(state::kv_set(h, "k", "v").error(), "File exists (os error 17)");
}

TEST_F(DeviceStore, UnknownHome) {
    core->set_env_override({{"HOME", std::nullopt}});
    EXPECT_EQ(state::kv_get(h, "k").error(), "unknown path");
}

TEST_F(DeviceStore, UnopenableDatabaseNamesPath) {
    // This creates the data folder too, so the failure comes from opening the database and not
    // from a missing parent.
    fs::create_directories(device_db());  // a folder where the file should be
    auto v = state::kv_get(h, "k");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "unable to open database file: " + device_db().string());
}

TEST_F(DeviceStore, LockedDatabaseFailsAfterBusyTimeout) {
    ASSERT_TRUE(state::kv_set(h, "k", "v").ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(device_db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE kv SET value='w'", nullptr, nullptr, nullptr), SQLITE_OK);
    // The lock is held by this same thread, so nothing can release it while kv_set waits; the call
    // must give up by itself.
    auto st = state::kv_set(h, "k", "x");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "database is locked");
    // Neither the rolled back "w" nor the refused "x" may be seen.
    EXPECT_EQ(**state::kv_get(h, "k"), "v");
}

// SQLite reports every statement it aborts to its error log: the test hears
// of the refusals of "PRAGMA journal_mode" there, while the log is set.
class JournalModeRefusals {
public:
    JournalModeRefusals() { configure(&JournalModeRefusals::on_log, this); }
    // The callback holds a pointer to this object, so it must be taken out of SQLite before the
    // object goes.
    ~JournalModeRefusals() { configure(nullptr, nullptr); }
    bool wait_for_one() {
        std::unique_lock<std::mutex> lock(mu_);
        // The count is tested before waiting, so a refusal logged before this call is not missed.
        // After 60 seconds without one the result is false and the test can fail instead of
        // hanging.
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ > 0; });
    }

private:
    using LogFn = void (*)(void*, int, const char*);
    // The log is global and may only change while SQLite is shut down; the
    // stores keep no connection open between calls.
    static void configure(LogFn fn, void* arg) {
        // sqlite3_config is refused while the library is initialised, hence this order. Any
        // connection must be closed before an object of this class is made or destroyed.
        sqlite3_shutdown();
        sqlite3_config(SQLITE_CONFIG_LOG, fn, arg);
        sqlite3_initialize();
    }
    static void on_log(void* arg, int code, const char* msg) {
        auto* self = static_cast<JournalModeRefusals*>(arg);
        // The low byte of an extended code is its primary code: 517 & 0xff is 5, SQLITE_BUSY.
        // Other log messages are ignored.
        if ((code & 0xff) != SQLITE_BUSY || std::strstr(msg, "journal_mode") == nullptr) return;
        std::lock_guard<std::mutex> lock(self->mu_);
        ++self->count_;
        self->cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

// Another connection holds a new, empty store file's write lock, as one
// setting the file up at the same moment does. SQLite refuses the open's
// journal mode at once, without its busy handler; the open waits for the
// lock, as for any other, instead of failing with "database is locked".
TEST_F(DeviceStore, OpeningANewFileWaitsForAnotherConnectionSettingItUp) {
    fs::create_directories(data_dir());
    // Must come before sqlite3_open below, since the constructor shuts SQLite down.
    JournalModeRefusals refusals;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(device_db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Starts as an error so that a writer that never stored its result cannot pass for a success.
    // The writer thread sets it, and it is read after the join.
    Status saved = err("not run");
    std::thread writer([&] { saved = state::kv_set(h, "k", "v"); });
    // The lock is kept until the refusal has been heard, which proves that the open really met it.
    // The result is checked after the join, because returning early with a joinable thread would
    // end the process.
    const bool refused = refusals.wait_for_one();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    writer.join();
    ASSERT_TRUE(refused) << "the open was never refused; " << (saved ? "it succeeded" : saved.error());
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(**state::kv_get(h, "k"), "v");
    EXPECT_EQ(sql(device_db(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST(AccountKey, Md5OfTrimmedId) {
    struct Case {
        std::string id;
        std::string key;
    };
    const std::string abc = "900150983cd24fb0d6963f7d28e17f72";
    const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
    // Trimming covers Unicode white space, not just ASCII. Some literals are split in two because
    // a hex escape takes in all hex digits that follow, and "abc" consists of such digits.
    const std::vector<Case> cases = {
        {"abc", abc},
        {" abc\t", abc},
        {"abc\xC2\xA0", abc},             // U+00A0
        {"\xE3\x80\x80" "abc", abc},      // U+3000
        {"\xC2\x85" "abc\xE2\x80\xA8", abc},  // U+0085, U+2028
        {"", empty},
        {" \t\r\n", empty},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const auto& c : cases) EXPECT_EQ(state::account_key_for_user(c.id), c.key) << c.id;
    EXPECT_NE(state::account_key_for_user("abc\xE2\x80\x8B"), abc);  // U+200B stays
    // Case and inner spaces are part of the id: the trimmed bytes are hashed as they stand.
    EXPECT_NE(state::account_key_for_user("ABC"), abc);
    EXPECT_NE(state::account_key_for_user("a bc"), abc);
}

using CurrentAccount = StateTest;

TEST_F(CurrentAccount, OnlyWellFormedKeysNameAFolder) {
    EXPECT_EQ(state::current_account_id(h), "_pending");
    const std::string good = state::account_key_for_user("u1");
    ASSERT_TRUE(state::kv_set(h, "current_account", good).ok());
    EXPECT_EQ(state::current_account_id(h), good);
    // A key becomes a folder name, so anything but 32 lower-case hex digits falls back to
    // "_pending". The values try a path that climbs out, upper-case digits, 33 characters, an
    // empty text and a leading space.
    for (const std::string& bad : std::vector<std::string>{"../../etc", "ABCDEF0123456789ABCDEF0123456789", good + "0", "", " _pending"}) {
        ASSERT_TRUE(state::kv_set(h, "current_account", bad).ok());
        // Opened after kv_set, so the single record counted below comes from the lookup.
        log::ScopedCapture cap;
        EXPECT_EQ(state::current_account_id(h), "_pending") << bad;
        EXPECT_EQ(cap.records().size(), 1u);
    }
}

TEST_F(CurrentAccount, UnreadableDeviceStoreMeansPending) {
    write_file(data_dir(), "x");
    // The lookup has no error to return: a device store that cannot be read gives the same answer
    // as one with no account set.
    EXPECT_EQ(state::current_account_id(h), "_pending");
}

using AccountStore = StateTest;

TEST_F(AccountStore, SchemaAndNotADatabase) {
    ASSERT_TRUE(state::open_account_store(h, "_pending").ok());
    EXPECT_EQ(sql(pending_db(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::string>{"kv", "meta", "sessions"}));
    const auto key = state::account_key_for_user("x");
    write_file(account_db(key), "this is not an sqlite database, just some text that is long enough......");
    auto db = state::open_account_store(h, key);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error(), "file is not a database");
}

TEST_F(AccountStore, RowReaderSkipsDamagedRows) {
    auto db = state::open_account_store(h, "_pending");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("INSERT INTO sessions VALUES ('a', 0, 1, '{}', 5);"
                         "INSERT INTO sessions VALUES ('b', 'text', 1, '{}', 5);"
                         "INSERT INTO sessions VALUES ('c', 2, 0, '{}', 5);")
                    .ok());
    auto st = db->prepare("SELECT id, seq, msg_count, data, updated_at FROM sessions ORDER BY id");
    ASSERT_TRUE(st.ok());
    // An empty result ends the loop, so the reader must step over the damaged row "b" by itself.
    // If it returned empty there, "c" would be lost.
    std::vector<std::string> ids;
    while (auto row = state::map_session_row(*st)) ids.push_back(row->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
    auto c = state::count_sessions(*db);
    auto n = state::count_nonempty_sessions(*db);
    // The counts do not look at damage: "b" is one of the 3 rows, and with its msg_count of 1 it
    // joins "a" among the 2 nonempty ones.
    EXPECT_EQ(*c, 3);
    EXPECT_EQ(*n, 2);
}

}  // namespace
}  // namespace kelo::test
