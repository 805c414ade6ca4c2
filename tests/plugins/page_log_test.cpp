// The page's log records through the real command door on the headless host.
#include <gtest/gtest.h>

#include <thread>

#include "host/plugins/plugins.h"
#include "tests/core/test_app.h"

namespace kelo {
namespace {

using testing::TestApp;

// Sends log records as a page would and checks what is stored and what comes back to the page as
// an event. A capture collects the stored records, and the backend's event list shows the echoes.
// The test first logs from the page, then once from the program, because that single event proves
// that echoes can be seen at all.
TEST(PageLog, RecordsAtTheirLevelAndNeverEchoes) {
    TestApp app;
    log::ScopedCapture capture;
    // Without the lowest threshold the records at levels 1 and 2 could be dropped before the
    // capture sees them.
    log::set_min_level(log::Level::Trace);
    const std::pair<int, log::Level> levels[] = {{1, log::Level::Trace}, {2, log::Level::Debug}, {3, log::Level::Info},
                                                 {4, log::Level::Warn},  {5, log::Level::Error}};
    for (const auto& [n, level] : levels) {
        auto out = app.call("plugin:log|log", Value{{"level", n}, {"message", fmt::format("page says {}", n)}});
        EXPECT_TRUE(out->ok) << out->value;
    }
    auto forged = app.call("plugin:log|log", Value{{"level", 5}, {"message", "a\n[2026-01-01][kelo_agent_desktop_lib][ERROR] b"}});
    EXPECT_TRUE(forged->ok);
    auto bad = app.call("plugin:log|log", Value{{"level", 9}, {"message", "x"}});
    EXPECT_FALSE(bad->ok);
    // The program's own error does reach the page, so the check below can see an echo.
    KLOG(Error, "", "the program's own error");
    log::set_min_level(log::Level::Info);
    app.backend->run_until([&] {
        for (const auto& ev : app.backend->events())
            if (ev.event == "log://log") return true;
        return false;
    }, std::chrono::seconds(5));
    // The first event has arrived by now; the pause gives a wrongly echoed page record time to
    // follow before the events are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app.backend->run_until_idle();

    std::vector<std::pair<log::Level, std::string>> page;
    for (const auto& r : capture.records())
        if (r.target == host::plugins::kPageLogTarget) page.emplace_back(r.level, r.message);
    // Five levels plus the record with the line break; level 9 was refused and left nothing.
    ASSERT_EQ(page.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(page[i].first, levels[i].second);
        EXPECT_EQ(page[i].second, fmt::format("page says {}", levels[i].first));
    }
    // The line break is stored as a backslash and an "n", so the text after it cannot pass for a
    // log line of its own.
    EXPECT_EQ(page[5].second, "a\\n[2026-01-01][kelo_agent_desktop_lib][ERROR] b");
    std::size_t echoed = 0;
    for (const auto& ev : app.backend->events()) {
        if (ev.event != "log://log") continue;
        ++echoed;
        EXPECT_NE(ev.payload["message"].get<std::string>().find("the program's own error"), std::string::npos);
    }
    EXPECT_EQ(echoed, 1u);
}

}  // namespace
}  // namespace kelo
