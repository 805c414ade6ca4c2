/*
 * Runs the state commands in process against real SQLite files under a temporary home and checks
 * the returned value, what lies on disk and what was logged. Many tests plant or read a raw value
 * with kv_set, kv_get or sql() and use the command under test for the other half, so the stored
 * form is checked as well as the round trip. Account data goes to the _pending store while
 * current_account is unset, and set_active_account later merges it into the account that signs in.
 * Several commands report "nothing there" as a null value and not as an error.
 */
#include <sys/stat.h>

#include "credentials/protect.h"
#include "fixture.h"
#include "support/base64.h"
#include "tests/core/wait.h"

namespace kelo::test {
namespace {

using AccountSwitch = StateTest;

// The returned bool tells whether the current account changed. The user id is trimmed before its
// key is made, so " alice\t" gives alice's key again and the call returns false without logging.
TEST_F(AccountSwitch, FirstSwitchSameAgainAndAnother) {
    const auto a = state::account_key_for_user("alice");
    const auto b = state::account_key_for_user("bob");
    log::ScopedCapture cap;
    auto r = state::set_active_account(h, "alice");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, true);
    EXPECT_TRUE(cap.contains(log::Level::Info, "[data-store] active account switched: (none) -> '" + a + "'"));
    EXPECT_TRUE(fs::exists(account_db(a)));
    // The first * unwraps the Result and the second the optional inside it; a key that was never
    // set is a successful Result holding an empty optional.
    EXPECT_EQ(**state::kv_get(h, "current_account"), a);
    // Drops the records of the first switch; otherwise the check that the repeated switch logs
    // nothing would see them.
    cap.sink().clear();
    r = state::set_active_account(h, " alice\t");
    EXPECT_EQ(*r, false);
    EXPECT_TRUE(cap.records().empty());
    r = state::set_active_account(h, "bob");
    EXPECT_EQ(*r, true);
    EXPECT_TRUE(cap.contains(log::Level::Info, "[data-store] active account switched: " + a + " -> '" + b + "'"));
}

// Builds the same session id in both stores with different contents, then signs in again. On a
// clash the account's own row wins, for sessions, meta and kv alike, and pending data fills only
// the gaps.
TEST_F(AccountSwitch, MergeKeepsTargetRowsAndRemovesPending) {
    const auto a = state::account_key_for_user("alice");
    ASSERT_TRUE(state::set_active_account(h, "alice").ok());
    ASSERT_EQ(save(R"({"state":{"sessions":[{"id":"shared","messages":[1],"who":"target"}],"activeSessionId":"shared"},"version":5})"), "");
    ASSERT_TRUE(state::set_account_kv(h, "test-prep-ui", "target-ui").ok());
    // Something kept before sign-in.
    ASSERT_TRUE(state::kv_delete(h, "current_account").ok());
    // With current_account deleted, this save and the two kv writes below land in _pending. The
    // meta values differ from the target's on purpose (p2, true and 1 against shared, false and
    // 5), so the later check shows which side won.
    ASSERT_EQ(save(R"({"state":{"sessions":[{"id":"shared","who":"pending"},{"id":"p2","messages":[1]}],"activeSessionId":"p2","autoAccept":true},"version":1})"), "");
    ASSERT_TRUE(state::set_account_kv(h, "test-prep-ui", "pending-ui").ok());
    ASSERT_TRUE(state::set_account_kv(h, "test-prep-day-chat", "pending-chat").ok());
    // A row planted by hand beside the two saved ones. It must not stop the merge, and it is
    // absent from the account afterwards.
    sql(pending_db(), "INSERT INTO sessions VALUES ('damaged', 'x', 0, '{}', 1)");

    log::ScopedCapture cap;
    auto r = state::set_active_account(h, "alice");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, true);  // the current account had been removed
    // The count is 2 although p2 is the only id the account gains; shared was there before and
    // keeps "who":"target".
    EXPECT_TRUE(cap.contains(log::Level::Info, "[data-store] merged 2 pending session(s) into account '" + a + "'"));
    EXPECT_TRUE(cap.contains(log::Level::Info, "[data-store] pending migration data merged into account '" + a + "'"));
    EXPECT_FALSE(fs::exists(data_dir() / "accounts" / "_pending"));
    // p2 was saved without a "who" field, so json_extract yields SQL NULL, which sql() prints as
    // the word NULL.
    EXPECT_EQ(sql(account_db(a), "SELECT id, json_extract(data, '$.who') FROM sessions ORDER BY id"),
              (std::vector<std::string>{"p2|NULL", "shared|target"}));
    EXPECT_EQ(sql(account_db(a), "SELECT key, value FROM meta ORDER BY key"),
              (std::vector<std::string>{"activeSessionId|shared", "autoAccept|false", "version|5"}));
    // test-prep-ui exists on both sides and stays target-ui; test-prep-day-chat exists only in
    // _pending and is carried over.
    EXPECT_EQ(sql(account_db(a), "SELECT key, value FROM kv ORDER BY key"),
              (std::vector<std::string>{"test-prep-day-chat|pending-chat", "test-prep-ui|target-ui"}));
}

