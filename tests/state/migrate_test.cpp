#include "fixture.h"

namespace kelo::test {
namespace {

class Migration : public StateTest {
protected:
    fs::path legacy() const { return home / ".config" / "ai.velnor.kelo-agent"; }
    void put(const std::string& name, const std::string& text) { write_file(legacy() / name, text); }
    void put_all() {
        put("window-state.json", "{\"width\": 900, \"height\": 700}  \n");
        put("close-notice-state.json", "{\"close_action\":\"quit\"}");
        put("app-auth.json", R"({"token":"legacy-secret-token","user":"u1"})");
        put("app-language.json", R"({"language":"de","explicit":true})");
        put("install-id.json", R"({"install_id":"  id-1 "})");
        put("sessions.json", R"([{"id":"s1","messages":[1]},{"title":"no id"}])");
    }
    std::optional<std::string> get(const std::string& key) { return *state::kv_get(h, key); }
    std::vector<std::string> messages(const log::ScopedCapture& cap) {
        std::vector<std::string> out;
        for (const auto& r : cap.records()) out.push_back(r.message);
        return out;
    }
};

TEST_F(Migration, NoLegacyFolderRunsOnceThenNeverAgain) {
    log::ScopedCapture cap;
    state::migrate_legacy_json(h);
    EXPECT_EQ(messages(cap), (std::vector<std::string>{"[data-store] legacy migration started (stage 0 -> 2)",
                                                       "[data-store] legacy migration completed"}));
    EXPECT_EQ(get("migrated"), "2");
    EXPECT_EQ(sql(device_db(), "SELECT key FROM kv"), std::vector<std::string>{"migrated"});
    cap.sink().clear();
    put_all();
    state::migrate_legacy_json(h);
    EXPECT_TRUE(cap.records().empty());
    EXPECT_FALSE(get("window_state").has_value());
}

TEST_F(Migration, AllSixFiles) {
    put_all();
    log::ScopedCapture cap;
    state::migrate_legacy_json(h);
    EXPECT_EQ(get("window_state"), "{\"width\": 900, \"height\": 700}  \n");
    EXPECT_EQ(get("close_notice"), "{\"close_action\":\"quit\"}");
    EXPECT_EQ(get("language"), R"({"language":"de","explicit":true})");
    EXPECT_EQ(get("install_id"), "  id-1 ");
    EXPECT_EQ(*state::get_stored_token(h), "legacy-secret-token");
    EXPECT_EQ(get("migrated"), "2");
    EXPECT_EQ(sql(pending_db(), "SELECT id, seq, msg_count FROM sessions"), std::vector<std::string>{"s1|0|1"});
    EXPECT_EQ(sql(pending_db(), "SELECT value FROM meta WHERE key='version'"), std::vector<std::string>{"0"});
    for (const char* m : {"[data-store] migrated window-state.json", "[data-store] migrated close-notice-state.json",
                          "[data-store] migrated token, \xE2\x80\xA6(len=19)", "[data-store] migrated language preference",
                          "[data-store] migrated install id",
                          "[data-store] migrated 2 session(s) (1 non-empty) to pending store",
                          "[data-store] legacy migration completed"})
        EXPECT_TRUE(cap.contains(log::Level::Info, m)) << m;
    EXPECT_TRUE(cap.contains(log::Level::Warn, "[data-store] skipped a session without id during save"));
    // The clear-text token is gone from the legacy file; its other members stay.
    EXPECT_EQ(read_file(legacy() / "app-auth.json"), R"({"user":"u1"})");
    for (const auto& m : messages(cap)) EXPECT_EQ(m.find("legacy-secret"), std::string::npos) << m;
}

TEST_F(Migration, StageOneTakesOnlyWindowFiles) {
    put_all();
    ASSERT_TRUE(state::kv_set(h, "migrated", "1").ok());
    state::migrate_legacy_json(h);
    EXPECT_TRUE(get("window_state").has_value());
    EXPECT_TRUE(get("close_notice").has_value());
    for (const char* k : {"language", "install_id", "current_token"}) EXPECT_FALSE(get(k).has_value()) << k;
    EXPECT_FALSE(fs::exists(pending_db()));
    EXPECT_EQ(get("migrated"), "2");
}

TEST_F(Migration, UnrecognisedStageRunsEverything) {
    put_all();
    ASSERT_TRUE(state::kv_set(h, "migrated", " 2").ok());
    log::ScopedCapture cap;
    state::migrate_legacy_json(h);
    EXPECT_TRUE(cap.contains(log::Level::Info, "[data-store] legacy migration started (stage  2 -> 2)"));
    EXPECT_TRUE(get("install_id").has_value());
}

TEST_F(Migration, ShapesThatAreSkipped) {
    put("window-state.json", "not json");
    put("close-notice-state.json", "42");
    put("app-auth.json", R"({"token":""})");
    put("app-language.json", "\xEF\xBB\xBF{\"language\":\"de\"}");
    put("install-id.json", R"({"install_id":5})");
    put("sessions.json", "[]");
    log::ScopedCapture cap;
    state::migrate_legacy_json(h);
    EXPECT_FALSE(get("window_state").has_value());
    EXPECT_EQ(get("close_notice"), "42");
    EXPECT_FALSE(get("current_token").has_value());
    EXPECT_FALSE(get("language").has_value());
    EXPECT_FALSE(get("install_id").has_value());
    EXPECT_TRUE(cap.contains(log::Level::Info, "[data-store] legacy sessions.json empty, nothing to migrate"));
    EXPECT_FALSE(fs::exists(pending_db()));
    EXPECT_EQ(read_file(legacy() / "app-auth.json"), R"({"token":""})");
}

TEST_F(Migration, SessionsFileVariants) {
    struct Case {
        std::string text;
        std::string record;  // expected Info or Warn record prefix
        bool store;
    };
    const std::vector<Case> cases = {
        {"{}", "[data-store] legacy sessions.json empty, nothing to migrate", false},
        {"{oops", "[data-store] legacy sessions.json unreadable, skipped: ", false},
        {R"({"state":5,"version":4})", "[data-store] migrated 0 session(s) (0 non-empty) to pending store", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(data_dir());
        put("sessions.json", c.text);
        log::ScopedCapture cap;
        state::migrate_legacy_json(h);
        bool seen = false;
        for (const auto& m : messages(cap)) seen = seen || m.rfind(c.record, 0) == 0;
        EXPECT_TRUE(seen) << c.text;
        EXPECT_EQ(fs::exists(pending_db()), c.store) << c.text;
        EXPECT_EQ(get("migrated"), "2");
    }
    EXPECT_EQ(sql(pending_db(), "SELECT key, value FROM meta ORDER BY key"),
              (std::vector<std::string>{"activeSessionId|", "autoAccept|false", "version|4"}));
}

// A run after an unrecorded one only fills what is missing.
TEST_F(Migration, RerunKeepsNewerValues) {
    put_all();
    ASSERT_TRUE(state::kv_set(h, "language", R"({"language":"ja","explicit":true})").ok());
    ASSERT_TRUE(state::set_stored_token(h, "newer-token").ok());
    ASSERT_EQ(save(R"({"state":{"sessions":[{"id":"kept","messages":[1]}]},"version":8})"), "");
    state::migrate_legacy_json(h);
    EXPECT_EQ(get("language"), R"({"language":"ja","explicit":true})");
    EXPECT_EQ(*state::get_stored_token(h), "newer-token");
    EXPECT_EQ(sql(pending_db(), "SELECT id FROM sessions"), std::vector<std::string>{"kept"});
    EXPECT_EQ(get("install_id"), "  id-1 ");  // was absent
    // The store holds another token: the legacy file keeps its own.
    EXPECT_EQ(read_file(legacy() / "app-auth.json"), R"({"token":"legacy-secret-token","user":"u1"})");
}

// The legacy token leaves its file only when the store holds that very token
// sealed; otherwise the file stays byte for byte as it was.
TEST_F(Migration, LegacyTokenIsRemovedOnlyOnceItIsStoredSealed) {
    const std::string legacy_text = "{\"user\":\"u1\",\n  \"token\": \"legacy-secret-token\"}";
    enum class Stored { None, SealedSame, SealedOther, ClearSame, ClearOther, Unsealable };
    struct Case {
        const char* name;
        Stored stored;
        bool removed;
        std::optional<std::string> token_after;  // what get_stored_token answers afterwards
    };
    const Case cases[] = {
        {"none", Stored::None, true, "legacy-secret-token"},
        {"sealed, the same", Stored::SealedSame, true, "legacy-secret-token"},
        {"sealed, another", Stored::SealedOther, false, "newer-token"},
        {"clear, the same", Stored::ClearSame, false, "legacy-secret-token"},
        {"clear, another", Stored::ClearOther, false, "newer-token"},
        {"cannot be unsealed", Stored::Unsealable, false, std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(state::kv_delete(h, "current_token").ok());
        ASSERT_TRUE(state::kv_delete(h, "migrated").ok());
        put("app-auth.json", legacy_text);
        switch (c.stored) {
            case Stored::None: break;
            case Stored::SealedSame: ASSERT_TRUE(state::set_stored_token(h, "legacy-secret-token").ok()); break;
            case Stored::SealedOther: ASSERT_TRUE(state::set_stored_token(h, "newer-token").ok()); break;
            case Stored::ClearSame: ASSERT_TRUE(state::kv_set(h, "current_token", "legacy-secret-token").ok()); break;
            case Stored::ClearOther: ASSERT_TRUE(state::kv_set(h, "current_token", "newer-token").ok()); break;
            case Stored::Unsealable: {
                ASSERT_TRUE(state::set_stored_token(h, "legacy-secret-token").ok());
                std::string sealed = *get("current_token");
                sealed[sealed.size() - 3] = sealed[sealed.size() - 3] == 'A' ? 'B' : 'A';
                ASSERT_TRUE(state::kv_set(h, "current_token", sealed).ok());
                break;
            }
        }
        const auto before = get("current_token");
        state::migrate_legacy_json(h);
        if (c.stored != Stored::None) {
            EXPECT_EQ(get("current_token"), before) << c.name << ": the stored token is kept";
        }
        EXPECT_EQ(read_file(legacy() / "app-auth.json"), c.removed ? R"({"user":"u1"})" : legacy_text) << c.name;
        const auto answer = *state::get_stored_token(h);
        if (c.token_after) {
            EXPECT_EQ(answer, *c.token_after) << c.name;
        } else {
            EXPECT_EQ(answer, nullptr) << c.name;
        }
    }
}

TEST_F(Migration, UnreadableFlagSkipsRun) {
    put_all();
    ASSERT_TRUE(state::kv_set(h, "migrated", "x").ok());
    sql(device_db(), "UPDATE kv SET value = x'00' WHERE key = 'migrated'");
    log::ScopedCapture cap;
    state::migrate_legacy_json(h);
    EXPECT_TRUE(cap.contains(log::Level::Error,
                             "[data-store] cannot read migration flag, skip migration this launch: Invalid column type "
                             "Blob at index: 0, name: value"));
    EXPECT_FALSE(get("window_state").has_value());
}

}  // namespace
}  // namespace kelo::test
