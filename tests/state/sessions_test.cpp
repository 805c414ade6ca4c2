/*
 * Checks how session snapshots are stored in a SQLite database and read back, using GoogleTest.
 * The save helper turns a whole JSON snapshot into session and meta rows, delta changes an
 * existing store in place, and load builds the snapshot JSON again. The save and delta helpers
 * return an empty string on success and the error text otherwise, so tests compare that text first
 * and then query the tables directly. Several tests depend on what an earlier call left in the
 * store, because saving and applying deltas both refuse to wipe out more than one non-empty
 * session.
 */
#include "fixture.h"

namespace kelo::test {
namespace {

using Sessions = StateTest;

// Each row comes back as one string with the columns joined by '|', for example b|1|0|{...}.
// Sorting by seq and then id keeps the result stable even if two rows share a seq.
std::vector<std::string> rows(const fs::path& db) {
    return sql(db, "SELECT id, seq, msg_count, data FROM sessions ORDER BY seq, id");
}
std::vector<std::string> meta(const fs::path& db) {
    return sql(db, "SELECT key, value FROM meta ORDER BY key");
}

// Normalised means that object keys come out sorted and unknown fields are dropped: title moves
// behind id, while extra and other vanish. The array position becomes seq and the length of
// messages becomes msg_count, so a is stored with 0 and 1.
TEST_F(Sessions, SaveThenLoadGivesNormalisedSnapshot) {
    // The saved message is logged at Debug, so the threshold has to be lowered before saving or
    // the capture check below would not find it.
    log::set_min_level(log::Level::Debug);
    log::ScopedCapture cap;
    EXPECT_EQ(save(R"({"state":{"sessions":[{"title":"t", "id":"a","messages":[1]},{"id":"b","messages":[]}],
                     "activeSessionId":"a","autoAccept":true,"extra":1},"version":3,"other":"x"})"),
              "");
    log::set_min_level(log::Level::Info);
    EXPECT_EQ(rows(pending_db()), (std::vector<std::string>{R"(a|0|1|{"id":"a","messages":[1],"title":"t"})",
                                                            R"(b|1|0|{"id":"b","messages":[]})"}));
    EXPECT_EQ(meta(pending_db()), (std::vector<std::string>{"activeSessionId|a", "autoAccept|true", "version|3"}));
    EXPECT_TRUE(cap.contains(log::Level::Debug, "[data-store] saved 2 session(s) (1 non-empty) to '_pending'"));
    EXPECT_EQ(load(),
              R"({"state":{"activeSessionId":"a","autoAccept":true,"sessions":[{"id":"a","messages":[1],"title":"t"},{"id":"b","messages":[]}]},"version":3})");
}

// Payloads are read either as an outline or, when that reader declines (here
// a number that underflows), as a value tree; both must store the same rows.
TEST_F(Sessions, BothPayloadReadersStoreTheSameRows) {
    // Packs many reader differences into one array. The repeated id resolves to the last value, b;
    // -0 becomes 0 and 1E2 becomes 100.0; an integer one above the unsigned 64-bit range becomes a
    // floating-point number. The plain string "x" is skipped but still uses up index 1, so the
    // emoji session gets seq 2. Its messages value is an object, which counts as 0 messages.
    const std::string sessions =
        R"([{"title":"\u00e9\/t","id":"a","id":"b","messages":[{"z":1,"y":[-0,1E2]}]},"x",)"
        R"({ "id" : "\ud83d\ude00" , "messages" : {} , "n" : 18446744073709551616 }])";
    const std::string tail = R"(,"activeSessionId":"a\"","autoAccept":true},"version":9})";
    ASSERT_EQ(save(R"({"state":{"sessions":)" + sessions + tail), "");
    const auto outlined = rows(pending_db());
    const auto outlined_meta = meta(pending_db());
    // The extra key sits at the top level, where it is not stored. It can therefore force the
    // other reader without changing the expected rows.
    ASSERT_EQ(save(R"({"tiny":1e-400,"state":{"sessions":)" + sessions + tail), "");
    EXPECT_EQ(rows(pending_db()), outlined);
    EXPECT_EQ(meta(pending_db()), outlined_meta);
    EXPECT_EQ(outlined, (std::vector<std::string>{R"(b|0|1|{"id":"b","messages":[{"y":[0,100.0],"z":1}],"title":"é/t"})",
                                                  "\xF0\x9F\x98\x80|2|0|{\"id\":\"\xF0\x9F\x98\x80\",\"messages\":{},\"n\":1.8446744073709552e+19}"}));
    EXPECT_EQ(outlined_meta, (std::vector<std::string>{"activeSessionId|a\"", "autoAccept|true", "version|9"}));
}

