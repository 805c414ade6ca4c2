// The state commands through the real dispatcher, as kelo-invoke runs them.
#include <sys/wait.h>

#include <cstdio>

#include "fixture.h"

namespace kelo::test {
namespace {

// code is the exit status, or -1 if the shell did not end normally, for example after a signal.
struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// Each run() starts a new process on the same home, so whatever a later command sees has gone
// through the disk.
class Invoke : public StateTest {
protected:
    Outcome run(const std::string& name, const std::string& args) {
        const fs::path out = home / "out.txt", errp = home / "err.txt", argp = home / "args.json";
        write_file(argp, args);
        // The JSON goes through a file because the shell does not interpret the result of "$(cat
        // ...)" again: its quotes need no escaping and it arrives as a single argument. The
        // command name is pasted in unquoted, and home must not contain a single quote.
        const std::string cmd = "cd '" + home.string() + "' && HOME='" + home.string() +
                                "' XDG_CONFIG_HOME= XDG_DATA_HOME= '" KELO_INVOKE_PATH "' " + name +
                                " \"$(cat args.json)\" >out.txt 2>err.txt";
        const int status = std::system(cmd.c_str());
        Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(errp)};
        return o;
    }
    // The last line of standard error: the rejection text.
    static std::string last_line(const std::string& text) {
        std::string t = text;
        while (!t.empty() && t.back() == '\n') t.pop_back();
        // Log lines may come before the rejection on standard error. Text without a line break is
        // returned whole.
        auto nl = t.rfind('\n');
        return nl == std::string::npos ? t : t.substr(nl + 1);
    }
};

TEST_F(Invoke, RoundTripDeltaAndGuard) {
    auto o = run("set_active_account", R"({"userId":"student-1"})");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "true\n");
    const auto key = state::account_key_for_user("student-1");

    const std::string snapshot =
        R"({"state":{"sessions":[{"id":"a","messages":[1]},{"id":"b","messages":[2]}],"activeSessionId":"a","autoAccept":false},"version":2})";
    o = run("save_sessions", Value{{"data", snapshot}}.dump());
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "null\n");
    o = run("load_sessions", "{}");
    ASSERT_EQ(o.code, 0) << o.err;
    const std::string loaded =
        R"({"state":{"activeSessionId":"a","autoAccept":false,"sessions":[{"id":"a","messages":[1]},{"id":"b","messages":[2]}]},"version":2})";
    // load_sessions returns the snapshot as a string, so the output is that string encoded once
    // more as JSON. Inside it the keys of state come in alphabetical order, not in the order they
    // were saved.
    EXPECT_EQ(o.out, Value(loaded).dump() + "\n");

    const auto before = sql(account_db(key), "SELECT id, seq, msg_count, data, updated_at FROM sessions ORDER BY id");
    // The order names "nope", which is not stored, so the whole delta is refused, including its
    // valid meta changes. updated_at is among the compared columns, so even rewriting a row with
    // the same content would be noticed.
    o = run("save_sessions_delta",
            Value{{"data", R"({"upserts":[],"deletedIds":[],"order":["a","nope"],"meta":{"autoAccept":true,"version":3}})"}}
                .dump());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(last_line(o.err), "delta_inconsistent: sessions delta order references unknown id: \"nope\"");
    EXPECT_EQ(sql(account_db(key), "SELECT id, seq, msg_count, data, updated_at FROM sessions ORDER BY id"), before);

    // A snapshot without sessions may not replace a store that has some. The load afterwards still
    // shows autoAccept false and version 2, so neither refused call changed the meta values
    // either.
    o = run("save_sessions", Value{{"data", R"({"state":{"sessions":[]},"version":3})"}}.dump());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(last_line(o.err), "empty_overwrite_rejected: database was unchanged");
    o = run("load_sessions", "{}");
    EXPECT_EQ(o.out, Value(loaded).dump() + "\n");
}

TEST_F(Invoke, ArgumentErrorsAndSettings) {
    auto o = run("save_sessions", R"({"data":5})");
    EXPECT_EQ(o.code, 1);
    // Only part of the message is compared, naming the argument and the command; the number 5 is
    // refused where text is expected.
    EXPECT_NE(last_line(o.err).find("invalid args `data` for command `save_sessions`"), std::string::npos) << o.err;
    o = run("set_app_setting", R"({"key":"language","value":"x"})");
    EXPECT_EQ(last_line(o.err), "setting key not allowed: language");
    o = run("set_app_setting", R"({"key":"desktop_pet_enabled","value":"0"})");
    EXPECT_EQ(o.code, 0) << o.err;
    o = run("get_app_settings", "{}");
    EXPECT_EQ(o.out, "{\"desktop_pet_enabled\":\"0\"}\n");
    o = run("set_stored_token", R"({"token":"invoke-secret"})");
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err.find("invoke-secret"), std::string::npos);
    o = run("get_stored_token", "{}");
    // One process sealed the token and another opens it, so this also depends on the key file
    // being found again.
    EXPECT_EQ(o.out, "\"invoke-secret\"\n");
    o = run("has_window_state", "{}");
    EXPECT_EQ(o.out, "false\n");
    o = run("set_app_language", R"({"language":"fr","persist":true})");
    EXPECT_EQ(o.code, 0) << o.err;
    o = run("get_app_language", "{}");
    EXPECT_EQ(o.out, "\"fr\"\n");
}

}  // namespace
}  // namespace kelo::test
