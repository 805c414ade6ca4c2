/*
 * Covers what a request to close the main window leads to. A running update install hides the
 * window whatever is stored; otherwise the close_notice record picks quitting or hiding, and
 * without a readable record the main window is sent app:close-requested. The tests prepare
 * settings and the global flags, trigger the close through the backend, a direct call or a dialog
 * command, and then read windows, events, toasts, logs and the exit code. Work such as quitting is
 * checked after the backend has run until idle. The later tests cover visibility publishing and
 * the way back from the tray.
 */
#include "tests/desktop/desktop_fixture.h"

using namespace kelo;
using kelo::testing::count_records;
using kelo::testing::DesktopApp;
using desktop::CloseChoice;

// A record is an object with exactly one close_action, or an array of exactly one element. The
// choice itself is a case-sensitive string or an object with that single key and a null value. A
// second close_action is refused even when both agree, while repeats inside skipped members do no
// harm. Surrounding whitespace is accepted, but trailing text and a leading byte order mark are
// not.
TEST(CloseNotice, ReadingRules) {
    struct Case {
        const char* text;
        std::optional<CloseChoice> choice;
    };
    const Case cases[] = {
        {R"({"close_action":"quit"})", CloseChoice::Quit},
        {R"({"close_action":"hide-to-tray"})", CloseChoice::HideToTray},
        {" \t\r\n{\"close_action\": \"quit\"} \n", CloseChoice::Quit},
        {R"({"before":[1,{"a":null}],"close_action":"quit","after":"x"})", CloseChoice::Quit},
        {R"(["quit"])", CloseChoice::Quit},
        {R"({"close_action":{"hide-to-tray":null}})", CloseChoice::HideToTray},
        // Other members are skipped whatever their values hold, repeats included.
        {R"({"x":{"a":1,"a":2},"close_action":"hide-to-tray"})", CloseChoice::HideToTray},
        {R"({"x":1,"x":[{"b":0,"b":1}],"close_action":"quit"})", CloseChoice::Quit},
        {R"([{"quit":null}])", CloseChoice::Quit},
        // No choice, or a refused record.
        {R"({"close_action":"quit","close_action":"quit"})", std::nullopt},
        {R"({"close_action":"quit","x":{"close_action":1},"close_action":null})", std::nullopt},
        {R"({"close_action":"Quit"})", std::nullopt},
        {R"({"close_action":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([])", std::nullopt},
        {R"([null])", std::nullopt},
        {R"(["quit","quit"])", std::nullopt},
        {R"({"close_action":"quit"}x)", std::nullopt},
        {R"({"close_action":"quit"} {})", std::nullopt},
        {R"({"close_action":{"quit":1}})", std::nullopt},
        {R"({"close_action":{"quit":null,"hide-to-tray":null}})", std::nullopt},
        {R"({"close_action":1})", std::nullopt},
        {R"("quit")", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {"\xEF\xBB\xBF{\"close_action\":\"quit\"}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::parse_close_notice(c.text), c.choice) << c.text;
    EXPECT_EQ(desktop::close_notice_record(CloseChoice::HideToTray), R"({"close_action":"hide-to-tray"})");
    EXPECT_EQ(desktop::close_notice_record(CloseChoice::Quit), R"({"close_action":"quit"})");
    // The records hold no whitespace. For quit, two braces, 14 characters of quoted key, a colon
    // and 6 of quoted value make 23; hide-to-tray is eight characters longer, which gives 31.
    EXPECT_EQ(desktop::close_notice_record(CloseChoice::HideToTray).size(), 31u);
    EXPECT_EQ(desktop::close_notice_record(CloseChoice::Quit).size(), 23u);
}

// The install flag is looked at first, then the stored record. An unreadable record counts as no
// choice, so the question is asked again and the window stays visible.
TEST(CloseIntent, InstallStateAndStoredChoiceDecide) {
    struct Case {
        const char* name;
        bool installing;
        std::optional<std::string> stored;
        bool main_visible;
        // Empty means the app is still running; 0 means it has quit.
        std::optional<int> exit_code;
        std::vector<std::string> events;  // to "main", in order
        // Toasts shown in this row. Both install rows expect one although the notice is limited to
        // once per process, so they depend on each new DesktopApp starting with that limit reset.
        std::size_t notices;
    };
    const Case cases[] = {
        {"no choice", false, std::nullopt, true, std::nullopt, {"app:close-requested"}, 0},
        {"unreadable record", false, std::string("{\"close_action\":\"Quit\"}"), true, std::nullopt,
         {"app:close-requested"}, 0},
        {"quit", false, std::string(R"({"close_action":"quit"})"), true, 0, {}, 0},
        {"hide", false, std::string(R"({"close_action":"hide-to-tray"})"), false, std::nullopt,
         {"app:main-window-visibility"}, 0},
        {"one-element array quits", false, std::string(R"(["quit"])"), true, 0, {}, 0},
        {"repeats inside another member", false, std::string(R"({"x":{"a":1,"a":2},"close_action":"quit"})"), true, 0,
         {}, 0},
        {"install hides despite quit", true, std::string(R"({"close_action":"quit"})"), false, std::nullopt,
         {"app:main-window-visibility"}, 1},
        {"install without a choice", true, std::nullopt, false, std::nullopt, {"app:main-window-visibility"}, 1},
    };
    for (const auto& c : cases) {
        DesktopApp t;
        // Hiding to the tray also opens the companion unless this setting is "0". Turning it off
        // keeps the companion's own window and events out of the expected lists.
        t.set("desktop_pet_enabled", "0");
        if (c.stored) t.set("close_notice", *c.stored);
        desktop::UpdateInstallingFlag.store(c.installing);
        // The request returns false in every row, quit included, and the main window still exists
        // afterwards. Quitting shows up in the exit code and QuittingFlag, not in the window being
        // closed.
        EXPECT_FALSE(t.backend->simulate_close_request(t.core, "main")) << c.name;
        t.backend->run_until_idle();
        EXPECT_EQ(t.window("main")->visible(), c.main_visible) << c.name;
        EXPECT_EQ(t.backend->exit_code(), c.exit_code) << c.name;
        // QuittingFlag must be set exactly when the app exits. The hide row follows the quit row
        // and expects false, so the flag must not carry over from one DesktopApp to the next.
        EXPECT_EQ(desktop::QuittingFlag.load(), c.exit_code.has_value()) << c.name;
        EXPECT_EQ(t.event_names(), c.events) << c.name;
        EXPECT_EQ(t.toasts->shown().size(), c.notices) << c.name;
        // The stored text is never repaired.
        EXPECT_EQ(t.stored("close_notice"), c.stored) << c.name;
    }
}

// The limit covers only the toast: each close during an install still hides the window and logs
// that it did.
TEST(CloseIntent, BackgroundInstallNoticeIsShownOncePerProcess) {
    DesktopApp t;
    log::ScopedCapture capture;
    t.set("desktop_pet_enabled", "0");
    // The notice takes its title and body from the current language, so this must be set before
    // the first close intent.
    state::set_current_language(state::AppLanguage::De);
    desktop::UpdateInstallingFlag.store(true);
    desktop::handle_close_intent(t.handle());
    // Brings the window back so that the second intent has a visible window to hide. Without this
    // the final check on visibility would pass on the strength of the first hide.
    desktop::restore_main_window(t.handle());
    desktop::handle_close_intent(t.handle());
    ASSERT_EQ(t.toasts->shown().size(), 1u);
    const auto notice = t.toasts->shown()[0];
    EXPECT_EQ(notice.title, "Kelo-Update läuft");
    EXPECT_EQ(notice.body, "Kelo installiert ein Update im Hintergrund und startet nach Abschluss neu.");
    EXPECT_EQ(notice.app_id, "ai.velnor.kelo-agent");
    EXPECT_FALSE(notice.icon.has_value());
    EXPECT_TRUE(notice.actions.empty());
    EXPECT_EQ(t.toasts->released(), 1u);
    EXPECT_EQ(count_records(capture, log::Level::Info, "[update] close intent during install, hiding main window to tray"), 2u);
    EXPECT_EQ(count_records(capture, log::Level::Info, "[update] background install notification shown"), 1u);
    EXPECT_FALSE(t.window("main")->visible());
}

// The attempt uses up the one notice, whether or not it succeeds. If the second intent tried
// again, either a toast would appear or a second warning would be logged, and both are ruled out
// below.
TEST(CloseIntent, AFailedNoticeIsLoggedAndNotTriedAgain) {
    DesktopApp t;
    log::ScopedCapture capture;
    t.set("desktop_pet_enabled", "0");
    t.toasts->fail_next_show("no notification service");
    desktop::UpdateInstallingFlag.store(true);
    desktop::handle_close_intent(t.handle());
    desktop::handle_close_intent(t.handle());
    EXPECT_TRUE(t.toasts->shown().empty());
    EXPECT_EQ(count_records(capture, log::Level::Warn,
                            "[update] failed to show background install notification: no notification service"),
              1u);
}

// Without a tray icon a hidden window would leave the user nothing to click, so the window is
// minimised and stays in the taskbar. It still reports visible, yet false is published, because a
// minimised window counts as not visible to the page.
TEST(CloseIntent, WithoutATrayHostHidingToTheTrayMinimises) {
    DesktopApp t;
    t.set("desktop_pet_enabled", "0");
    t.set("close_notice", R"({"close_action":"hide-to-tray"})");
    t.backend->hide_tray_icons(true);
    log::ScopedCapture capture;
    desktop::handle_close_intent(t.handle());
    auto main = t.window("main");
    EXPECT_TRUE(main->visible());
    EXPECT_TRUE(main->minimized());
    // Counts only warnings from the tray's own log target, matched by a part of the text, so that
    // the rest of the wording can change.
    std::size_t warnings = 0;
    for (const auto& r : capture.records())
        if (r.level == log::Level::Warn && r.target == "kelo_agent_desktop_lib::system_tray" &&
            r.message.find("tray icon is not shown") != std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 1u);
    auto vis = t.events_named("app:main-window-visibility");
    ASSERT_EQ(vis.size(), 1u);
    EXPECT_EQ(vis[0].payload, Value(false));
    // With the icon on screen the window is hidden, and nothing is warned about.
    t.backend->hide_tray_icons(false);
    // Undoes the minimising first, so that the second intent starts from a normal visible window.
    desktop::restore_main_window(t.handle());
    // Drops the earlier tray warning; otherwise the closing loop, which allows no warning at all,
    // would find it.
    capture.sink().clear();
    desktop::handle_close_intent(t.handle());
    EXPECT_FALSE(main->visible());
    for (const auto& r : capture.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
}

// The enabled setting is left absent, which counts as on. Hiding marks the companion as wanted and
// creates its window, but the window stays hidden here because its page has not reported ready.
TEST(CloseIntent, HideToTrayOpensTheCompanionWhenEnabled) {
    DesktopApp t;
    t.set("close_notice", R"({"close_action":"hide-to-tray"})");
    desktop::handle_close_intent(t.handle());
    EXPECT_TRUE(desktop::CompanionWantedFlag.load());
    ASSERT_TRUE(t.wait_for_pet());
    EXPECT_FALSE(t.window("pet")->visible());
}

// Each block uses a fresh DesktopApp, so a stored choice or a hidden window from one block can't
// affect the next.
TEST(CloseDialog, CommandsStoreTheChoiceOnlyWhenAskedTo) {
    {
        DesktopApp t;
        t.set("desktop_pet_enabled", "0");
        auto r = t.call("hide_main_window_to_tray", Value{{"remember", false}});
        ASSERT_TRUE(r->ok) << r->value;
        EXPECT_TRUE(r->value.is_null());
        EXPECT_EQ(t.stored("close_notice"), std::nullopt);
        EXPECT_FALSE(t.window("main")->visible());
        // The window is already hidden at this point, but the command must still succeed and store
        // the choice.
        r = t.call("hide_main_window_to_tray", Value{{"remember", true}});
        ASSERT_TRUE(r->ok);
        EXPECT_EQ(t.stored("close_notice"), R"({"close_action":"hide-to-tray"})");
        // Hidden twice: the visibility went out once.
        EXPECT_EQ(t.events_named("app:main-window-visibility").size(), 1u);
    }
    {
        DesktopApp t;
        auto r = t.call("quit_from_close_dialog", Value{{"remember", true}});
        ASSERT_TRUE(r->ok);
        // The exit code is read once the loop has drained. The stored record is checked too, since
        // quitting must not lose it.
        t.backend->run_until_idle();
        EXPECT_EQ(t.stored("close_notice"), R"({"close_action":"quit"})");
        EXPECT_EQ(t.backend->exit_code(), std::optional<int>(0));
    }
    {
        DesktopApp t;
        // A string is not accepted for the boolean argument. The call is rejected before the
        // command does its work, which the still visible window confirms.
        auto r = t.call("hide_main_window_to_tray", Value{{"remember", "yes"}});
        ASSERT_FALSE(r->ok);
        EXPECT_NE(r->value.get<std::string>().find("invalid args `remember` for command `hide_main_window_to_tray`"),
                  std::string::npos);
        EXPECT_TRUE(t.window("main")->visible());
    }
}

// The choice has to be stored before the window is hidden or the app quits. If the order were
// reversed, a failing store would report an error after the action had already happened.
TEST(CloseDialog, AFailingStoreRejectsAndChangesNothing) {
    for (const char* command : {"hide_main_window_to_tray", "quit_from_close_dialog"}) {
        DesktopApp t;
        t.break_store();
        auto r = t.call(command, Value{{"remember", true}});
        ASSERT_FALSE(r->ok) << command;
        EXPECT_FALSE(r->value.get<std::string>().empty());
        t.backend->run_until_idle();
        EXPECT_TRUE(t.window("main")->visible()) << command;
        EXPECT_EQ(t.backend->exit_code(), std::nullopt) << command;
        EXPECT_FALSE(desktop::QuittingFlag.load()) << command;
    }
}

// Called directly with remember set to false, so no store write is involved and the error can only
// come from the missing window.
TEST(CloseDialog, HidingWithoutAMainWindowIsRejected) {
    DesktopApp t;
    ASSERT_TRUE(t.core->window("main")->destroy().ok());
    // Lets the destruction finish, so that the lookup inside the command no longer finds the
    // window.
    t.backend->run_until_idle();
    auto r = desktop::hide_main_window_to_tray(t.handle(), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "main window not found");
}

// Turning the flag off again puts the stored choice back in force: the quit record, which an
// install would have overridden, now ends the app with code 0.
TEST(UpdateInstalling, FlagIsLoggedAndEndsTheInstallRule) {
    DesktopApp t;
    log::ScopedCapture capture;
    t.set("close_notice", R"({"close_action":"quit"})");
    ASSERT_TRUE(t.call("set_update_installing", Value{{"installing", true}})->ok);
    ASSERT_TRUE(t.call("set_update_installing", Value{{"installing", false}})->ok);
    std::vector<std::string> lines;
    // Other records may be captured as well, so only messages that begin with this prefix are
    // compared.
    for (const auto& r : capture.records())
        if (r.message.rfind("[update] installing flag set to ", 0) == 0) lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"[update] installing flag set to true", "[update] installing flag set to false"}));
    desktop::handle_close_intent(t.handle());
    t.backend->run_until_idle();
    EXPECT_EQ(t.backend->exit_code(), std::optional<int>(0));
}

// A window counts as visible when it is shown and not minimised, and the value goes out only when
// it differs from the last one sent. Here five publish calls give three events: true, false, true.
TEST(MainWindowVisibility, PublishedOnlyOnChange) {
    DesktopApp t;
    auto main = t.window("main");
    auto publish = [&] { desktop::publish_main_window_visibility(t.handle()); };
    std::vector<Value> expected;
    publish();  // first publication always goes out
    publish();
    expected.push_back(true);
    main->set_minimized(true);
    publish();
    expected.push_back(false);
    ASSERT_TRUE(main->hide().ok());
    publish();  // hidden and minimised: still false
    main->set_minimized(false);
    ASSERT_TRUE(main->show().ok());
    // The last value sent was false, so if the error counted as hidden, nothing would go out and
    // the third event would be missing.
    main->fail_next("query failed");  // an error of IsVisible counts as visible
    publish();
    expected.push_back(true);
    std::vector<Value> got;
    for (const auto& e : t.events_named("app:main-window-visibility")) {
        EXPECT_EQ(e.label, "main");
        got.push_back(e.payload);
    }
    EXPECT_EQ(got, expected);
    // Focus changes and resizes of the main window publish too.
    ASSERT_TRUE(main->hide().ok());
    // The last value sent was true and the window has just been hidden. No direct publish call
    // follows, so the focus change is what has to send the false.
    t.backend->simulate_focus(t.core, "main", false);
    t.backend->run_until_idle();
    EXPECT_EQ(t.events_named("app:main-window-visibility").back().payload, Value(false));
}

// Runs three rounds on one app: without a companion, with a visible one, and with one that can't
// be hidden.
TEST(RestoreMainWindow, PausesTheCompanionAndBringsTheMainWindowBack) {
    DesktopApp t;
    auto main = t.window("main");
    ASSERT_TRUE(main->hide().ok());
    main->set_minimized(true);
    desktop::restore_main_window(t.handle());
    EXPECT_TRUE(main->visible());
    EXPECT_FALSE(main->minimized());
    EXPECT_TRUE(main->focused());
    EXPECT_TRUE(t.backend->events().empty());  // no companion: no companion events

    t.make_pet();
    ASSERT_TRUE(t.window("pet")->show().ok());
    desktop::CompanionWantedFlag.store(true);
    desktop::CompanionReadyFlag.store(true);
    {
        // The pending position is shared state guarded by this mutex. The inner block releases it
        // before restore_main_window, which saves the pending position.
        std::lock_guard<std::mutex> lock(desktop::LastCompanionPosition.mu);
        desktop::LastCompanionPosition.pending = std::make_pair(12.5, 40.0);
    }
    desktop::restore_main_window(t.handle());
    EXPECT_FALSE(desktop::CompanionWantedFlag.load());
    EXPECT_FALSE(t.window("pet")->visible());
    // Restoring the main window writes the pending position to the store without waiting for a
    // later move. Whole numbers are written with a decimal, as in 40.0.
    EXPECT_EQ(t.stored("pet_position"), R"({"x":12.5,"y":40.0})");
    std::vector<std::string> seen;
    for (const auto& e : t.backend->events()) seen.push_back(e.label + " " + e.event + " " + e.payload.dump());
    // The order is part of the contract: visibility goes to both windows, then the new link state
    // and the released takeover go to main only. The generation is still 0 because the ready flag
    // was set by hand and no page reported ready.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "main pet:visibility false", "pet pet:visibility false",
                        R"(main pet:link {"seq":1,"ready":true,"visible":false,"generation":0})",
                        "main pet:takeover false"}));

    // A companion hide that fails keeps the link state and still releases the takeover.
    t.backend->clear_events();
    // The failed hide must not advance seq or announce a visibility that was not reached. The
    // takeover is released all the same, so that main does not stay handed over.
    t.window("pet")->fail_next("cannot hide");
    log::ScopedCapture capture;
    desktop::restore_main_window(t.handle());
    EXPECT_EQ(t.event_names(), (std::vector<std::string>{"pet:takeover"}));
    EXPECT_TRUE(capture.contains(log::Level::Warn, "[pet] failed to hide companion, keeping last confirmed link state: cannot hide"));
    EXPECT_EQ(desktop::pet_link_state().seq, 1u);
}