// Load tells two kinds of empty apart. With no sessions and no meta rows it returns a bare array;
// once a save has written meta rows it returns a full snapshot object, even with no sessions in
// it.
TEST_F(Sessions, EmptyStoreLoadsAsEmptyArray) {
    log::ScopedCapture cap;
    EXPECT_EQ(load(), "[]");
    EXPECT_TRUE(cap.contains(log::Level::Info, "[data-store] database has no stored sessions"));
    // A JSON null is a valid payload and is saved as a snapshot in which every field takes its
    // default.
    EXPECT_EQ(save("null"), "");
    EXPECT_EQ(load(), R"({"state":{"activeSessionId":null,"autoAccept":false,"sessions":[]},"version":0})");
}

// The seven elements have indexes 0 to 6. Elements 1, 2 and 3 are dropped for lacking a string id,
// and the remaining ones keep their original index instead of being renumbered. Id a occurs at 0
// and 6, and the later one wins with seq 6. An empty string is still a valid id, and messages that
// are not an array count as 0.
TEST_F(Sessions, SkippedElementsKeepTheirIndexAsSeq) {
    log::ScopedCapture cap;
    EXPECT_EQ(save(R"({"state":{"sessions":[{"id":"a"},5,{"title":"x"},{"id":7,"messages":[1]},{"id":"","messages":{}},
                     {"id":"d","messages":"abc"},{"id":"a","messages":[1,2]}]}})"),
              "");
    EXPECT_EQ(rows(pending_db()),
              (std::vector<std::string>{R"(|4|0|{"id":"","messages":{}})", R"(d|5|0|{"id":"d","messages":"abc"})",
                                        R"(a|6|2|{"id":"a","messages":[1,2]})"}));
    // Three warnings are expected: for the number 5, for the object without an id and for the
    // object whose id is the number 7. The duplicate a must not add a fourth.
    int warns = 0;
    for (const auto& r : cap.records())
        if (r.message == "[data-store] skipped a session without id during save") ++warns;
    EXPECT_EQ(warns, 3);
}

