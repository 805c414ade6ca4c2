/*
 * Covers the companion window, labelled pet: reading and writing its stored position, placing it
 * on the monitors, and its course from hidden creation through the page's ready report to showing,
 * hiding and closing. The window is shown once it is both wanted and ready, and those two
 * conditions can be met in either order. Link changes go to the main window as pet:link with a
 * rising seq, while generation rises with page ready reports. The flags and LastCompanionPosition
 * are globals that the tests set directly to reach a state without playing through the steps
 * before it.
 */
#include <cmath>
#include <limits>

#include "tests/desktop/desktop_fixture.h"

using namespace kelo;
using desktop::PetPosition;
using kelo::testing::DesktopApp;

namespace {

// Builds a monitor in physical pixels whose full height is 40 more than its work area. That strip
// below the work area is what a taskbar would cover, and a position counts only against the work
// area.
host::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
    host::Monitor m;
    m.work_position = {x, y};
    m.work_size = {w, h};
    m.position = {x, y};
    m.size = {w, h + 40};
    m.scale_factor = scale;
    return m;
}

// Comparing the dumped text checks the whole payload at once, so an added or missing member fails
// too.
std::string link(const host::EmittedEvent& e) { return e.payload.dump(); }

}  // namespace

// Both numbers are required, as members x and y in either order or as an array of exactly two.
// Repeating x or y is refused, but unknown members are skipped even when they are repeated or hold
// repeats themselves. Numeric strings and null are not converted.
TEST(PetPosition, ReadingRules) {
    struct Case {
        const char* text;
        std::optional<PetPosition> position;
    };
    const Case cases[] = {
        {R"({"x":100,"y":200})", PetPosition{100, 200}},
        {R"( {"x": 1.5, "y": -20.25} )", PetPosition{1.5, -20.25}},
        {R"([100,200])", PetPosition{100, 200}},
        {R"({"x":100,"y":200,"z":1})", PetPosition{100, 200}},
        {R"({"y":2,"x":1})", PetPosition{1, 2}},
        {R"([100])", std::nullopt},
        {R"([100,200,300])", std::nullopt},
        {R"({"x":100})", std::nullopt},
        {R"({"x":"100","y":200})", std::nullopt},
        {R"({"x":1,"x":2,"y":3})", std::nullopt},
        {R"({"x":1,"y":2,"y":2})", std::nullopt},
        {R"({"z":{"a":1,"a":2},"z":0,"x":5,"y":6})", PetPosition{5, 6}},
        {R"({"x":null,"y":3})", std::nullopt},
        {"null", std::nullopt},
        {R"({"x":100,"y":200} x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::parse_pet_position(c.text), c.position) << c.text;
    EXPECT_EQ(desktop::pet_position_record({100, 200.5}), R"({"x":100.0,"y":200.5})");
    // JSON has no NaN, so it is written as null, and the reader then refuses that record. A bad
    // coordinate therefore ends up as no stored position at all.
    const std::string nan_record = desktop::pet_position_record({std::nan(""), 1});
    EXPECT_EQ(nan_record, R"({"x":null,"y":1.0})");
    EXPECT_EQ(desktop::parse_pet_position(nan_record), std::nullopt);
}

// A stored position is kept when the centre of the 320 by 240 window, at x + 160 and y + 120, lies
// on some monitor's work area, edges included. With x = 1760 the centre is at 1920, exactly on the
// right edge, and is kept; x = 1761 gives 1921 and falls back to the default. With y = 921 the
// centre is at 1041, one below the work area of 1040.
TEST(CompanionPlacement, StoredPositionOnAWorkAreaElseTheDefault) {
    const auto primary = monitor(0, 0, 1920, 1040, 1.0);
    const auto second = monitor(1920, 0, 1280, 1000, 1.0);
    // Work areas are divided by the scale before use: 2880 / 1.5 = 1920 and 1560 / 1.5 = 1040, so
    // the scaled monitor gives the same default position as the primary above.
    const auto scaled = monitor(0, 0, 2880, 1560, 1.5);
    struct Case {
        const char* name;
        std::optional<PetPosition> stored;
        std::vector<host::Monitor> monitors;
        std::optional<host::Monitor> primary;
        PetPosition expected;
    };
    // The default sits in the bottom right corner of the primary work area with a margin of 24:
    // 1920 - 320 - 24 = 1576 and 1040 - 240 - 24 = 776. Without a primary monitor it is (24, 24),
    // even if other monitors are listed. A NaN coordinate is treated as lying on no monitor.
    const Case cases[] = {
        {"inside", PetPosition{100, 200}, {primary}, primary, {100, 200}},
        {"centre on the right edge", PetPosition{1920 - 160, 200}, {primary}, primary, {1760, 200}},
        {"centre on the bottom edge", PetPosition{100, 1040 - 120}, {primary}, primary, {100, 920}},
        {"one pixel right of the edge", PetPosition{1920 - 159, 200}, {primary}, primary, {1576, 776}},
        {"over the taskbar", PetPosition{100, 1041 - 120}, {primary}, primary, {1576, 776}},
        {"on the second monitor", PetPosition{2500, 300}, {primary, second}, primary, {2500, 300}},
        {"no stored position", std::nullopt, {primary}, primary, {1576, 776}},
        {"scaled primary", std::nullopt, {scaled}, scaled, {1576, 776}},
        {"scaled, stored inside the logical area", PetPosition{1500, 800}, {scaled}, scaled, {1500, 800}},
        {"not a number", PetPosition{std::nan(""), 10}, {primary}, primary, {1576, 776}},
        {"no monitors at all", PetPosition{100, 200}, {}, std::nullopt, {24, 24}},
        {"no primary monitor", std::nullopt, {primary}, std::nullopt, {24, 24}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop::companion_placement(c.stored, c.monitors, c.primary), c.expected) << c.name;
}

TEST(CompanionWindow, IsCreatedHiddenAtTheComputedPosition) {
    DesktopApp t;
    log::ScopedCapture capture;
    // A scaled monitor shows that the window definition takes logical coordinates; physical ones
    // would be far larger than 1576 and 776.
    t.backend->set_monitors({monitor(0, 0, 2880, 1560, 1.5)}, 0);
    desktop::open_companion_if_enabled(t.handle());
    ASSERT_TRUE(t.wait_for_pet());
    auto pet = t.window("pet");
    const auto& def = pet->definition();
    EXPECT_FALSE(pet->visible());
    EXPECT_EQ(def.x, std::optional<double>(1576));
    EXPECT_EQ(def.y, std::optional<double>(776));
    EXPECT_EQ(def.url, "index.html");
    EXPECT_EQ(def.title, "Kelo");
    EXPECT_EQ(def.width, 320);
    EXPECT_EQ(def.height, 240);
    EXPECT_FALSE(def.decorations);
    EXPECT_TRUE(def.transparent);
    EXPECT_TRUE(def.always_on_top);
    EXPECT_TRUE(def.skip_taskbar);
    // One check for all the options that must be off. visible and focus matter most here: the
    // window must not appear or take the focus before its page is ready.
    EXPECT_FALSE(def.resizable || def.minimizable || def.maximizable || def.shadow || def.visible || def.focus);
    EXPECT_TRUE(def.visible_on_all_workspaces);
    EXPECT_TRUE(def.accept_first_mouse);
    // The window can be found before the record has been logged, so the record is waited for
    // instead of being checked once.
    ASSERT_TRUE(t.backend->run_until(
        [&] { return capture.contains(log::Level::Info, "[pet] desktop companion window created hidden at (1576, 776)"); },
        std::chrono::seconds(5)));
    // The page's ready report shows it, since the companion is wanted.
    t.backend->clear_events();
    auto r = t.backend->invoke(t.core, "pet", "pet_window_ready", Value::object());
    t.backend->run_until([&] { return r->done; }, std::chrono::seconds(5));
    // The answer tells the page whether the companion is wanted, and here that also means the
    // window has been shown.
    EXPECT_EQ(r->value, Value(true));
    EXPECT_TRUE(pet->visible());
    EXPECT_TRUE(capture.contains(log::Level::Info, "[pet] desktop companion window ready"));
}

// Only the exact text "0" turns the companion off. An absent or empty value and near misses such
// as "00", " 0" and "false" leave it on.
TEST(CompanionWindow, TheEnabledSettingDecides) {
    struct Case {
        std::optional<std::string> value;
        bool opens;
    };
    const Case cases[] = {{std::nullopt, true}, {"0", false}, {"", true}, {"00", true}, {" 0", true}, {"false", true}, {"1", true}};
    for (const auto& c : cases) {
        DesktopApp t;
        log::ScopedCapture capture;
        if (c.value) t.set("desktop_pet_enabled", *c.value);
        desktop::open_companion_if_enabled(t.handle());
        EXPECT_EQ(desktop::CompanionWantedFlag.load(), c.opens) << c.value.value_or("<absent>");
        EXPECT_EQ(capture.contains(log::Level::Info, "[pet] desktop companion disabled, not opening"), !c.opens);
        // With the setting on, this starts a second creation while the first may still be under
        // way; with it off, it must succeed without creating anything.
        ASSERT_TRUE(desktop::prepare_companion_if_enabled(t.handle()).ok());
        if (c.opens) {
            // Two creations were started before either window existed: one window.
            EXPECT_TRUE(t.wait_for_pet());
            // The condition is false throughout, so the loop runs for the full 200 ms and a
            // surplus second window has time to appear before the counts are taken.
            t.backend->run_until([] { return false; }, std::chrono::milliseconds(200));
            std::size_t created = 0;
            for (const auto& r : capture.records())
                if (r.message.rfind("[pet] desktop companion window created hidden at ", 0) == 0) ++created;
            EXPECT_EQ(created, 1u);
            std::size_t pets = 0;
            // Adds 1 for each window with the label pet, since the comparison converts to 0 or 1.
            for (const auto& w : t.core->windows()) pets += w->label() == "pet";
            EXPECT_EQ(pets, 1u);
        } else {
            // Waits out a fixed time, so that a creation wrongly started would have the chance to
            // show up.
            t.backend->run_until([] { return false; }, std::chrono::milliseconds(100));
            EXPECT_EQ(t.core->window("pet"), nullptr);
        }
    }
}

// Preparing creates the window without marking it as wanted. A ready report then records the state
// but shows nothing, which lets a later open show the window without waiting for a page to load.
TEST(CompanionWindow, PreparedAheadOfUseStaysHiddenUntilWanted) {
    DesktopApp t;
    auto r = t.call("pet_prepare");
    ASSERT_TRUE(r->ok);
    ASSERT_TRUE(t.wait_for_pet());
    EXPECT_FALSE(desktop::CompanionWantedFlag.load());
    auto ready = t.backend->invoke(t.core, "pet", "pet_window_ready", Value::object());
    t.backend->run_until([&] { return ready->done; }, std::chrono::seconds(5));
    // False tells the page that it is loaded but not wanted yet. No visibility event goes out,
    // while the link still reports ready with visible false.
    EXPECT_EQ(ready->value, Value(false));
    EXPECT_FALSE(t.window("pet")->visible());
    EXPECT_TRUE(t.events_named("pet:visibility").empty());
    ASSERT_EQ(t.events_named("pet:link").size(), 1u);
    EXPECT_EQ(link(t.events_named("pet:link")[0]), R"({"seq":1,"ready":true,"visible":false,"generation":1})");
    // Now wanted: shown at once.
    desktop::open_companion_if_enabled(t.handle());
    // No loop run is needed here: the page is already ready, so opening shows the window within
    // the call.
    EXPECT_TRUE(t.window("pet")->visible());
    EXPECT_EQ(link(t.events_named("pet:link").back()), R"({"seq":2,"ready":true,"visible":true,"generation":1})");
    // The setting switched off closes it.
    ASSERT_TRUE(t.call("set_app_setting", Value{{"key", "desktop_pet_enabled"}, {"value", "0"}})->ok);
    // The window goes away only once the loop has run, so its absence is checked after this.
    t.backend->run_until_idle();
    EXPECT_EQ(t.core->window("pet"), nullptr);
    EXPECT_FALSE(desktop::CompanionWantedFlag.load());
}

// Goes through closing without a window, flushing with nothing pending, closing with a pending
// position, and a flush whose save fails.
TEST(CompanionWindow, CloseAndFlushSaveThePendingPositionOnce) {
    DesktopApp t;
    log::ScopedCapture capture;
    desktop::CompanionWantedFlag.store(true);
    desktop::CompanionReadyFlag.store(true);
    desktop::close_companion_window(t.handle());  // no window: flags cleared, nothing logged
    EXPECT_FALSE(desktop::CompanionWantedFlag.load() || desktop::CompanionReadyFlag.load());
    EXPECT_TRUE(capture.records().empty());

    desktop::flush_companion_position(t.handle());  // nothing pending
    EXPECT_EQ(t.stored("pet_position"), std::nullopt);

    t.make_pet();
    {
        // The block releases the mutex before the close, which takes the pending position and
        // saves it.
        std::lock_guard<std::mutex> lock(desktop::LastCompanionPosition.mu);
        desktop::LastCompanionPosition.pending = std::make_pair(300.0, 400.0);
    }
    desktop::close_companion_window(t.handle());
    // The position is in the store as soon as the call returns, while the window itself still
    // exists until the loop runs.
    EXPECT_EQ(t.stored("pet_position"), R"({"x":300.0,"y":400.0})");
    EXPECT_NE(t.core->window("pet"), nullptr);  // the close is posted
    t.backend->run_until_idle();
    EXPECT_EQ(t.core->window("pet"), nullptr);
    EXPECT_TRUE(capture.contains(log::Level::Info, "[pet] desktop companion window closed"));
    // Closing this way sends the link state and then the closed event, but no takeover event;
    // releasing the takeover is done by the pet_close command.
    EXPECT_EQ(t.event_names(), (std::vector<std::string>{"pet:link", "pet:closed"}));

    // A failed save loses the position.
    {
        std::lock_guard<std::mutex> lock(desktop::LastCompanionPosition.mu);
        desktop::LastCompanionPosition.pending = std::make_pair(1.0, 2.0);
    }
    // Kept for comparison: a failed save must leave the time of the last save alone, so that it
    // doesn't count against the next one.
    const auto saved_at = desktop::LastCompanionPosition.last_save_ms.load();
    t.break_store();
    desktop::flush_companion_position(t.handle());
    EXPECT_EQ(desktop::LastCompanionPosition.last_save_ms.load(), saved_at);
    // Declared last in the test, so the mutex is released before the capture and the app are
    // destroyed.
    std::lock_guard<std::mutex> lock(desktop::LastCompanionPosition.mu);
    EXPECT_FALSE(desktop::LastCompanionPosition.pending.has_value());
}

// Saves on moves are limited by the time since the last one, and the latest position stays pending
// in between. Closing the window writes what is still pending.
TEST(CompanionWindow, MovesReachTheStoreAtMostEveryHalfSecond) {
    DesktopApp t;
    t.make_pet();
    std::uint64_t now = 1'000'000;
    // The clock reads now by reference, so raising the variable moves the time without any real
    // waiting.
    desktop::set_wall_clock([&now] { return now; });
    std::vector<int> saved_at_move;
    std::optional<std::string> last;
    for (int i = 0; i < 12; ++i) {
        t.backend->simulate_move(t.core, "pet", {i * 10, 5});
        t.backend->run_until_idle();
        auto stored = t.stored("pet_position");
        // Each move has a different x, so every save changes the stored text and shows up as a
        // difference here.
        if (stored != last) saved_at_move.push_back(i);
        last = stored;
        // With 100 ms between moves, moves 0, 5 and 10 are 500 ms apart. An interval of exactly
        // 500 ms is therefore enough for a save.
        now += 100;
    }
    // The first move saves at once (nothing saved yet), then every fifth.
    EXPECT_EQ(saved_at_move, (std::vector<int>{0, 5, 10}));
    // Move 11, at x = 110, came only 100 ms after the last save and is still pending. Destroying
    // the window must save it.
    ASSERT_TRUE(t.core->window("pet")->destroy().ok());
    t.backend->run_until_idle();
    EXPECT_EQ(t.stored("pet_position"), R"({"x":110.0,"y":5.0})");

    // A clock set back stops saves on moves until it passes the last save by 500 ms.
    DesktopApp u;
    u.make_pet();
    desktop::set_wall_clock([&now] { return now; });
    // now is 1,001,200 after the twelve steps, which puts the last save at 1,011,200. Moves would
    // be saved again from 1,011,700 on.
    desktop::LastCompanionPosition.last_save_ms.store(now + 10'000);
    u.backend->simulate_move(u.core, "pet", {7, 7});
    u.backend->run_until_idle();
    EXPECT_EQ(u.stored("pet_position"), std::nullopt);
}

// Plays one whole session through the commands and compares the complete event lists at the end,
// so an extra event at any step fails the test.
TEST(PetCommands, LinkStateFollowsATypicalCourse) {
    DesktopApp t;
    auto status = [&] { return t.call("pet_status")->value.dump(); };
    // Asked twice to show that reading the status does not advance seq.
    EXPECT_EQ(status(), R"({"seq":0,"ready":false,"visible":false,"generation":0})");
    EXPECT_EQ(status(), R"({"seq":0,"ready":false,"visible":false,"generation":0})");

    // 1: detach without a window: takeover at once, no link yet.
    auto r = t.call("pet_detach");
    ASSERT_TRUE(r->ok);
    // The takeover goes out before the window exists, so the main page can react at once. The link
    // follows later, with the ready report.
    EXPECT_EQ(t.event_names(), (std::vector<std::string>{"pet:takeover"}));
    EXPECT_EQ(t.events_named("pet:takeover")[0].payload, Value(true));
    ASSERT_TRUE(t.wait_for_pet());
    // 2: the page reports ready.
    auto ready = t.backend->invoke(t.core, "pet", "pet_window_ready", Value::object());
    t.backend->run_until([&] { return ready->done; }, std::chrono::seconds(5));
    EXPECT_EQ(ready->value, Value(true));
    // 3: the main window comes back.
    ASSERT_TRUE(t.call("pet_open_main_window")->ok);
    // 4: detach again with the ready window.
    ASSERT_TRUE(t.call("pet_detach")->ok);
    // 5: close.
    ASSERT_TRUE(t.call("pet_close")->ok);
    t.backend->run_until_idle();

    std::vector<std::string> links;
    for (const auto& e : t.events_named("pet:link")) {
        EXPECT_EQ(e.label, "main");
        links.push_back(link(e));
    }
    // Each step from 2 to 5 adds one link event, so seq ends at 4. The page reported ready only
    // once, so generation stays at 1, even in the last entry, where ready is false again.
    EXPECT_EQ(links, (std::vector<std::string>{
                         R"({"seq":1,"ready":true,"visible":true,"generation":1})",
                         R"({"seq":2,"ready":true,"visible":false,"generation":1})",
                         R"({"seq":3,"ready":true,"visible":true,"generation":1})",
                         R"({"seq":4,"ready":false,"visible":false,"generation":1})",
                     }));
    // In step 3 the companion is hidden and the takeover released before the restored event. In
    // step 4 the ready window is shown first and the takeover comes after it, unlike step 1. In
    // step 5 the takeover is released right away, while the link and closed events follow as the
    // window goes.
    EXPECT_EQ(t.event_names(), (std::vector<std::string>{
                                   "pet:takeover", "pet:visibility", "pet:link",                    // 1, 2
                                   "pet:visibility", "pet:link", "pet:takeover", "app:main-window-restored",  // 3
                                   "pet:visibility", "pet:link", "pet:takeover",                     // 4
                                   "pet:takeover", "pet:link", "pet:closed",                         // 5
                               }));
    // "pet:visibility" reached the companion page too; "pet:link" did not.
    EXPECT_FALSE(t.events_named("pet:visibility").empty());
    for (const auto& e : t.backend->events())
        if (e.label == "pet") {
            EXPECT_NE(e.event, "pet:link");
        }
    EXPECT_EQ(status(), R"({"seq":4,"ready":false,"visible":false,"generation":1})");
    EXPECT_FALSE(desktop::CompanionWantedFlag.load() || desktop::CompanionReadyFlag.load());
}

// Covers ready reports without a companion window, with a show that fails, and without a main
// window.
TEST(PetCommands, ReadyReportsEdgeCases) {
    DesktopApp t;
    // Wanted but no window: resolves true, publishes visible false.
    desktop::CompanionWantedFlag.store(true);
    auto r = t.call("pet_window_ready");
    EXPECT_EQ(r->value, Value(true));
    r = t.call("pet_window_ready");  // loaded twice: seq and generation both advance
    EXPECT_EQ(t.call("pet_status")->value.dump(), R"({"seq":2,"ready":true,"visible":false,"generation":2})");

    // A failed show rejects with the shell's text and publishes nothing.
    t.make_pet();
    t.window("pet")->fail_next("show refused");
    r = t.call("pet_window_ready");
    ASSERT_FALSE(r->ok);
    EXPECT_EQ(r->value, Value("show refused"));
    // The ready flag is kept although the call was rejected: the page is loaded, and only showing
    // it failed.
    EXPECT_TRUE(desktop::CompanionReadyFlag.load());
    EXPECT_EQ(desktop::pet_link_state().seq, 2u);

    // With no main window the link reaches nobody; the record still advances.
    t.backend->clear_events();
    ASSERT_TRUE(t.core->window("main")->destroy().ok());
    t.backend->run_until_idle();
    r = t.call("pet_window_ready");
    EXPECT_TRUE(r->ok);
    // Four reports were made, but the rejected one advanced neither counter, so seq and generation
    // are both 3. visible is now true because the show succeeded this time.
    EXPECT_EQ(desktop::pet_link_state(), (desktop::PetLinkState{3, true, true, 3}));
}

// There is nothing to close, so no link or closed event is sent. The takeover must still be
// released, or the main window would stay handed over to a companion that doesn't exist, and both
// flags are cleared.
TEST(PetCommands, CloseWithoutAWindowReleasesTheTakeover) {
    DesktopApp t;
    desktop::CompanionWantedFlag.store(true);
    desktop::CompanionReadyFlag.store(true);
    ASSERT_TRUE(t.call("pet_close")->value.is_null());
    t.backend->run_until_idle();
    EXPECT_EQ(t.event_names(), (std::vector<std::string>{"pet:takeover"}));
    EXPECT_EQ(t.events_named("pet:takeover")[0].payload, Value(false));
    EXPECT_FALSE(desktop::CompanionWantedFlag.load() || desktop::CompanionReadyFlag.load());
}