// Without a data.db inside there is nothing to merge: the switch succeeds, and the folder is left
// alone instead of being removed as it is after a merge.
TEST_F(AccountSwitch, PendingFolderWithoutDatabaseStays) {
    fs::create_directories(data_dir() / "accounts" / "_pending");
    ASSERT_TRUE(state::set_active_account(h, "u").ok());
    EXPECT_TRUE(fs::exists(data_dir() / "accounts" / "_pending"));
}

TEST_F(AccountSwitch, UndeletablePendingFailsAndKeepsCurrentAccount) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    // Opening the store creates _pending/data.db, so the switch below has a pending store to deal
    // with and cannot take the path of a bare folder.
    ASSERT_TRUE(state::open_account_store(h, "_pending").ok());
    ::chmod((data_dir() / "accounts").c_str(), 0500);
    // Mode 0500 on accounts/ means no entry can be created or removed in it. The mode is put back
    // before any assertion, because a failed ASSERT leaves the test at once and TearDown repairs
    // the permissions of home alone, not of folders below it.
    auto r = state::set_active_account(h, "u");
    ::chmod((data_dir() / "accounts").c_str(), 0700);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("(os error "), std::string::npos);
    // A failed switch must not record the new account. Since current_account is still unset, the
    // same call can be repeated once the folder is writable, and the last line shows that it then
    // succeeds.
    EXPECT_FALSE(state::kv_get(h, "current_account")->has_value());
    EXPECT_TRUE(state::set_active_account(h, "u").ok());
}

using Settings = StateTest;

TEST_F(Settings, AllowListAndResult) {
    // Near misses in case and spacing, the empty key, and two keys that exist in the same
    // key/value store but belong to other commands. Matching is exact: "mic_device " with its
    // trailing space is refused.
    for (const std::string& bad : std::vector<std::string>{"Mic_device", "mic_device ", "language", "window_state", ""}) {
        auto r = state::set_app_setting(h, bad, "1");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "setting key not allowed: " + bad);
    }
    auto all = state::get_app_settings(h);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->dump(), "{}");
    // Plants a key outside the allow list; the final dump must not contain it, so reading is
    // filtered as well as writing.
    ASSERT_TRUE(state::kv_set(h, "language", "{}").ok());
    log::ScopedCapture cap;
    ASSERT_TRUE(state::set_app_setting(h, "tutor_voice", "").ok());
    ASSERT_TRUE(state::set_app_setting(h, "onboarding_completed", "1").ok());
    ASSERT_TRUE(state::set_app_setting(h, "desktop_pet_enabled", "0").ok());
    ASSERT_TRUE(state::set_app_setting(h, "autostart_default_applied", "true").ok());
    EXPECT_TRUE(cap.contains(log::Level::Info, "[data-store] app setting saved: onboarding_completed=1"));
    all = state::get_app_settings(h);
    ASSERT_TRUE(all.ok());
    // Values stay the text that was given: "1", "0" and "true" are not turned into numbers or
    // booleans, and an empty string is reported, not dropped.
    EXPECT_EQ(all->dump(),
              R"({"autostart_default_applied":"true","desktop_pet_enabled":"0","onboarding_completed":"1","tutor_voice":""})");
}