// Values of the wrong type fall back to defaults instead of failing the save. Version must be a
// JSON integer that fits in signed 64 bits, so 3.0, "3" and 18446744073709551615 all give 0. It is
// read from the top level only, which is why the 5 inside state is ignored. An active id is stored
// even when no session has it, as zz shows.
TEST_F(Sessions, MetaValueTable) {
    struct Case {
        std::string snapshot;
        std::vector<std::string> meta;
    };
    const std::vector<Case> cases = {
        {R"({"version":3.0})", {"activeSessionId|", "autoAccept|false", "version|0"}},
        {R"({"version":"3"})", {"activeSessionId|", "autoAccept|false", "version|0"}},
        {R"({"version":true})", {"activeSessionId|", "autoAccept|false", "version|0"}},
        {R"({"version":18446744073709551615})", {"activeSessionId|", "autoAccept|false", "version|0"}},
        {R"({"version":9223372036854775807})", {"activeSessionId|", "autoAccept|false", "version|9223372036854775807"}},
        {R"({"version":-2})", {"activeSessionId|", "autoAccept|false", "version|-2"}},
        {R"({"state":{"version":5,"activeSessionId":7,"autoAccept":"true"}})",
         {"activeSessionId|", "autoAccept|false", "version|0"}},
        {R"({"state":{"activeSessionId":null,"autoAccept":1}})", {"activeSessionId|", "autoAccept|false", "version|0"}},
        {R"([1,2])", {"activeSessionId|", "autoAccept|false", "version|0"}},
        {R"({"state":{"activeSessionId":"zz","autoAccept":false}})",
         {"activeSessionId|zz", "autoAccept|false", "version|0"}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(save(c.snapshot), "") << c.snapshot;
        EXPECT_EQ(meta(pending_db()), c.meta) << c.snapshot;
    }
}

// A payload that cannot be parsed must fail before anything is created on disk. The last input is
// well-formed JSON, but its 200 nested arrays are refused for their depth. Only the start of the
// error is compared, since the rest depends on the input.
TEST_F(Sessions, InvalidPayloadCreatesNothing) {
    for (const std::string& bad : std::vector<std::string>{"", "{\"state\":", "{} x", std::string(200, '[') + std::string(200, ']')}) {
        const auto e = save(bad);
        EXPECT_EQ(e.rfind("invalid sessions payload: ", 0), 0u) << e;
    }
    EXPECT_FALSE(fs::exists(data_dir() / "accounts"));
}

// The guard: an incoming snapshot without a non-empty session over a store
// holding N non-empty sessions.
TEST_F(Sessions, EmptyOverwriteGuardMatrix) {
    struct Case {
        int stored_nonempty;
        std::string incoming;
        bool refused;
    };
    // The order of the cases matters, because the store carries over and each seed must itself
    // pass the guard. The seed with zero non-empty sessions works because the case before it left
    // none behind. Placed directly after a refused case, it would be refused too.
    const std::vector<Case> cases = {
        {2, R"({"state":{"sessions":[]}})", true},
        {3, R"({})", true},
        {2, R"({"state":{"sessions":[{"id":"z","messages":[]}]}})", true},
        {1, R"({"state":{"sessions":[]}})", false},
        {0, R"({"state":{"sessions":[]}})", false},
        {2, R"({"state":{"sessions":[{"id":"z","messages":[1]}]}})", false},
        {2, R"({"state":{"sessions":[{"messages":[1]}]}})", false},  // counts though it has no id
    };
    for (const auto& c : cases) {
        // For a count of 2 this builds s0, s1 and then e, which has no messages. The extra e shows
        // that empty sessions are left out of the number in the warning.
        std::string seed = R"({"state":{"sessions":[)";
        for (int i = 0; i < c.stored_nonempty; ++i) seed += (i ? "," : "") + fmt::format(R"({{"id":"s{}","messages":[1]}})", i);
        seed += R"(,{"id":"e","messages":[]}]},"version":9})";
        // With a count of 0 the loop adds nothing, and the text appended above would start the
        // array with a comma, which is invalid JSON. The whole seed is therefore replaced.
        if (c.stored_nonempty == 0) seed = R"({"state":{"sessions":[{"id":"e"}]},"version":9})";
        ASSERT_EQ(save(seed), "");
        const auto before_rows = rows(pending_db());
        const auto before_meta = meta(pending_db());
        // Created after the seed and anew for each case, so a warning logged earlier cannot
        // satisfy the check.
        log::ScopedCapture cap;
        const auto e = save(c.incoming);
        if (c.refused) {
            EXPECT_EQ(e, "empty_overwrite_rejected: database was unchanged") << c.incoming;
            EXPECT_EQ(rows(pending_db()), before_rows);
            EXPECT_EQ(meta(pending_db()), before_meta);
            EXPECT_TRUE(cap.contains(log::Level::Warn,
                                     fmt::format("[data-store] rejected empty overwrite: incoming has no non-empty "
                                                 "session but database holds {}, likely a hydration race",
                                                 c.stored_nonempty)));
        } else {
            EXPECT_EQ(e, "") << c.incoming;
        }
    }
}

// Writes raw meta text and checks how load interprets it. Version accepts a sign and leading
// zeros, so +7 and 007 both give 7, but spaces, fractions, a lone sign or a value beyond signed 64
// bits give 0. Only the exact text true turns autoAccept on. An empty active id becomes null,
// while one made of spaces is kept.
TEST_F(Sessions, LoadTable) {
    // Opening the store creates the database and its tables, which the direct SQL below needs.
    ASSERT_TRUE(state::open_account_store(h, "_pending").ok());
    struct Case {
        std::string version, active, auto_accept;
        std::string expect_tail;  // active, autoAccept ... version
    };
    const std::vector<Case> cases = {
        {"+7", "", "true", R"("activeSessionId":null,"autoAccept":true,"sessions":[]},"version":7})"},
        {"-12", "   ", "True", R"("activeSessionId":"   ","autoAccept":false,"sessions":[]},"version":-12})"},
        {"007", "x", "1", R"("activeSessionId":"x","autoAccept":false,"sessions":[]},"version":7})"},
        {"-9223372036854775808", "x", " true", R"("activeSessionId":"x","autoAccept":false,"sessions":[]},"version":-9223372036854775808})"},
        {"9223372036854775808", "x", "true", R"("activeSessionId":"x","autoAccept":true,"sessions":[]},"version":0})"},
        {" 1", "x", "true", R"("activeSessionId":"x","autoAccept":true,"sessions":[]},"version":0})"},
        {"1.0", "x", "true", R"("activeSessionId":"x","autoAccept":true,"sessions":[]},"version":0})"},
        {"-", "x", "true", R"("activeSessionId":"x","autoAccept":true,"sessions":[]},"version":0})"},
        {"", "x", "true", R"("activeSessionId":"x","autoAccept":true,"sessions":[]},"version":0})"},
    };
    for (const auto& c : cases) {
        // Values go into the SQL text without escaping, so a case must not contain a single quote.
        // Since meta rows exist, load returns the object form and not the bare array.
        sql(pending_db(), fmt::format("DELETE FROM meta; INSERT INTO meta VALUES ('version','{}'),"
                                      "('activeSessionId','{}'),('autoAccept','{}')",
                                      c.version, c.active, c.auto_accept));
        EXPECT_EQ(load(), R"({"state":{)" + c.expect_tail) << c.version;
    }
}

// Bad JSON in a row costs only that row, whereas a NULL id makes the entire load fail.
TEST_F(Sessions, LoadSkipsInvalidRowsAndFailsOnNullId) {
    ASSERT_TRUE(state::open_account_store(h, "_pending").ok());
    // Load returns the parsed data column as it is. It does not require an object, so ' 5 '
    // appears as 5, and it does not add the id from the row.
    sql(pending_db(), R"(INSERT INTO sessions VALUES ('bad', 0, 0, '{oops', 1), ('n', 1, 0, ' 5 ', 1),
                         ('s', 2, 0, '{ "b" : 1, "a" : [ ] }', 1))");
    log::ScopedCapture cap;
    EXPECT_EQ(load(), R"({"state":{"activeSessionId":null,"autoAccept":false,"sessions":[5,{"a":[],"b":1}]},"version":0})");
    EXPECT_TRUE(cap.contains(log::Level::Warn, "[data-store] skipped session with invalid JSON: id=bad"));
    EXPECT_TRUE(cap.contains(log::Level::Info, "[data-store] loaded 2 session(s) from database"));
    // The remaining row is unreadable and there is no meta, so the result is the same as for an
    // empty store.
    sql(pending_db(), "DELETE FROM sessions WHERE id <> 'bad'");
    EXPECT_EQ(load(), "[]");
    sql(pending_db(), "INSERT INTO sessions VALUES (NULL, 3, 0, '{}', 1)");
    EXPECT_EQ(load(), "ERR:Invalid column type Null at index: 0, name: id");
}

// A statement failing in the middle of the transaction leaves the store as it was.
TEST_F(Sessions, FailingStatementRollsBackSave) {
    ASSERT_EQ(save(R"({"state":{"sessions":[{"id":"a","messages":[1]},{"id":"b","messages":[1]}],"activeSessionId":"a"},"version":1})"), "");
    const auto before_rows = rows(pending_db());
    const auto before_meta = meta(pending_db());
    // RAISE(ABORT) undoes only the statement that fired it and leaves the transaction open.
    // Earlier changes disappear only if the caller rolls back, which is what this trigger puts to
    // the test.
    sql(pending_db(), "CREATE TRIGGER boom BEFORE INSERT ON sessions WHEN NEW.id = 'boom' "
                      "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
    // Session c comes before boom, so a missing rollback would show in the rows. It also has a
    // message, so the guard against empty overwrites lets the save through and the trigger is what
    // fails.
    EXPECT_EQ(save(R"({"state":{"sessions":[{"id":"c","messages":[1]},{"id":"boom"},{"id":"d"}]},"version":2})"),
              "boom refused");
    EXPECT_EQ(rows(pending_db()), before_rows);
    EXPECT_EQ(meta(pending_db()), before_meta);
    // Apart from boom this delta is valid: after the delete and upsert there would be two
    // sessions, matching the two ids in order, and b would still be non-empty.
    EXPECT_EQ(delta(R"({"upserts":[{"id":"boom"}],"deletedIds":["a"],"order":["b","boom"],
                       "meta":{"autoAccept":false,"version":5}})"),
              "boom refused");
    EXPECT_EQ(rows(pending_db()), before_rows);
    EXPECT_EQ(meta(pending_db()), before_meta);
}

// The order list sets seq for every remaining session, including those not upserted: b is not in
// upserts, yet it ends up at seq 1 behind c with its data unchanged.
TEST_F(Sessions, DeltaAppliesInOneTransaction) {
    ASSERT_EQ(save(R"({"state":{"sessions":[{"id":"a","messages":[1]},{"id":"b","messages":[1]}]},"version":1})"), "");
    log::set_min_level(log::Level::Debug);
    log::ScopedCapture cap;
    EXPECT_EQ(delta(R"({"upserts":[{"id":"c","messages":[{"t":1}]}],"deletedIds":["a"],"order":["c","b"],
                       "meta":{"activeSessionId":"c","autoAccept":false,"version":4}})"),
              "");
    log::set_min_level(log::Level::Info);
    EXPECT_EQ(rows(pending_db()), (std::vector<std::string>{R"(c|0|1|{"id":"c","messages":[{"t":1}]})",
                                                            R"(b|1|1|{"id":"b","messages":[1]})"}));
    EXPECT_EQ(meta(pending_db()), (std::vector<std::string>{"activeSessionId|c", "autoAccept|false", "version|4"}));
    EXPECT_TRUE(cap.contains(log::Level::Debug, "[data-store] applied session delta: 1 upsert(s), 1 delete(s), 2 total"));

    // Reorder only: data and updated_at untouched.
    sql(pending_db(), "UPDATE sessions SET updated_at = 11");
    EXPECT_EQ(delta(R"({"upserts":[],"deletedIds":["zz"],"order":["b","c"],"meta":{"activeSessionId":null,"autoAccept":true,"version":-2}})"), "");
    EXPECT_EQ(sql(pending_db(), "SELECT id, seq, updated_at FROM sessions ORDER BY seq"),
              (std::vector<std::string>{"b|0|11", "c|1|11"}));
    EXPECT_EQ(meta(pending_db()), (std::vector<std::string>{"activeSessionId|", "autoAccept|true", "version|-2"}));
}

