/*
 * Drives simulated resizes, moves, closes and a stored size through a headless program and checks
 * what ends up in its key-value store and on its windows. Window events are queued work, so the
 * event tests run the loop until idle before they read a key. Sizes and positions go in as
 * physical pixels and are stored as logical ones, divided by the window's scale. The setup test
 * goes the other way: it stores a value first and then looks at the window that the setup made
 * from it.
 */
#include <gtest/gtest.h>

#include "data_store/state.h"
#include "desktop/desktop.h"
#include "test_app.h"

using namespace kelo;
using kelo::testing::TestApp;

namespace {
// A read that fails and a key without a value both give nullopt, so a test cannot tell them apart
// here.
std::optional<std::string> stored(const TestApp& t, const std::string& key) {
    auto v = state::kv_get(t.handle(), key);
    return v ? *v : std::nullopt;
}
}  // namespace

TEST(WindowEvents, MainWindowSizeIsSavedAboveTheThresholds) {
    struct Case {
        std::uint32_t w, h;
        double scale;
        std::optional<std::string> saved;
    };
    // One side past its limit is enough: 401 wide saves at height 300, and 601 high saves at width
    // 380, while exactly 400 x 600 saves nothing. The stored numbers are rounded to whole logical
    // pixels: 1201 / 1.5 = 800.67 is kept as 801.0.
    const Case cases[] = {
        {401, 300, 1.0, R"({"width":401.0,"height":300.0})"},
        {400, 600, 1.0, std::nullopt},
        {380, 601, 1.0, R"({"width":380.0,"height":601.0})"},
        {1201, 900, 1.5, R"({"width":801.0,"height":600.0})"},
        {0, 0, 1.0, std::nullopt},
    };
    for (const auto& c : cases) {
        TestApp t;
        (void)state::kv_delete(t.handle(), "window_state");
        // The scale has to be set before the resize, whose physical size is converted with it.
        t.backend->headless_window(t.core, "main")->set_scale(c.scale);
        t.backend->simulate_resize(t.core, "main", {c.w, c.h});
        t.backend->run_until_idle();
        EXPECT_EQ(stored(t, "window_state"), c.saved) << c.w << "x" << c.h << " @" << c.scale;
    }
}

TEST(WindowEvents, OtherWindowsChangeNothing) {
    TestApp t;
    (void)state::kv_delete(t.handle(), "window_state");
    context::WindowDefinition def;
    def.label = "notification";
    ASSERT_TRUE(t.handle().create_window(def).ok());
    t.backend->simulate_resize(t.core, "notification", {1000, 1000});
    t.backend->simulate_move(t.core, "notification", {10, 10});
    t.backend->run_until_idle();
    EXPECT_EQ(stored(t, "window_state"), std::nullopt);
    EXPECT_EQ(stored(t, "pet_position"), std::nullopt);
}

TEST(WindowEvents, MainWindowCloseIsAlwaysPrevented) {
    TestApp t;
    EXPECT_FALSE(t.backend->simulate_close_request(t.core, "main"));
    EXPECT_TRUE(t.core->window("main") != nullptr);
}

TEST(WindowEvents, CompanionPositionIsSavedAtMostEveryHalfSecond) {
    TestApp t;
    context::WindowDefinition def;
    def.label = "pet";
    ASSERT_TRUE(t.handle().create_window(def).ok());
    // The time of the last save is shared by the whole process; zeroed, it cannot hold back this
    // test's first move.
    desktop::LastCompanionPosition.last_save_ms.store(0);
    t.backend->headless_window(t.core, "pet")->set_scale(2.0);
    t.backend->simulate_move(t.core, "pet", {100, 50});
    t.backend->simulate_move(t.core, "pet", {300, 150});
    t.backend->run_until_idle();
    // The first move is stored at once, 100 / 2.0 = 50 and 50 / 2.0 = 25; the second comes within
    // the half second and stays pending.
    EXPECT_EQ(stored(t, "pet_position"), R"({"x":50.0,"y":25.0})");
    // Destroying the companion writes the pending position and tells the main window.
    desktop::CompanionReadyFlag.store(true);
    ASSERT_TRUE(t.core->window("pet")->destroy().ok());
    t.backend->run_until_idle();
    EXPECT_EQ(stored(t, "pet_position"), R"({"x":150.0,"y":75.0})");
    EXPECT_FALSE(desktop::CompanionReadyFlag.load());
    bool closed_event = false;
    for (const auto& e : t.backend->events())
        if (e.label == "main" && e.event == "pet:closed" && e.payload.is_null()) closed_event = true;
    EXPECT_TRUE(closed_event);
}

TEST(Setup, StoredWindowStateResizesAndCentres) {
    struct Case {
        const char* stored;
        double w, h;
        host::PhysicalPosition pos;
    };
    const Case cases[] = {
        {R"({"width":1024,"height":768})", 1024, 768, {448, 156}},
        {"[1024,768]", 1024, 768, {448, 156}},
        {R"({"width":1024})", 382, 552, {769, 264}},
        {"not json", 382, 552, {769, 264}},
        {R"({"width":1024,"height":768} x)", 382, 552, {769, 264}},
        // Past the 1920 x 1080 monitor: centred with the size the window gets.
        {R"({"width":40000,"height":40000})", 1920, 1080, {0, 0}},
        {R"({"width":1e300,"height":1e300})", 1920, 1080, {0, 0}},
        {R"({"width":2560,"height":2048})", 1920, 1080, {0, 0}},
        {"[3000,700]", 1920, 700, {0, 190}},
    };
    for (const auto& c : cases) {
        // Setup is held back so that the stored value is in place when on_ready reads it.
        TestApp t({"kelo_agent_desktop"}, /*run_setup=*/false);
        ASSERT_TRUE(state::kv_set(t.handle(), "window_state", c.stored).ok());
        ASSERT_TRUE(t.core->on_ready().ok());
        auto main = t.backend->headless_window(t.core, "main");
        // A value that does not parse whole, or lacks a side, leaves the window at 382 x 552. The
        // position is half of what the monitor has left: (1920 - 1024) / 2 = 448 and (1080 - 768)
        // / 2 = 156.
        EXPECT_EQ(main->logical_size().width, c.w) << c.stored;
        EXPECT_EQ(main->logical_size().height, c.h) << c.stored;
        EXPECT_EQ(main->position(), c.pos) << c.stored;
    }
}
