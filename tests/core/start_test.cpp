// Process-level behaviour of the start: a failing context, and a second launch
// handing its arguments to the running instance (two real processes).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "host/headless/headless.h"
#include "host/plugins/plugins.h"
#include "lib/lib.h"
#include "support/url.h"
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
        // The scheme is read as the parser reads it: C0 controls and spaces
        // around the text left out, and tabs and newlines anywhere.
        {{"kelo", "\x01\x1f \t\nvelnor://a/b\r\n \x02"}, "velnor://a/b"},
        {{"kelo", "ve\tl\nn\ror://a"}, "velnor://a"},
        {{"kelo", "VelNor:open"}, "velnor:open"},
        {{"kelo", "velnor\t:x"}, "velnor:x"},
        {{"kelo", "vel nor://a"}, nullptr},
        {{"kelo", "vel\x01nor://a"}, nullptr},
        {{"kelo", "\xc2\xa0velnor://a"}, nullptr},
        {{"kelo", ":velnor://a"}, nullptr},
        {{"kelo", "velnor"}, nullptr},
        // Schemes that are not the program's.
        {{"kelo", "velnorx://a"}, nullptr},
        {{"kelo", "velno://a"}, nullptr},
        {{"kelo", "velnor+x://a"}, nullptr},
        {{"kelo", "file:///velnor:"}, nullptr},
    };
    kelo::testing::TestApp t;
    log::ScopedCapture cap;
    std::vector<Value> want;
    for (const auto& [args, link] : launches) {
        app::on_second_instance(t.handle(), args, "/")(t.handle());
        if (link) want.push_back(Value::array({link}));
        // The page gets what the parse of the whole text gives when its
        // scheme is the program's, and nothing else.
        std::optional<std::string> whole;
        if (args.size() == 2)
            if (auto u = url::parse(args[1]); u && u->scheme == "velnor") whole = url::serialize(*u);
        EXPECT_EQ(whole, link ? std::optional<std::string>(link) : std::nullopt) << args.back();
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

TEST(Start, OnlyALinkOfTheProgramsSchemeIsParsedAndNeverOnTheMainThread) {
    kelo::testing::TestApp t;
    const auto h = t.handle();
    // A megabyte of non-ASCII labels: in a special URL's domain they go to IDNA.
    std::string labels;
    while (labels.size() < (std::size_t{1} << 20)) labels += "\xc3\xa9.";
    labels += "\xc3\xa9";
    for (const std::string prefix : {"http://", " \tHTTPS://", "ws://", "file://", "velnorx://", "velno://", "v\x01://",
                                     "no scheme "}) {
        const auto before = url::parse_count();
        const auto task = app::on_second_instance(h, {"kelo", prefix + labels}, "/");
        task(h);
        EXPECT_EQ(url::parse_count(), before) << prefix << " was parsed";
    }
    // A link of the program's scheme is parsed once, before the main
    // thread's task, which only hands it on.
    const auto before = url::parse_count();
    const auto task = app::on_second_instance(h, {"kelo", "VELNOR://" + labels}, "/");
    EXPECT_EQ(url::parse_count(), before + 1);
    task(h);
    EXPECT_EQ(url::parse_count(), before + 1);
    std::string link = "velnor://";  // an opaque host: its non-ASCII bytes percent-encoded
    for (const char c : labels) link += c == '.' ? "." : fmt::format("%{:02X}", static_cast<unsigned char>(c));
    std::vector<Value> got;
    for (const auto& e : t.backend->events())
        if (e.event == "deep-link://new-url") got.push_back(e.payload);
    EXPECT_TRUE(got == std::vector<Value>{Value::array({link})}) << got.size() << " links";
    EXPECT_TRUE(host::plugins::deep_link_current(h) == std::vector<std::string>{link});
}

namespace {
constexpr const char* kLinkEvent = "deep-link://new-url";

// The links each web view got since the events were last cleared, in order:
// its window's label and the event's payload.
std::vector<std::pair<std::string, Value>> links_sent(const host::HeadlessBackend& backend) {
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& e : backend.events())
        if (e.event == kLinkEvent) out.emplace_back(e.label, e.payload);
    return out;
}

void hand_over(kelo::testing::TestApp& t, const std::string& link) {
    app::on_second_instance(t.handle(), {"kelo", link}, "/")(t.handle());
}

// A page's "plugin:event|listen" from the window `label`'s document
// (`document`, else the one shown), or its "plugin:event|unlisten" of `id`;
// waits for the answer and gives the listener's id.
std::uint32_t page_call(kelo::testing::TestApp& t, const std::string& label, const std::string& event,
                        std::optional<std::uint32_t> unlisten = std::nullopt,
                        std::optional<std::string> document = std::nullopt) {
    auto answer = std::make_shared<std::optional<Value>>();
    auto reply = std::make_shared<host::Reply>([answer](bool ok, Value v) {
        EXPECT_TRUE(ok) << v.dump();
        *answer = std::move(v);
    });
    Value args = {{"event", event}};
    if (unlisten) args["eventId"] = *unlisten;
    host::CommandCall call{label, host::kOwnOrigin, unlisten ? "plugin:event|unlisten" : "plugin:event|listen",
                           std::move(args), reply, t.core};
    if (auto w = t.backend->headless_window(t.core, label)) call.document = w->document();
    if (document) call.document = *document;
    t.core->handle_ipc(t.core->invoke_key(), std::move(call));
    EXPECT_TRUE(t.backend->run_until([&] { return answer->has_value(); }, std::chrono::seconds(60)))
        << "no answer to the page's call";
    t.backend->run_until_idle();
    return answer->has_value() && (*answer)->is_number() ? (*answer)->get<std::uint32_t>() : 0;
}
}  // namespace