// Checks run in a fixed order: the shape of the four parts, the meta fields, upsert ids, deleted
// ids, order ids, and last the checks against the stored sessions. Inputs with two faults pin this
// down: duplicate upserts without meta report the meta error. Deleting both sessions while
// ordering c reports the length, so that check precedes the empty-overwrite guard.
TEST_F(Sessions, DeltaFailuresInCheckOrder) {
    ASSERT_EQ(save(R"({"state":{"sessions":[{"id":"a","messages":[1]},{"id":"b","messages":[1]}]},"version":1})"), "");
    const auto before_rows = rows(pending_db());
    const auto before_meta = meta(pending_db());
    // A valid meta object for the cases that should fail later. It has no activeSessionId, which
    // is allowed.
    const std::string m = R"("meta":{"autoAccept":true,"version":1})";
    struct Case {
        std::string delta;
        std::string error;
    };
    const std::string p = "delta_inconsistent: sessions delta ";
    // Order may not repeat an id, must be as long as the session count after deletes and upserts,
    // and may name only stored ids. Together these give each session exactly one position. The
    // case with z and a newline has the right length of 2, so it gets as far as the unknown id
    // check, which prints the id in JSON quoting.
    const std::vector<Case> cases = {
        {"[]", p + "upserts must be an array"},
        {"null", p + "upserts must be an array"},
        {"{}", p + "upserts must be an array"},
        {R"({"upserts":{}})", p + "upserts must be an array"},
        {R"({"upserts":[]})", p + "deletedIds must be an array"},
        {R"({"upserts":[],"deletedIds":[]})", p + "order must be an array"},
        {R"({"upserts":[],"deletedIds":[],"order":[]})", p + "meta must be an object"},
        {R"({"upserts":[{"id":"x"},{"id":"x"}],"deletedIds":[],"order":[]})", p + "meta must be an object"},
        {R"({"upserts":[],"deletedIds":[],"order":[],"meta":{"activeSessionId":1,"autoAccept":true,"version":1}})",
         p + "meta.activeSessionId must be string or null"},
        {R"({"upserts":[],"deletedIds":[],"order":[],"meta":{"version":1}})", p + "meta.autoAccept must be boolean"},
        {R"({"upserts":[],"deletedIds":[],"order":[],"meta":{"autoAccept":"true","version":1}})",
         p + "meta.autoAccept must be boolean"},
        {R"({"upserts":[],"deletedIds":[],"order":[],"meta":{"autoAccept":1,"version":1}})",
         p + "meta.autoAccept must be boolean"},
        {R"({"upserts":[],"deletedIds":[],"order":[],"meta":{"autoAccept":true,"version":3.0}})",
         p + "meta.version must be an integer"},
        {R"({"upserts":[],"deletedIds":[],"order":[],"meta":{"autoAccept":true,"version":"3"}})",
         p + "meta.version must be an integer"},
        {R"({"upserts":[],"deletedIds":[],"order":[],"meta":{"autoAccept":true,"version":9223372036854775808}})",
         p + "meta.version must be an integer"},
        {R"({"upserts":[],"deletedIds":[],"order":[],"meta":{"autoAccept":true,"version":1e3}})",
         p + "meta.version must be an integer"},
        {R"({"upserts":[],"deletedIds":[],"order":[],"meta":{"autoAccept":true}})", p + "meta.version must be an integer"},
        {R"({"upserts":[5],"deletedIds":[],"order":[],)" + m + "}", p + "upsert is missing id"},
        {R"({"upserts":[{"title":"t"}],"deletedIds":[],"order":[],)" + m + "}", p + "upsert is missing id"},
        {R"({"upserts":[{"id":7}],"deletedIds":[],"order":[],)" + m + "}", p + "upsert is missing id"},
        {R"({"upserts":[{"id":"x"},{"id":"x"}],"deletedIds":[5],"order":[],)" + m + "}",
         p + "contains duplicate upsert id: x"},
        {R"({"upserts":[],"deletedIds":[5],"order":[],)" + m + "}", p + "deleted id must be a string"},
        {R"({"upserts":[],"deletedIds":["q\"","q\""],"order":[],)" + m + "}", p + "contains duplicate deleted id: q\""},
        {R"({"upserts":[{"id":"x"}],"deletedIds":["x"],"order":[],)" + m + "}", p + "both deletes and upserts id: x"},
        {R"({"upserts":[],"deletedIds":[],"order":[null],)" + m + "}", p + "order id must be a string"},
        {R"({"upserts":[],"deletedIds":[],"order":["a","a"],)" + m + "}", p + "contains duplicate order id: a"},
        {R"({"upserts":[],"deletedIds":["x"],"order":["x"],)" + m + "}", p + "order contains deleted id: x"},
        // Inside the transaction.
        {R"({"upserts":[],"deletedIds":[],"order":["a"],)" + m + "}",
         p + "order length 1 does not match stored session count 2"},
        {R"({"upserts":[],"deletedIds":[],"order":["a","b","c"],)" + m + "}",
         p + "order length 3 does not match stored session count 2"},
        {R"({"upserts":[],"deletedIds":["a","b"],"order":["c"],)" + m + "}",
         p + "order length 1 does not match stored session count 0"},
        {R"({"upserts":[],"deletedIds":["a","b"],"order":[],)" + m + "}", "empty_overwrite_rejected: database was unchanged"},
        {R"({"upserts":[{"id":"a","messages":[]},{"id":"b"}],"deletedIds":[],"order":["a","b"],)" + m + "}",
         "empty_overwrite_rejected: database was unchanged"},
        {R"({"upserts":[],"deletedIds":[],"order":["a","z\n"],)" + m + "}", p + "order references unknown id: \"z\\n\""},
        {"", "delta_inconsistent: invalid sessions delta payload: "},
        {"{\"upserts\":[]", "delta_inconsistent: invalid sessions delta payload: "},
    };
    // No reseeding is needed between cases, because each one must leave the rows and meta exactly
    // as they were.
    for (const auto& c : cases) {
        const auto e = delta(c.delta);
        // An expected text ending in a space marks a parse error, for which only the beginning is
        // compared. A new case with a complete message must therefore not end in a space.
        if (c.error.back() == ' ')
            EXPECT_EQ(e.rfind(c.error, 0), 0u) << c.delta << " -> " << e;
        else
            EXPECT_EQ(e, c.error) << c.delta;
        EXPECT_EQ(rows(pending_db()), before_rows) << c.delta;
        EXPECT_EQ(meta(pending_db()), before_meta) << c.delta;
    }
}

