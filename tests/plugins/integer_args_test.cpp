// Integers that pages pass to plug-in commands: read as the type the command
// takes, never wrapped into another value, cut to a whole number or read as 0
// from a text; refused with the shell's text as the program's own commands
// refuse them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "desktop/desktop.h"
#include "host/plugins/plugin_args.h"
#include "lib/args.h"
#include "tests/core/test_app.h"
#include "tests/plugins/plugin_test_util.h"

namespace kelo {
namespace {

using testing::TestApp;
namespace stdfs = std::filesystem;

std::size_t close_requests(const TestApp& app) {
    std::size_t n = 0;
    for (const auto& e : app.backend->events())
        if (e.label == "main" && e.event == "app:close-requested") ++n;
    return n;
}

// An exit from the page is held back and handed to the close handling, which
// asks the page ("app:close-requested"); only the restart code goes ahead. A
// code that is no i32 must be refused, not wrapped: 6442450943 wraps to the
// restart code.
TEST(ProcessPlugin, ExitCodesAreReadAsI32) {
    const std::string refused = "invalid args `code` for command `plugin:process|exit`: ";
    struct Case {
        const char* command;
        Value args;
        std::string error;             // "" when the call succeeds
        std::optional<int> exit_code;  // the exit that went ahead
        std::size_t close_requests;
    };
    const Case cases[] = {
        {"exit", Value::parse(R"({"code":6442450943})"), refused + "invalid value: integer `6442450943`, expected i32",
         std::nullopt, 0},
        {"exit", Value::parse(R"({"code":-2147483649})"), refused + "invalid value: integer `-2147483649`, expected i32",
         std::nullopt, 0},
        {"exit", Value::parse(R"({"code":1.5})"), refused + "invalid type: floating point `1.5`, expected i32",
         std::nullopt, 0},
        {"exit", Value::parse(R"({"code":7.0})"), refused + "invalid type: floating point `7.0`, expected i32",
         std::nullopt, 0},
        {"exit", Value::parse(R"({"code":"x"})"), refused + "invalid type: string \"x\", expected i32", std::nullopt, 0},
        {"exit", Value::parse(R"({"code":true})"), refused + "invalid type: boolean `true`, expected i32", std::nullopt,
         0},
        {"exit", Value::object(), "", std::nullopt, 1},
        {"exit", Value::parse(R"({"code":null})"), "", std::nullopt, 1},
        {"exit", Value::parse(R"({"code":7})"), "", std::nullopt, 1},
        {"exit", Value::parse(R"({"code":-2147483648})"), "", std::nullopt, 1},
        {"exit", Value::parse(R"({"code":2147483647})"), "", 2147483647, 0},
        {"restart", Value::object(), "", 2147483647, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        desktop::QuittingFlag.store(false);
        TestApp app;
        auto out = app.call(std::string("plugin:process|") + c.command, c.args);
        app.backend->run_until_idle();  // the exit request, if one was made, and the close handling
        if (c.error.empty()) {
            EXPECT_TRUE(out->ok) << out->value;
            EXPECT_EQ(out->value, Value(nullptr));
        } else {
            EXPECT_FALSE(out->ok);
            EXPECT_EQ(out->value, c.error);
        }
        EXPECT_EQ(app.backend->exit_code(), c.exit_code);
        EXPECT_EQ(close_requests(app), c.close_requests);
        EXPECT_EQ(app.core->restart_requested(), std::string(c.command) == "restart");
        EXPECT_TRUE(app.backend->headless_window(app.core, "main")->visible());
    }
}

// The other plug-ins' integer arguments, with a value each that the old
// readers took wrongly (wrapped, defaulted, or refused as missing).
class PluginIntegers : public ::testing::Test {
protected:
    void SetUp() override {
        downloads = app.home + "/Downloads";
        stdfs::create_directories(downloads);
    }
    TestApp app;
    std::string downloads;
};

TEST_F(PluginIntegers, RefusedWithTheShellsTextOrTakenWhole) {
    const std::string u64_max = "18446744073709551615";
    struct Case {
        std::string command;
        Value args;
        bool ok;
        std::string answer;  // the rejection text, or the answer as JSON
    };
    auto text = [](const std::string& command, const char* key, const std::string& detail) {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
    };
    const std::string log = "plugin:log|log", levels = "a level from 1 (trace) to 5 (error)";
    const std::string cancel = "plugin:cors-fetch|fetch_cancel", install = "plugin:updater|install",
                      unwatch = "plugin:fs|unwatch", lines = "plugin:fs|read_text_file_lines_next";
    const std::vector<Case> cases = {
        {log, Value{{"level", 3}, {"message", "m"}}, true, "null"},
        {log, Value{{"level", 0}, {"message", "m"}}, false, text(log, "level", "invalid value: integer `0`, expected " + levels)},
        // 2^32 + 3: 3 once wrapped to 32 bits.
        {log, Value::parse(R"({"level":4294967299,"message":"m"})"), false,
         text(log, "level", "invalid value: integer `4294967299`, expected " + levels)},
        {log, Value{{"level", 2.0}, {"message", "m"}}, false,
         text(log, "level", "invalid type: floating point `2.0`, expected " + levels)},
        {log, Value{{"level", "3"}, {"message", "m"}}, false,
         text(log, "level", "invalid type: string \"3\", expected " + levels)},
        {log, Value{{"message", "m"}}, false, "invalid args for command plugin:log|log: missing field `level`"},
        // Resource ids of the plug-ins are u64: the largest is an id like any other.
        {cancel, Value::parse(R"({"rid":)" + u64_max + "}"), true, "null"},
        {cancel, Value{{"rid", "1"}}, false, text(cancel, "rid", "invalid type: string \"1\", expected u64")},
        {cancel, Value{{"rid", -1}}, false, text(cancel, "rid", "invalid value: integer `-1`, expected u64")},
        {cancel, Value{{"rid", 1.0}}, false, text(cancel, "rid", "invalid type: floating point `1.0`, expected u64")},
        {cancel, Value::object(), false, "invalid args for command plugin:cors-fetch|fetch_cancel: missing field `rid`"},
        {install, Value::parse(R"({"rid":)" + u64_max + "}"), false, "no update with the resource id " + u64_max},
        {install, Value{{"rid", 0.5}}, false, text(install, "rid", "invalid type: floating point `0.5`, expected u64")},
        {unwatch, Value::parse(R"({"rid":)" + u64_max + "}"), false, "no watch with the resource id " + u64_max},
        {unwatch, Value{{"rid", true}}, false, text(unwatch, "rid", "invalid type: boolean `true`, expected u64")},
        {lines, Value{{"rid", Value::array()}}, false, text(lines, "rid", "invalid type: sequence, expected u64")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto out = app.call(c.command, c.args);
        EXPECT_EQ(out->ok, c.ok);
        EXPECT_EQ(out->value.is_string() && !c.ok ? out->value.get<std::string>() : out->value.dump(), c.answer);
    }
}

// `options.mode` of the file commands: any u64 is a mode (its permission bits
// are kept, as a stat's mode with its file type bits gives them); a text, a
// fraction or a negative number is refused before anything is made, where it
// used to give the default mode without a word.
TEST_F(PluginIntegers, FileModesAreU64OrRefused) {
    const mode_t saved = ::umask(0);
    struct Case {
        const char* command;
        Value mode;
        std::string detail;  // "" when the call succeeds
        mode_t made = 0;
    };
    const Case cases[] = {
        {"mkdir", Value("755"), "invalid type: string \"755\", expected u64 for field `mode`"},
        {"mkdir", Value(-1), "invalid value: integer `-1`, expected u64 for field `mode`"},
        {"write_file", Value(420.5), "invalid type: floating point `420.5`, expected u64 for field `mode`"},
        {"write", Value(true), "invalid type: boolean `true`, expected u64 for field `mode`"},
        {"open", Value::array({0644}), "invalid type: sequence, expected u64 for field `mode`"},
        {"mkdir", Value(nullptr), "", 0755},
        {"write", Value(nullptr), "", 0644},
        {"mkdir", Value(0700), "", 0700},
        {"write_file", Value(0100640), "", 0640},
        {"open", Value(std::uint64_t{1} << 40 | 0600), "", 0600},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.mode.dump());
        const std::string path = downloads + "/made-" + std::to_string(n++);
        Value args{{"path", path}, {"options", {{"mode", c.mode}, {"create", true}, {"write", true}}}};
        if (std::string(c.command) == "write_file") args["data"] = Value::array({1});
        if (std::string(c.command) == "write") args["data"] = "x";
        auto out = app.call(std::string("plugin:fs|") + c.command, args);
        struct stat st {};
        if (!c.detail.empty()) {
            EXPECT_FALSE(out->ok);
            EXPECT_EQ(out->value, fmt::format("invalid args `options` for command `plugin:fs|{}`: {}", c.command, c.detail));
            EXPECT_NE(::stat(path.c_str(), &st), 0) << "made despite the refusal";
        } else {
            EXPECT_TRUE(out->ok) << out->value;
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.made) << std::oct << (st.st_mode & 07777);
        }
    }
    ::umask(saved);
}

// The plug-ins' integer reader gives the program's own commands' texts: the
// same value under the same key is taken or refused alike, word for word.
TEST(PluginIntegerReader, ReadsAsTheProgramsCommandsRead) {
    const char* const values[] = {"0", "7", "4294967295", "4294967296", "18446744073709551615", "-1",
                                  "-9223372036854775808", "1.5", "5.0", "1e3", "\"7\"", "null", "true", "[]", "{}"};
    for (const char* text : values) {
        SCOPED_TRACE(text);
        host::CommandCall call;
        call.name = "some_command";
        call.payload = Value{{"n", Value::parse(text)}};
        const Value& v = std::get<Value>(call.payload)["n"];
        const app::Args args(call);
        testing::expect_same_reading(host::plugins::value_as<std::uint32_t>(call, "n", v), args.u32("n"));
        testing::expect_same_reading(host::plugins::value_as<std::uint64_t>(call, "n", v), args.u64("n"));
    }
}

}  // namespace
}  // namespace kelo