// A HOME that the kernel resolves through a link, "..", "." or a trailing
// slash: every store and the key folder are made where they are then opened,
// and nothing is left at the lexically normalised path.
TEST_F(Settings, HomeIsTakenAsTheKernelResolvesIt) {
    fs::create_directories(home / "other" / "sub");
    fs::create_directory_symlink(home / "other" / "sub", home / "link");
    struct Case {
        std::string home;      // relative to the test's folder
        std::string resolved;  // where the kernel takes it
        std::string stray;     // where a lexical reading would have made it; "" for none
    };
    // link points to other/sub, so the kernel takes link/.. as other and link/../real as
    // other/real, while cutting ".." textually would give real. For link/sub2/.. the textual
    // reading is link, which leads to other/sub as well, so there is no stray path to look for.
    const Case cases[] = {
        {"link/../real", "other/real", "real"},
        {"link/../real/./", "other/real", "real"},
        {"link/sub2/..", "other/sub", ""},
        {"plain/./h/", "plain/h", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home);
        fs::create_directories(home / c.resolved);
        core->set_env_override({{"HOME", (home / c.home).string()},
                                {"XDG_CONFIG_HOME", std::nullopt},
                                {"XDG_DATA_HOME", std::nullopt}});
        // The first two cases share the folder other/real, so the second finds the first one's
        // files there. Storing the case's own path as the value proves that this round's write is
        // what is read back.
        auto set = state::set_app_setting(h, "tutor_voice", c.home);
        ASSERT_TRUE(set.ok()) << set.error();
        auto all = state::get_app_settings(h);
        ASSERT_TRUE(all.ok()) << all.error();
        EXPECT_EQ((*all)["tutor_voice"], c.home);
        ASSERT_TRUE(state::open_account_store(h, "_pending").ok());
        ASSERT_TRUE(state::set_stored_token(h, "t").ok());
        EXPECT_EQ(*state::get_stored_token(h), "t");
        const fs::path data = home / c.resolved / ".kelo-agent";
        EXPECT_TRUE(fs::is_regular_file(data / "device.db"));
        EXPECT_TRUE(fs::is_regular_file(data / "accounts" / "_pending" / "data.db"));
        EXPECT_TRUE(fs::is_directory(home / c.resolved / ".local" / "share"));
        if (!c.stray.empty()) {
            EXPECT_FALSE(fs::exists(home / c.stray)) << "a folder was made at the normalised path";
        }
    }
}

// SQLite keeps a blob as a blob even where text was stored before, so the planted x'00' cannot be
// read as text. One unreadable row fails the call; it is not skipped and the other settings are
// not returned without it. The setting is saved first because an UPDATE that matches no row
// succeeds silently.
TEST_F(Settings, ReadFailureFailsWholeCall) {
    ASSERT_TRUE(state::set_app_setting(h, "tutor_voice", "x").ok());
    sql(device_db(), "UPDATE kv SET value = x'00' WHERE key = 'tutor_voice'");
    auto all = state::get_app_settings(h);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error(), "Invalid column type Blob at index: 0, name: value");
}

using AccountValues = StateTest;

TEST_F(AccountValues, SetGetAndAllowList) {
    EXPECT_EQ(*state::get_account_kv(h, "test-prep-ui"), nullptr);
    ASSERT_TRUE(state::set_account_kv(h, "test-prep-ui", "abc").ok());
    EXPECT_EQ(*state::get_account_kv(h, "test-prep-ui"), "abc");
    ASSERT_TRUE(state::set_account_kv(h, "test-prep-ui", "xyz").ok());
    EXPECT_EQ(*state::get_account_kv(h, "test-prep-ui"), "xyz");
    // An empty value reads back as null, just like a key never set, yet its row is kept: the count
    // below is 2, one row for each of the two keys.
    ASSERT_TRUE(state::set_account_kv(h, "test-prep-day-chat", "").ok());
    EXPECT_EQ(*state::get_account_kv(h, "test-prep-day-chat"), nullptr);
    EXPECT_EQ(sql(pending_db(), "SELECT COUNT(*) FROM kv"), std::vector<std::string>{"2"});
    // Another account does not see them.
    ASSERT_TRUE(state::kv_set(h, "current_account", state::account_key_for_user("other")).ok());
    // current_account was written directly here. Going through set_active_account would have
    // merged the _pending rows into the new account, and the value would then be found there.
    EXPECT_EQ(*state::get_account_kv(h, "test-prep-ui"), nullptr);
}

