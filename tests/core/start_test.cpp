// Process-level behaviour of the start: a failing context, and a second launch
// handing its arguments to the running instance (two real processes).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/headless/headless.h"
#include "lib/lib.h"
#include "test_app.h"
#include "tests/core/wait.h"

using namespace kelo;

TEST(StartDeathTest, ContextFailureEndsWith101AndOneLine) {
    EXPECT_EXIT(
        {
            app::build_context_on_thread(context::AssetTable{}, [](context::AssetTable) -> context::AppContext {
                throw std::runtime_error("broken");
            });
        },
        ::testing::ExitedWithCode(101), "^the generated application context failed during its creation\n$");
}

namespace {
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

pid_t start_instance(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        app::run(std::make_unique<host::HeadlessBackend>(), args);
    }
    return pid;
}

}  // namespace

TEST(Start, SecondLaunchHandsOverItsArgumentsAndEndsWithZero) {
    const kelo::testing::TempDir home_dir;
    const std::string& home = home_dir.path();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    const std::string log_path = home + "/data/ai.velnor.kelo-agent/logs/kelo-agent.log";

    const pid_t first = start_instance({"kelo_agent_desktop"});
    ASSERT_GT(first, 0);
    // The first instance ends with the test, also when a check stops it early.
    struct Ender {
        pid_t pid;
        ~Ender() {
            int status = 0;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    } ender{first};
    ASSERT_TRUE(kelo::testing::wait_until([&] { return read_file(log_path).find("app started") != std::string::npos; },
                         std::chrono::seconds(20)));

    const pid_t second = start_instance({"kelo_agent_desktop", "velnor://open?x=1", "say \"hi\""});
    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The record's debug form puts a backslash before each quote of the
    // argument; the log writes that backslash doubled.
    EXPECT_TRUE(kelo::testing::wait_until(
        [&] {
            return read_file(log_path).find(
                       "[single-instance] second launch blocked, argv: [\"kelo_agent_desktop\", "
                       "\"velnor://open?x=1\", \"say \\\\\"hi\\\\\"\"]") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << read_file(log_path);
    // Only the first instance started the program.
    const std::string text = read_file(log_path);
    EXPECT_EQ(text.find("app started"), text.rfind("app started"));

}

TEST(Start, DeepLinkOfTheProgramsSchemeReachesEveryWebView) {
    // Each launch with the page's event it gives (none: no event), in order.
    const std::vector<std::pair<std::vector<std::string>, const char*>> launches = {
        {{"kelo", "VELNOR://Open/Path?q=1"}, "velnor://Open/Path?q=1"},
        {{"kelo", "velnor://a", "extra"}, nullptr},
        {{"kelo", "https://example.com"}, nullptr},
        {{"kelo", "not a url"}, nullptr},
        // What no URL parser takes reaches no page.
        {{"kelo", "velnor://h st/x"}, nullptr},
        {{"kelo", "velnor://h:65536/"}, nullptr},
        {{"kelo", "velnor://[bad"}, nullptr},
        {{"kelo", "velnor://a\\b/x"}, nullptr},
        // What does, as it serialises.
        {{"kelo", "velnor://a/b/../c"}, "velnor://a/c"},
        {{"kelo", " velnor://a/{x}\t "}, "velnor://a/%7Bx%7D"},
        {{"kelo", "velnor://open?id=42"}, "velnor://open?id=42"},
    };
    kelo::testing::TestApp t;
    log::ScopedCapture cap;
    std::vector<Value> want;
    for (const auto& [args, link] : launches) {
        app::on_second_instance(t.handle(), args, "/");
        if (link) want.push_back(Value::array({link}));
        // Every launch is logged (as a record holds the text) and brings the
        // window forward.
        EXPECT_TRUE(cap.contains(log::Level::Info,
                                 log::one_line("[single-instance] second launch blocked, argv: " + app::debug_list(args))))
            << args.back();
    }
    std::vector<Value> got;
    for (const auto& e : t.backend->events())
        if (e.event == "deep-link://new-url") got.push_back(e.payload);
    EXPECT_EQ(got, want);
    int activations = 0;
    for (const auto& r : cap.records()) activations += r.message == "[window-activation] main window activation completed";
    EXPECT_EQ(activations, static_cast<int>(launches.size()));
}

TEST(Start, ASecondLaunchWhoseArgumentsWereNotReadIsLoggedAndBringsTheWindowForward) {
    kelo::testing::TestApp t;
    log::ScopedCapture cap;
    app::on_unread_second_instance(t.handle(), "it is larger than 67108864 bytes");
    EXPECT_TRUE(cap.contains(log::Level::Warn,
                             "[single-instance] second launch blocked, its arguments unread: it is larger than 67108864 bytes"));
    EXPECT_TRUE(cap.contains(log::Level::Info, "[window-activation] main window activation completed"));
    for (const auto& e : t.backend->events()) EXPECT_NE(e.event, "deep-link://new-url");
}

TEST(Start, ArgumentListInDebugForm) {
    EXPECT_EQ(app::debug_list({"C:\\kelo.exe"}), "[\"C:\\\\kelo.exe\"]");
    EXPECT_EQ(app::debug_list({"a", "b\tc", "d\"e"}), "[\"a\", \"b\\tc\", \"d\\\"e\"]");
}
