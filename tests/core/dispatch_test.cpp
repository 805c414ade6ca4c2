/*
 * Checks the command table on its own and then the same names through the running program. The
 * table tests look at lookup, uniqueness and the synchronous or asynchronous mode. The others send
 * calls through the headless backend, either with TestApp's call or with invoke, after which the
 * test itself runs the loop until the replies are in. Adding or removing a command, or changing
 * its mode, means updating the counts here.
 */
#include <gtest/gtest.h>

#include <set>

#include "lib/dispatch.h"
#include "test_app.h"

using namespace kelo;
using kelo::testing::TestApp;

TEST(Dispatch, TableHasSixtyTwoUniqueNamesSplitThirtyThreeTwentyNine) {
    std::set<std::string_view> names;
    int sync = 0, async = 0;
    for (std::size_t i = 0; i < app::command_count(); ++i) {
        const auto& c = app::command_at(i);
        names.insert(c.name);
        (c.mode == app::Mode::Sync ? sync : async)++;
        // Compares addresses, not names: with a duplicate name, one of the two entries would not
        // be the one the lookup returns.
        EXPECT_EQ(app::find_command(c.name), &c);
    }
    // The set drops duplicates, so 62 names together with 33 + 29 = 62 entries show that no name
    // occurs twice.
    EXPECT_EQ(names.size(), 62u);
    EXPECT_EQ(sync, 33);
    EXPECT_EQ(async, 29);
}

TEST(Dispatch, NearMissNamesAreUnrecognised) {
    // Covers changed case, added or missing characters, a plugin prefix and the empty name, so the
    // lookup has to match whole names exactly.
    for (const char* name : {"Greet", "greet ", "greet1", "gree", "GREET", "pdf_page_count\n", "", "plugin:greet",
                             "bwk_show_persistent_notification_", "read_file_tex"})
        EXPECT_EQ(app::find_command(name), nullptr) << name;
}

TEST(Dispatch, ModesOfSampleCommands) {
    const std::pair<const char*, app::Mode> cases[] = {
        {"greet", app::Mode::Sync},          {"set_active_account", app::Mode::Sync},
        {"load_sessions", app::Mode::Async}, {"clear_window_state", app::Mode::Async},
        {"mic_native_set_muted", app::Mode::Sync}, {"mic_native_start", app::Mode::Async},
        {"read_file_text", app::Mode::Async}, {"detect_default_browser", app::Mode::Sync},
    };
    for (const auto& [name, mode] : cases) {
        ASSERT_NE(app::find_command(name), nullptr) << name;
        EXPECT_EQ(app::find_command(name)->mode, mode) << name;
    }
}

TEST(Dispatch, EveryNameIsAnsweredByTheProgram) {
    TestApp t;
    for (std::size_t i = 0; i < app::command_count(); ++i) {
        const std::string name(app::command_at(i).name);
        if (name == "pet_quit") continue;  // asks the loop to exit; covered elsewhere
        // Sent without arguments, so many commands may refuse; a refusal is fine here as long as
        // it is an answer.
        auto out = t.call(name);
        ASSERT_TRUE(out->done) << name;
        if (!out->ok) {
            const std::string text = out->value.is_string() ? out->value.get<std::string>() : out->value.dump();
            // The shell's text for an unknown name ends in "not found". A command whose own
            // refusal contains these words would fail here too.
            EXPECT_EQ(text.find("not found"), std::string::npos) << name << ": " << text;
        }
    }
}

TEST(Dispatch, UnknownNameIsRejectedByTheShell) {
    TestApp t;
    auto out = t.call("Greet");
    EXPECT_FALSE(out->ok);
    EXPECT_EQ(out->value, "Command Greet not found");
}

TEST(Dispatch, SynchronousCommandsAnswerInsideTheCall) {
    TestApp t;
    // Uses invoke so that the test decides how the loop runs: running it only until idle, without
    // waiting for a worker, must be enough.
    auto out = t.backend->invoke(t.core, "main", "greet", Value{{"name", "Ada"}});
    // The reply is recorded through the main queue; no worker is involved.
    t.backend->run_until_idle();
    ASSERT_TRUE(out->done);
    EXPECT_TRUE(out->ok);
    EXPECT_EQ(out->value.get<std::string>().rfind("Hello, Ada!", 0), 0u);
}

TEST(Dispatch, CallsFromAnotherOriginOrWithoutTheKeyAreRefused) {
    TestApp t;
    auto remote = t.backend->invoke(t.core, "main", "greet", Value{{"name", "x"}}, "https://evil.example");
    // The origin is the program's own here and only the key is wrong, so the two calls test the
    // two conditions separately.
    auto no_key = t.backend->invoke(t.core, "main", "greet", Value{{"name", "x"}}, host::kOwnOrigin, std::string("0"));
    t.backend->run_until([&] { return remote->done && no_key->done; }, std::chrono::seconds(5));
    EXPECT_FALSE(remote->ok);
    EXPECT_FALSE(no_key->ok);
}

TEST(Dispatch, TwoAsynchronousCallsBothAnswer) {
    TestApp t;
    auto a = t.backend->invoke(t.core, "main", "pdf_page_count", Value{{"path", "/nonexistent/a.pdf"}});
    auto b = t.backend->invoke(t.core, "main", "pdf_page_count", Value{{"path", "/nonexistent/b.pdf"}});
    // The wait also ends after 30 seconds, so `done` is checked again below. Whether the calls
    // succeed is left open, as the files do not exist.
    t.backend->run_until([&] { return a->done && b->done; }, std::chrono::seconds(30));
    EXPECT_TRUE(a->done);
    EXPECT_TRUE(b->done);
}

TEST(Dispatch, AResultThatCannotBeSerialisedIsRejected) {
    TestApp t;
    // Only a caller inside the program can pass such a text; the serialiser's
    // own refusal becomes the rejection, and a valid text still passes.
    auto bad = t.call("greet", Value{{"name", std::string("A\xff")}});
    ASSERT_TRUE(bad->done);
    EXPECT_FALSE(bad->ok);
    // The byte 0xff cannot occur in UTF-8, so the greeting built from this name cannot be written
    // as JSON.
    EXPECT_NE(bad->value.get<std::string>().find("invalid UTF-8 byte"), std::string::npos) << bad->value.dump();
    auto good = t.call("greet", Value{{"name", "\xc3\xa9"}});
    ASSERT_TRUE(good->ok);
    EXPECT_EQ(good->value, "Hello, \xc3\xa9! You've been greeted from the native side of Kelo.");
}