// The key is checked before any store is opened. The missing accounts folder proves it, since an
// accepted write would have created _pending inside it.
TEST_F(AccountValues, RefusedKeysTouchNothing) {
    for (const std::string& bad : std::vector<std::string>{"Test-prep-ui", " test-prep-ui", "test-prep", ""}) {
        EXPECT_EQ(state::set_account_kv(h, bad, "v").error(), "account kv key not allowed: " + bad);
        EXPECT_EQ(state::get_account_kv(h, bad).error(), "account kv key not allowed: " + bad);
    }
    EXPECT_FALSE(fs::exists(data_dir() / "accounts"));
}

TEST_F(AccountValues, LogsLengthNotValue) {
    // The record is written at Debug level, so the minimum is lowered around the single call and
    // set back to Info before the result is checked.
    log::set_min_level(log::Level::Debug);
    log::ScopedCapture cap;
    // One character, two bytes in UTF-8: the logged length counts bytes, so the message says 2 and
    // not 1.
    ASSERT_TRUE(state::set_account_kv(h, "test-prep-ui", "\xC3\xA9").ok());
    log::set_min_level(log::Level::Info);
    EXPECT_TRUE(cap.contains(log::Level::Debug, "[data-store] account kv saved: test-prep-ui (2 bytes) to '_pending'"));
}

using WindowStateCmds = StateTest;

// Presence is judged by the row, not its content: an empty value counts as a window state.
// Clearing gives null whether or not there was something to clear.
TEST_F(WindowStateCmds, HasAndClear) {
    EXPECT_EQ(*state::has_window_state(h), false);
    EXPECT_EQ(*state::clear_window_state(h), nullptr);
    ASSERT_TRUE(state::kv_set(h, "window_state", "").ok());
    EXPECT_EQ(*state::has_window_state(h), true);
    EXPECT_EQ(*state::clear_window_state(h), nullptr);
    EXPECT_EQ(*state::has_window_state(h), false);
    write_file(data_dir() / "x", "");
    fs::remove_all(data_dir());
    // A plain file now stands where the data folder should be, so no store can be opened. The
    // query answers false in that case, while the clear reports the system error; 17 is EEXIST.
    write_file(data_dir(), "file");
    EXPECT_EQ(*state::has_window_state(h), false);
    EXPECT_EQ(state::clear_window_state(h).error(), "File exists (os error 17)");
}