TEST(Start, ALinkTheMainPageDidNotHearComesToItsFirstListenerOnceTheLatestOnly) {
    // The first launch's own link is no second launch's: it goes nowhere.
    kelo::testing::TestApp t({"kelo_agent_desktop", "velnor://first"});
    auto main = t.backend->headless_window(t.core, "main");
    ASSERT_TRUE(main);
    context::WindowDefinition companion;
    companion.label = "pet";
    ASSERT_TRUE(t.handle().create_window(companion));
    // Two links while no page listens: each goes to both web views, and is
    // heard by nobody.
    hand_over(t, "velnor://a");
    hand_over(t, "velnor://b");
    EXPECT_EQ(links_sent(*t.backend).size(), 4u);
    t.backend->clear_events();
    // The companion's listener, and the main page's listener of another
    // event, take nothing.
    page_call(t, "pet", kLinkEvent);
    page_call(t, "main", "app:close-requested");
    EXPECT_TRUE(links_sent(*t.backend).empty());
    // The main page's first listener for the links gets the latest, once.
    page_call(t, "main", kLinkEvent);
    const std::vector<std::pair<std::string, Value>> latest = {{"main", Value::array({"velnor://b"})}};
    EXPECT_EQ(links_sent(*t.backend), latest);
    // Neither a second listener nor the reloaded page gets it again.
    page_call(t, "main", kLinkEvent);
    main->load_new_document();
    page_call(t, "main", kLinkEvent);
    EXPECT_EQ(links_sent(*t.backend), latest);
    EXPECT_TRUE(host::plugins::deep_link_current(t.handle()) == std::vector<std::string>{"velnor://b"});
}

TEST(Start, ALinkIsHeardAtOnceOnlyWhileADocumentOfTheMainPageListens) {
    // How the main page's only listener goes.
    for (const bool reload : {true, false}) {
        SCOPED_TRACE(reload ? "the page reloads" : "the page takes its listener away");
        kelo::testing::TestApp t;
        auto main = t.backend->headless_window(t.core, "main");
        ASSERT_TRUE(main);
        const std::string first_document = main->document();
        const auto id = page_call(t, "main", kLinkEvent);
        // A link while it listens is heard at once, as it goes out.
        hand_over(t, "velnor://heard");
        EXPECT_EQ(links_sent(*t.backend).size(), t.core->windows().size());
        t.backend->clear_events();
        if (reload)
            main->load_new_document();
        else
            page_call(t, "main", kLinkEvent, id);
        // Now nothing of the page listens: this link waits for it.
        hand_over(t, "velnor://later");
        t.backend->clear_events();
        // A late call of the document that is gone takes nothing.
        if (reload) page_call(t, "main", kLinkEvent, std::nullopt, first_document);
        EXPECT_TRUE(links_sent(*t.backend).empty());
        page_call(t, "main", kLinkEvent);
        page_call(t, "main", kLinkEvent);
        const std::vector<std::pair<std::string, Value>> later = {{"main", Value::array({"velnor://later"})}};
        EXPECT_EQ(links_sent(*t.backend), later);
    }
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
