/*
 * Calls small built-in commands by name through a TestApp and checks the reply and what the
 * command leaves behind: a window's state, an exit code, a log record or a stored id. Each test
 * builds its own TestApp, but the push click queue and the quit and update flags live outside it,
 * in the desktop namespace. A test that changes those therefore has to leave them as the next one
 * expects.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/desktop.h"
#include "test_app.h"

using namespace kelo;
using kelo::testing::TestApp;

TEST(CoreCommands, GreetAndTitlebarMetrics) {
    TestApp t;
    auto g = t.call("greet", Value{{"name", "Ada"}});
    ASSERT_TRUE(g->ok);
    EXPECT_EQ(g->value.get<std::string>().rfind("Hello, Ada!", 0), 0u);
    auto m = t.call("get_titlebar_metrics");
    ASSERT_TRUE(m->ok);
    // Comparing the JSON text also fixes the number's form: 76 without the fraction would fail.
    EXPECT_EQ(m->value.dump(), R"({"trafficLightsRight":76.0})");
}

TEST(CoreCommands, TitlebarMetricsWithoutStateIsRefused) {
    // Skipping setup leaves the metrics state unregistered, which is the condition the refusal
    // reports.
    TestApp t({"kelo_agent_desktop"}, /*run_setup=*/false);
    auto m = t.call("get_titlebar_metrics");
    EXPECT_FALSE(m->ok);
    EXPECT_EQ(m->value,
              "state not managed for field `metrics` on command `get_titlebar_metrics`. You must call `.manage()` "
              "before using this command");
}

TEST(CoreCommands, SetMainWindowMaximizable) {
    TestApp t;
    auto w = t.backend->headless_window(t.core, "main");
    ASSERT_TRUE(w);
    auto r = t.call("set_main_window_maximizable", Value{{"maximizable", false}});
    EXPECT_TRUE(r->ok);
    EXPECT_FALSE(w->maximizable());
    (void)w->destroy();
    // Lets the destruction finish on the main loop first, so that the next call no longer finds
    // the window.
    t.backend->run_until_idle();
    auto gone = t.call("set_main_window_maximizable", Value{{"maximizable", true}});
    EXPECT_FALSE(gone->ok);
    EXPECT_EQ(gone->value, "main window not found");
}

TEST(CoreCommands, PendingPushClicksComeOutInOrder) {
    TestApp t;
    EXPECT_TRUE(t.call("take_pending_apns_click")->value.is_null());
    {
        // The queue is shared, so it is filled under its mutex; the scope releases the lock before
        // the commands take their clicks.
        std::lock_guard<std::mutex> lock(desktop::PendingPushClicks.mu);
        desktop::PendingPushClicks.queue.push_back(Value{{"n", 1}});
        desktop::PendingPushClicks.queue.push_back(Value{{"n", 2}});
    }
    EXPECT_EQ(t.call("take_pending_apns_click")->value, (Value{{"n", 1}}));
    EXPECT_EQ(t.call("take_pending_apns_click")->value, (Value{{"n", 2}}));
    EXPECT_TRUE(t.call("take_pending_apns_click")->value.is_null());
}

TEST(CoreCommands, PersistentNotificationRefusesNulBytes) {
    TestApp t;
    std::string payload = "{\"a";
    // Appended on its own because a C string literal would end at the NUL. The bytes before it are
    // {, " and a, at positions 0 to 2, hence position 3 in the error.
    payload.push_back('\0');
    payload += "\"}";
    auto r = t.call("bwk_show_persistent_notification", Value{{"payload", payload}});
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, "nul byte found in provided data at position: 3");
    EXPECT_TRUE(t.call("bwk_show_persistent_notification", Value{{"payload", "{}"}})->ok);
}

TEST(CoreCommands, PetQuitSetsTheFlagAndExits) {
    TestApp t;
    desktop::UpdateInstallingFlag.store(true);
    log::ScopedCapture capture;
    auto r = t.call("pet_quit");
    EXPECT_TRUE(r->ok);
    // The exit is carried out by the loop, so the loop is run until a code appears or five seconds
    // pass.
    t.backend->run_until([&] { return t.backend->exit_code().has_value(); }, std::chrono::seconds(5));
    EXPECT_TRUE(desktop::QuittingFlag.load());
    EXPECT_EQ(t.backend->exit_code(), 0);
    EXPECT_TRUE(capture.contains(log::Level::Warn, "[update] quitting while update install is in progress"));
    // Both flags outlive this TestApp and would otherwise stay set for later tests in the process.
    desktop::UpdateInstallingFlag.store(false);
    desktop::QuittingFlag.store(false);
}

TEST(CoreCommands, InstallIdIsStoredOnceAndKept) {
    TestApp t;
    log::ScopedCapture capture;
    auto first = t.call("get_or_create_install_id", Value{{"candidate", "id-1"}});
    EXPECT_EQ(first->value, "id-1");
    auto second = t.call("get_or_create_install_id", Value{{"candidate", "id-2"}});
    EXPECT_EQ(second->value, "id-1");
    int created = 0;
    // Counts the creation record over both calls: a second one would mean that the stored id had
    // been replaced.
    for (const auto& r : capture.records())
        if (r.message == "[install-id] created install id" && r.target == "kelo_agent_desktop_lib::install_id") ++created;
    EXPECT_EQ(created, 1);
}

TEST(CoreCommands, InstallIdReadFailureFailsTheCall) {
    TestApp t;
    ASSERT_TRUE(t.call("get_or_create_install_id", Value{{"candidate", "id-1"}})->ok);
    // Make the device store unreadable: a folder where the database file should be.
    const std::string db = t.home + "/.kelo-agent/device.db";
    std::filesystem::remove(db);
    std::filesystem::remove(db + "-wal");
    std::filesystem::remove(db + "-shm");
    std::filesystem::create_directory(db);
    // An id was stored before, so answering with the new candidate would silently change it; the
    // call has to fail instead.
    auto r = t.call("get_or_create_install_id", Value{{"candidate", "id-2"}});
    EXPECT_FALSE(r->ok);
}