TEST(WindowStateRecord, ParseAndSerialize) {
    // Whole numbers are written with ".0", since both fields are doubles; a change of number
    // formatting would show up here.
    EXPECT_EQ(state::serialize_window_state({1280, 800}), R"({"width":1280.0,"height":800.0})");
    struct Case {
        std::string text;
        bool ok;
        double w, hgt;
    };
    // Both an object and a positional array [width, height] are accepted. Unknown fields are
    // ignored, but a name given twice at the top level refuses the record even if the field is
    // unknown; a repeat inside an ignored value, as in {"a":1,"a":2}, does no harm.
    const std::vector<Case> cases = {
        {R"({"width":1280.0,"height":800.0})", true, 1280, 800},
        {R"({"height":7,"width":5,"extra":[1]})", true, 5, 7},
        {R"([3.5, 4])", true, 3.5, 4},
        {R"({"width":1,"width":2,"height":3})", false, 0, 0},
        {R"({"width":1,"height":2,"extra":0,"extra":1})", false, 0, 0},
        {R"({"width":1,"height":2,"extra":{"a":1,"a":2}})", true, 1, 2},
        {R"({"width":1})", false, 0, 0},
        {R"({"width":"1","height":2})", false, 0, 0},
        {"", false, 0, 0},
        {"42", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto ws = state::parse_window_state(c.text);
        ASSERT_EQ(ws.has_value(), c.ok) << c.text;
        if (ws) {
            EXPECT_EQ(ws->width, c.w);
            EXPECT_EQ(ws->height, c.hgt);
        }
    }
}

TEST(Language, CodesAndLocales) {
    // For zh the script or region decides: Hant, TW, HK and MO give zh-TW, while Hans, SG or a
    // bare zh give zh-CN. yue stays yue although its tag also carries Hant and HK. Case and "_"
    // against "-" make no difference, and an unsupported or empty tag falls back to en.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"en-US", "en"},  {"EN", "en"},          {"zh-Hant-TW", "zh-TW"}, {"zh-HK", "zh-TW"}, {"zh-MO", "zh-TW"},
        {"zh_TW", "zh-TW"}, {"zh-Hans-CN", "zh-CN"}, {"zh-SG", "zh-CN"}, {"zh", "zh-CN"},     {"yue-Hant-HK", "yue"},
        {"ja-JP", "ja"},  {"ko-KR", "ko"},       {"fr-CA", "fr"},         {"de_CH", "de"},    {"es-419", "es"},
        {"pt-BR", "en"},  {"", "en"},
    };
    // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    for (const auto& [tag, code] : cases) EXPECT_STREQ(state::language_code(state::language_from_locale(tag)), code.c_str()) << tag;
    EXPECT_EQ(state::parse_language_code("zh-TW"), state::AppLanguage::ZhTW);
    // parse_language_code takes exact codes only, unlike language_from_locale, which accepts "EN".
    // The empty string is no code here and has no fallback.
    EXPECT_FALSE(state::parse_language_code("zh-tw").has_value());
    EXPECT_FALSE(state::parse_language_code("").has_value());
}

TEST(Language, StoredRecordTable) {
    struct Case {
        std::string text;
        bool ok;
        std::string language;
        bool explicit_choice;
    };
    // The record follows the same pattern as the window state: object or positional array, unknown
    // fields ignored, repeated top-level names refused. The explicit flag may be left out and is
    // then false, but if present it must be a boolean, so "yes" refuses the whole record.
    const std::vector<Case> cases = {
        {R"({"language":"fr"})", true, "fr", false},
        {R"({"language":"ja","explicit":true,"x":1})", true, "ja", true},
        {R"(["ko", true])", true, "ko", true},
        {R"(["ko"])", true, "ko", false},
        {R"([])", false, "", false},
        {R"({"language":5})", false, "", false},
        {R"({"language":"fr","language":"de"})", false, "", false},
        {R"({"language":"fr","x":1,"x":2})", false, "", false},
        {R"({"language":"de","x":[{"a":1,"a":2}]})", true, "de", false},
        {R"({"language":"fr","explicit":"yes"})", false, "", false},
        {"not json", false, "", false},
    };
    for (const auto& c : cases) {
        auto st = state::parse_language_state(c.text);
        ASSERT_EQ(st.has_value(), c.ok) << c.text;
        if (st) {
            EXPECT_EQ(st->language, c.language);
            EXPECT_EQ(st->explicit_choice, c.explicit_choice);
        }
    }
}

using LanguageCmds = StateTest;

