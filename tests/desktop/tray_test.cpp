/*
 * Checks the tray menu's labels in each listed language, the menu's replacement on the icon when
 * the language command runs, and what a click on either item sets off. The tests act through a
 * command, a simulated click or a direct call, then read the result from what the backend
 * recorded: trays, events and exit code. Clicks are followed by run_until_idle, so the work they
 * queue is done before the checks.
 */
#include "tests/desktop/desktop_fixture.h"

using namespace kelo;
using kelo::testing::DesktopApp;
using state::AppLanguage;

TEST(TrayMenu, LabelsFollowTheLanguage) {
    struct Case {
        AppLanguage language;
        const char* open;
        const char* quit;
    };
    const Case cases[] = {
        {AppLanguage::En, "Open Kelo", "Quit"},       {AppLanguage::ZhCN, "打开 Kelo", "退出"},
        {AppLanguage::ZhTW, "開啟 Kelo", "結束"},     {AppLanguage::Yue, "打開 Kelo", "退出"},
        {AppLanguage::Ja, "Kelo を開く", "終了"},     {AppLanguage::Ko, "Kelo 열기", "종료"},
        {AppLanguage::Fr, "Ouvrir Kelo", "Quitter"},  {AppLanguage::De, "Kelo öffnen", "Beenden"},
        {AppLanguage::Es, "Abrir Kelo", "Salir"},
    };
    DesktopApp t;
    for (const auto& c : cases) {
        // The language is set without naming an app, and the menu is built from it, so it has to
        // be set before each build.
        state::set_current_language(c.language);
        auto menu = desktop::build_tray_menu(t.handle());
        ASSERT_TRUE(menu.ok());
        // Stops here on a wrong count, because the lines below index both items.
        ASSERT_EQ(menu->items.size(), 2u);
        // Only the labels are translated. The ids stay fixed, since on_tray_menu_event picks its
        // action by id.
        EXPECT_EQ(menu->items[0].id, "show-main-window");
        EXPECT_EQ(menu->items[0].label, c.open);
        EXPECT_EQ(menu->items[1].id, "quit");
        EXPECT_EQ(menu->items[1].label, c.quit);
    }
}

TEST(TrayMenu, ALanguageChangeReplacesTheIconsMenu) {
    DesktopApp t;
    ASSERT_TRUE(t.call("set_app_language", Value{{"language", "ja"}})->ok);
    auto trays = t.backend->trays();
    ASSERT_EQ(trays.size(), 1u);
    EXPECT_EQ(trays[0].menu.items[0].label, "Kelo を開く");
    EXPECT_EQ(trays[0].menu.items[1].label, "終了");
    ASSERT_TRUE(t.call("set_app_language", Value{{"language", "de"}})->ok);
    // trays is a copy, as auto drops any reference, so it has to be fetched again to see the
    // German menu.
    trays = t.backend->trays();
    EXPECT_EQ(trays[0].menu.items[0].id, "show-main-window");
    EXPECT_EQ(trays[0].menu.items[0].label, "Kelo öffnen");
    EXPECT_EQ(trays[0].menu.items[1].id, "quit");
    EXPECT_EQ(trays[0].menu.items[1].label, "Beenden");
}

TEST(TrayMenu, WithoutATrayIconTheRefreshDoesNothing) {
    kelo::testing::TestApp bare({"kelo_agent_desktop"}, /*run_setup=*/false);
    log::ScopedCapture capture;
    desktop::refresh_tray_menu(bare.handle());
    EXPECT_TRUE(bare.backend->trays().empty());
    EXPECT_TRUE(capture.records().empty());
}

TEST(TrayMenu, QuitEndsTheProgramAlsoDuringAnInstall) {
    for (bool installing : {false, true}) {
        DesktopApp t;
        log::ScopedCapture capture;
        // The flag belongs to the process, not to the app, so each pass stores its own value.
        desktop::UpdateInstallingFlag.store(installing);
        t.backend->click_tray_item(t.core, "kelo-main-tray", "quit");
        t.backend->run_until_idle();
        EXPECT_EQ(t.backend->exit_code(), std::optional<int>(0));
        EXPECT_TRUE(desktop::QuittingFlag.load());
        // A running install adds the warning but does not hold up the exit: the code is 0 in both
        // passes.
        EXPECT_EQ(capture.contains(log::Level::Warn, "[update] quitting while update install is in progress"), installing);
    }
}

TEST(TrayMenu, ShowMainWindowRestoresAndAnnounces) {
    DesktopApp t;
    auto main = t.window("main");
    // Main starts hidden and the pet shown, so the visibility checks below can pass only if the
    // click changed both.
    ASSERT_TRUE(main->hide().ok());
    t.make_pet();
    ASSERT_TRUE(t.window("pet")->show().ok());
    t.backend->click_tray_item(t.core, "kelo-main-tray", "show-main-window");
    t.backend->run_until_idle();
    EXPECT_TRUE(main->visible());
    EXPECT_TRUE(main->focused());
    EXPECT_FALSE(t.window("pet")->visible());
    EXPECT_EQ(t.event_names(), (std::vector<std::string>{"pet:visibility", "pet:link", "pet:takeover",
                                                          "app:main-window-restored"}));
    EXPECT_EQ(t.events_named("pet:takeover")[0].payload, Value(false));
    EXPECT_TRUE(t.events_named("app:main-window-restored")[0].payload.is_null());

    // Without a main window only the companion steps run; the event still goes out.
    t.backend->clear_events();
    ASSERT_TRUE(t.core->window("main")->destroy().ok());
    t.backend->run_until_idle();
    // Drops whatever the destroyed window itself sent, so that only the handler's events are
    // compared.
    t.backend->clear_events();
    desktop::on_tray_menu_event(t.handle(), "show-main-window");
    EXPECT_EQ(t.event_names("pet"), (std::vector<std::string>{"pet:visibility"}));

    // Any other id does nothing.
    t.backend->clear_events();
    // Ids are compared exactly: neither a capital letter nor a trailing space is forgiven.
    desktop::on_tray_menu_event(t.handle(), "Quit");
    desktop::on_tray_menu_event(t.handle(), "show-main-window ");
    t.backend->run_until_idle();
    EXPECT_TRUE(t.backend->events().empty());
    EXPECT_EQ(t.backend->exit_code(), std::nullopt);
}
