#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/plugins/plugins.h"
#include "test_app.h"

using namespace kelo;
using kelo::testing::TestApp;

TEST(Setup, MajorVersionOfRuntimeTexts) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"120.0.2210.91", 120u},
        {" 120.0.2210.91 beta", 120u},
        {"\xe2\x80\x83" "121.1", 121u},  // an em space in front
        {"1a0.5", 1u},
        {"109", 109u},
        {"abc.1", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".5", std::nullopt},
        {"4294967295.1", 4294967295u},
        {"4294967296.1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(app::parse_major_version(text), expected) << text;
}

TEST(Setup, MinimumMajorFromTheEnvironment) {
    const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
        {std::nullopt, 111}, {"0", 0},    {"+130", 130},      {"130", 130},        {" 130", 111},
        {"130 ", 111},       {"-5", 111}, {"", 111},          {"+", 111},          {"4294967295", 4294967295u},
        {"4294967296", 111}, {"1e3", 111}, {"\xff" "1", 111},
    };
    for (const auto& [env, expected] : cases) EXPECT_EQ(app::webview2_min_major(env), expected) << env.value_or("<unset>");
}

TEST(Setup, CentringOnThePrimaryMonitor) {
    host::Monitor m;
    m.size = {1920, 1080};
    m.scale_factor = 1.25;
    EXPECT_EQ(app::centre_on_monitor(382, 552, m), (host::PhysicalPosition{721, 195}));
    m.position = {-1920, 100};
    m.scale_factor = 1.0;
    EXPECT_EQ(app::centre_on_monitor(1000, 500, m), (host::PhysicalPosition{-1920 + 460, 100 + 290}));
    // Sizes that overflow 32 bits saturate instead of wrapping.
    m.position = {0, 0};
    auto huge = app::centre_on_monitor(1e300, 1e300, m);
    EXPECT_LT(huge.x, 0);
    EXPECT_LT(huge.y, 0);
    auto nan = app::centre_on_monitor(std::nan(""), 100, m);
    EXPECT_EQ(nan.x, 960);
}

TEST(Setup, PreferredLanguageFromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    const std::pair<Env, std::string> cases[] = {
        {{{"LANGUAGE", "zh_TW:en"}, {"LANG", "de_DE.UTF-8"}}, "zh_TW"},
        {{{"LANGUAGE", ":fr"}}, "fr"},
        {{{"LC_ALL", "ja_JP.UTF-8@latin"}}, "ja_JP"},
        {{{"LC_MESSAGES", "ko_KR"}, {"LANG", "en_US"}}, "ko_KR"},
        {{{"LANG", "es_ES.UTF-8"}}, "es_ES"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        const Env& env = c.first;
        const std::string& expected = c.second;
        auto lookup = [&env](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        EXPECT_EQ(app::preferred_ui_language(lookup), expected);
    }
}

TEST(Setup, NormalStartShowsAndCentresTheMainWindowAndBuildsTheTray) {
    log::clear_sinks();
    TestApp t;
    auto main = t.backend->headless_window(t.core, "main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->visible());
    // 382 x 552 on the headless 1920 x 1080 monitor at scale 1.
    EXPECT_EQ(main->position(), (host::PhysicalPosition{769, 264}));
    auto trays = t.backend->trays();
    ASSERT_EQ(trays.size(), 1u);
    EXPECT_EQ(trays[0].id, "kelo-main-tray");
    EXPECT_EQ(trays[0].tooltip, "Kelo");
    ASSERT_EQ(trays[0].menu.items.size(), 2u);
    EXPECT_EQ(trays[0].menu.items[0].id, "show-main-window");
    EXPECT_EQ(trays[0].menu.items[1].id, "quit");
}

TEST(Setup, AutostartKeepsTheWindowHidden) {
    for (const auto& [flag, hidden] : std::vector<std::pair<std::string, bool>>{
             {"--autostart", true}, {"--AUTOSTART", false}, {"--autostart=1", false}}) {
        TestApp t({"kelo_agent_desktop", "--other", flag});
        EXPECT_EQ(!t.backend->headless_window(t.core, "main")->visible(), hidden) << flag;
    }
}

TEST(Setup, StartAtLoginEntryIsRefreshedOnlyWhenEnabled) {
    TestApp t;
    const std::string entry = host::plugins::autostart_entry_path(t.handle());
    EXPECT_FALSE(std::filesystem::exists(entry));
    ASSERT_TRUE(host::plugins::autostart_enable(t.handle()).ok());
    { std::ofstream(entry, std::ios::trunc) << "stale"; }
    ASSERT_TRUE(app::setup_app(t.handle()).ok());
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("--autostart"), std::string::npos);
    EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos);
}

TEST(Setup, TrayFailureEndsTheSetup) {
    TestApp t({"kelo_agent_desktop"}, /*run_setup=*/false);
    t.backend->fail_tray("no tray here");
    auto st = t.core->on_ready();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Failed to setup app: error encountered during setup hook: no tray here");
}

TEST(Setup, StartRecordsReachTheLogFile) {
    TestApp t;
    const std::string path = t.home + "/.local/share/ai.velnor.kelo-agent/logs/kelo-agent.log";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("][kelo_agent_desktop_lib][INFO] app started, version "), std::string::npos) << text;
    EXPECT_NE(text.find("[kelo_agent_desktop_lib::language][INFO] [language] initialized: "), std::string::npos);
}