TEST_F(LanguageCmds, SetGetClear) {
    // The current language is set without a shell handle, so a fresh home does not reset it.
    // Starting from Ja makes the first call below a request for the language already in use, which
    // neither logs nor stores anything.
    state::set_current_language(state::AppLanguage::Ja);
    {
        log::ScopedCapture cap;
        ASSERT_TRUE(state::set_app_language(h, "ja", std::nullopt).ok());
        EXPECT_TRUE(cap.records().empty());
        EXPECT_FALSE(state::kv_get(h, "language")->has_value());
        ASSERT_TRUE(state::set_app_language(h, "ja", true).ok());
        // Exactly one record: the language is persisted, but as it did not change, nothing else is
        // reported.
        ASSERT_EQ(cap.records().size(), 1u);
        EXPECT_TRUE(cap.contains(log::Level::Info, "[language] persisted language: ja"));
    }
    ASSERT_TRUE(state::set_app_language(h, "Zh-Hant-TW", true).ok());
    EXPECT_EQ(state::current_language(), state::AppLanguage::ZhTW);
    // The locale is reduced to its code before it is stored: "Zh-Hant-TW" becomes zh-TW, with
    // explicit set to true.
    EXPECT_EQ(**state::kv_get(h, "language"), R"({"language":"zh-TW","explicit":true})");
    EXPECT_EQ(*state::get_app_language(h), "zh-TW");
    ASSERT_TRUE(state::set_app_language(h, "", false).ok());
    EXPECT_EQ(state::current_language(), state::AppLanguage::En);
    // Valid records that get_app_language still answers with null: this one lacks the explicit
    // flag, and the next is explicit but holds zh-cn, which is not an exact code.
    ASSERT_TRUE(state::kv_set(h, "language", R"({"language":"fr"})").ok());
    EXPECT_EQ(*state::get_app_language(h), nullptr);
    ASSERT_TRUE(state::kv_set(h, "language", R"({"language":"zh-cn","explicit":true})").ok());
    EXPECT_EQ(*state::get_app_language(h), nullptr);
    log::ScopedCapture cap;
    EXPECT_EQ(*state::clear_app_language(h), nullptr);
    EXPECT_EQ(*state::clear_app_language(h), nullptr);
    EXPECT_TRUE(cap.contains(log::Level::Info, "[language] persisted language cleared (follow system)"));
    EXPECT_EQ(*state::get_app_language(h), nullptr);
    EXPECT_EQ(state::current_language(), state::AppLanguage::En);
}

using Token = StateTest;