// The first delta may empty the store because just one stored session has messages. The second
// removes two non-empty sessions but adds n with one message, so the resulting store is not empty
// and the guard does not apply.
TEST_F(Sessions, DeltaEmptyOverwriteAllowedWithOneNonEmpty) {
    ASSERT_EQ(save(R"({"state":{"sessions":[{"id":"a","messages":[1]},{"id":"b"}]}})"), "");
    EXPECT_EQ(delta(R"({"upserts":[],"deletedIds":["a","b"],"order":[],"meta":{"autoAccept":true,"version":1}})"), "");
    EXPECT_TRUE(rows(pending_db()).empty());
    ASSERT_EQ(save(R"({"state":{"sessions":[{"id":"a","messages":[1]},{"id":"b","messages":[1]}]}})"), "");
    EXPECT_EQ(delta(R"({"upserts":[{"id":"n","messages":[1]}],"deletedIds":["a","b"],"order":["n"],
                       "meta":{"autoAccept":true,"version":1}})"),
              "");
    EXPECT_EQ(rows(pending_db()), (std::vector<std::string>{R"(n|0|1|{"id":"n","messages":[1]})"}));
}

// Unlike a snapshot that cannot be parsed, a malformed delta is reported only after the store has
// been opened, so the database exists afterwards.
TEST_F(Sessions, MalformedDeltaStillCreatesStore) {
    EXPECT_EQ(delta("[").rfind("delta_inconsistent: invalid sessions delta payload: ", 0), 0u);
    EXPECT_TRUE(fs::exists(pending_db()));
}

}  // namespace
}  // namespace kelo::test