TEST_F(Token, SealedRoundTripWithoutTokenInLogs) {
    // 25 bytes: 4 for "tok-", 3 for the one Chinese character, 8 for "-secret-" and 10 digits. The
    // log lines below must show this byte length and no part of the token itself.
    const std::string token = "tok-\xE4\xB8\xAD-secret-1234567890";
    log::ScopedCapture cap;
    ASSERT_TRUE(state::set_stored_token(h, token).ok());
    const std::string stored = **state::kv_get(h, "current_token");
    EXPECT_EQ(stored.find(token), std::string::npos);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(stored.rfind("kelo-aead1:", 0), 0u);
    EXPECT_EQ(*state::get_stored_token(h), token);
    EXPECT_TRUE(cap.contains(log::Level::Info, "[credentials] token persisted, \xE2\x80\xA6(len=25)"));
    EXPECT_TRUE(cap.contains(log::Level::Info, "[credentials] stored token loaded, \xE2\x80\xA6(len=25)"));
    for (const auto& r : cap.records()) {
        EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("tok-"), std::string::npos) << r.message;
    }
    // The key lies outside the stores' folder, private to the user.
    auto key = credentials::key_file_path(h);
    ASSERT_TRUE(key.ok());
    EXPECT_NE(key->string().rfind(data_dir().string(), 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(key->c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field and leaves the permission
    // bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(key->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_size > 0, true);
}

TEST_F(Token, EmptyClearedTamperedAndForeign) {
    // Storing an empty token succeeds but reads back as no token.
    ASSERT_TRUE(state::set_stored_token(h, "").ok());
    log::ScopedCapture cap;
    EXPECT_EQ(*state::get_stored_token(h), nullptr);
    EXPECT_TRUE(cap.contains(log::Level::Info, "[credentials] no stored token found"));
    ASSERT_TRUE(state::set_stored_token(h, "abc").ok());
    EXPECT_EQ(*state::clear_stored_token(h), nullptr);
    EXPECT_EQ(*state::clear_stored_token(h), nullptr);
    EXPECT_EQ(*state::get_stored_token(h), nullptr);

    ASSERT_TRUE(state::set_stored_token(h, "abc").ok());
    std::string stored = **state::kv_get(h, "current_token");
    std::string flipped = stored;
    // The prefix "kelo-aead1:" takes indexes 0 to 10, so index 20 lies in the sealed part.
    // Choosing between 'A' and 'B' guarantees that the character really changes.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    ASSERT_TRUE(state::kv_set(h, "current_token", flipped).ok());
    // A sealed value that cannot be opened reads as null, not as an error; the malformed "%%%"
    // below is treated the same way.
    EXPECT_EQ(*state::get_stored_token(h), nullptr);
    ASSERT_TRUE(state::kv_set(h, "current_token", "kelo-aead1:%%%").ok());
    EXPECT_EQ(*state::get_stored_token(h), nullptr);
    // Another user's key (here: the key file replaced) cannot open it.
    ASSERT_TRUE(state::kv_set(h, "current_token", stored).ok());
    // The intact sealed value was put back just before, so the null that follows can come only
    // from the missing key.
    auto key = credentials::key_file_path(h);
    fs::remove(*key);
    EXPECT_EQ(*state::get_stored_token(h), nullptr);
    EXPECT_FALSE(fs::exists(*key));  // reading never makes a key
}

// A value without the prefix is taken as clear text: the read returns it and replaces the row with
// a sealed one. The second read therefore goes through unsealing and must give the same token.
TEST_F(Token, ClearTextValueIsReturnedAndSealedAgain) {
    ASSERT_TRUE(state::kv_set(h, "current_token", "plain-token").ok());
    EXPECT_EQ(*state::get_stored_token(h), "plain-token");
    const std::string stored = **state::kv_get(h, "current_token");
    EXPECT_EQ(stored.rfind("kelo-aead1:", 0), 0u);
    EXPECT_EQ(*state::get_stored_token(h), "plain-token");
}

TEST_F(Token, ProtectionFailureStoresNothing) {
    // The key folder cannot be made: a file stands in its place.
    write_file(home / ".local" / "share" / "ai.velnor.kelo-agent", "x");
    log::ScopedCapture cap;
    auto r = state::set_stored_token(h, "secret-value");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("data protection failed: ", 0), 0u) << r.error();
    // When sealing fails there is no falling back to clear text; the row is not written at all.
    EXPECT_FALSE(state::kv_get(h, "current_token")->has_value());
    for (const auto& rec : cap.records()) EXPECT_EQ(rec.message.find("secret-value"), std::string::npos);
}

// A pipe put at the key file's name is refused at once, never waited on: a
// token is then neither stored nor read, with the key file's reason, and
// what was stored before and the pipe stay as they were.
TEST_F(Token, APipeAtTheKeysNameIsRefusedAtOnceAndChangesNothing) {
    // This first call creates the key file and a sealed value, so that there is a file to replace
    // and a stored row to compare with.
    ASSERT_TRUE(state::set_stored_token(h, "before").ok());
    const std::string stored = **state::kv_get(h, "current_token");
    const auto key = credentials::key_file_path(h);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(fs::remove(*key));
    ASSERT_EQ(::mkfifo(key->c_str(), 0600), 0);
    const std::string kRefused = "data protection failed: the key file is not a regular file of this user";
    // Placeholder errors: if the lambda never ran, the checks below would fail with "not called".
    Result<Value> set = err("not called"), got = err("not called");
    // Opening a pipe for reading normally blocks until some process opens it for writing, so a
    // plain open of the key file would hang here.
    EXPECT_TRUE(kelo::testing::returns_without_waiting_on(key->string(), [&] {
        set = state::set_stored_token(h, "after");
        got = state::get_stored_token(h);
    })) << "a token call waited on the pipe";
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), kRefused);
    ASSERT_TRUE(got.ok()) << got.error();
    // The two calls differ in how they report the refused key: storing fails with the reason,
    // reading succeeds with null.
    EXPECT_EQ(*got, nullptr);
    EXPECT_EQ(**state::kv_get(h, "current_token"), stored);
    EXPECT_TRUE(fs::is_fifo(*key));
}

TEST(TokenBase64, RoundTrip) {
    // Lengths 0 to 4 cover each padding case. The last string needs its explicit length, because
    // it starts with a NUL byte and would otherwise be empty.
    for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
        auto d = support::base64_decode(support::base64_encode(s));
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(*d, s);
    }
    // 0x616263 splits into the 6-bit groups 24, 22, 9 and 35, which are Y, W, J and j. Below, a
    // length that is not a multiple of four and a "=" before the end are both refused.
    EXPECT_EQ(support::base64_encode("abc"), "YWJj");
    EXPECT_FALSE(support::base64_decode("YWJ").ok());
    EXPECT_FALSE(support::base64_decode("Y=Jj").ok());
}

}  // namespace
}  // namespace kelo::test
