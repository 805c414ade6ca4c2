/*
 * Checks how the main window is brought forward: directly on the main thread, from another thread
 * that waits for it, and when a step fails. The log lines serve as the trace of how far an
 * activation got, so the tests compare them in order and in number. A failure comes back to the
 * caller as an error and adds no line of its own. The companion window's close is separate queued
 * work, so it shows after the loop has run until idle, even when the activation itself failed.
 */
#include <thread>

#include "tests/desktop/desktop_fixture.h"

using namespace kelo;
using kelo::testing::DesktopApp;

namespace {
// Keeps the messages that start with the activation prefix, in the order logged, and checks the
// log target of each; other records are passed over.
std::vector<std::string> activation_lines(const log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        if (r.message.rfind("[window-activation]", 0) == 0) {
            EXPECT_EQ(r.target, "kelo_agent_desktop_lib::notification");
            out.push_back(r.message);
        }
    return out;
}
// The full trace of a successful activation; one that fails stops partway through it.
const std::vector<std::string> kAllFour = {
    "[window-activation] scheduling main window activation on main thread",
    "[window-activation] running on main thread: main_window_found=true",
    "[window-activation] main-thread activation task completed",
    "[window-activation] main window activation completed",
};
}  // namespace

TEST(Activation, OnTheMainThreadItRunsAtOnce) {
    DesktopApp t;
    auto main = t.window("main");
    ASSERT_TRUE(main->hide().ok());
    main->set_minimized(true);
    log::ScopedCapture capture;
    auto r = t.call("activate_main_window");
    ASSERT_TRUE(r->ok);
    EXPECT_TRUE(r->value.is_null());
    EXPECT_EQ(activation_lines(capture), kAllFour);
    EXPECT_TRUE(main->visible());
    EXPECT_TRUE(main->focused());
    EXPECT_TRUE(main->minimized());  // activation does not unminimise
}

TEST(Activation, FromAnotherThreadItWaitsForTheMainThread) {
    DesktopApp t;
    t.make_pet();
    ASSERT_TRUE(t.window("main")->hide().ok());
    log::ScopedCapture capture;
    std::atomic<bool> done{false};
    // Starts as an error, so that an ok result can come from nothing but the call.
    Status result = err("not run");
    std::thread caller([&] {
        result = desktop::activate_main_window_on_main_thread(t.handle());
        done = true;
    });
    // The caller is blocked until its task has run on the main thread, which is this one: the loop
    // has to turn here before the join, or neither would go on.
    ASSERT_TRUE(t.backend->run_until([&] { return done.load(); }, std::chrono::seconds(10)));
    caller.join();
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(activation_lines(capture), kAllFour);
    EXPECT_TRUE(t.window("main")->visible());
    // The companion's close was posted and follows.
    t.backend->run_until_idle();
    EXPECT_EQ(t.core->window("pet"), nullptr);
}

TEST(Activation, FailuresAreReturnedNotLogged) {
    {
        DesktopApp t;
        t.make_pet();
        ASSERT_TRUE(t.core->window("main")->destroy().ok());
        t.backend->run_until_idle();
        log::ScopedCapture capture;
        // Called on the main thread, so the task runs within the call and the trace ends at the
        // line that reports no main window.
        auto st = desktop::activate_main_window_on_main_thread(t.handle());
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "main window not found");
        EXPECT_EQ(activation_lines(capture),
                  (std::vector<std::string>{"[window-activation] scheduling main window activation on main thread",
                                            "[window-activation] running on main thread: main_window_found=false"}));
        t.backend->run_until_idle();
        EXPECT_EQ(t.core->window("pet"), nullptr);  // the companion still closes
    }
    {
        DesktopApp t;
        // The refusal set here meets the activation's show, and its text reaches the page
        // unchanged as the call's error value.
        t.window("main")->fail_next("show refused");
        auto r = t.call("activate_main_window");
        ASSERT_FALSE(r->ok);
        EXPECT_EQ(r->value, Value("show refused"));
    }
    {
        DesktopApp t;
        t.backend->refuse_posts("runtime error: failed to send message to the webview");
        log::ScopedCapture capture;
        Status result;
        // A thread other than the main one is needed, since its activation must be posted and so
        // meets the refusal; the trace then holds the scheduling line alone.
        std::thread([&] { result = desktop::activate_main_window_on_main_thread(t.handle()); }).join();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "runtime error: failed to send message to the webview");
        EXPECT_EQ(activation_lines(capture).size(), 1u);
    }
}

TEST(Activation, EmitFunctionsSendNullAndBooleans) {
    DesktopApp t;
    ASSERT_TRUE(desktop::emit_bool_to_main_window(t.handle(), "pet:takeover", false).ok());
    ASSERT_TRUE(desktop::emit_to_main_window(t.handle(), "app:close-requested").ok());
    // An event sent without a payload carries null, and false stays a boolean rather than turning
    // into null.
    auto events = t.backend->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].payload.is_boolean());
    EXPECT_EQ(events[0].payload.dump(), "false");
    EXPECT_EQ(events[1].payload.dump(), "null");
    EXPECT_EQ(events[1].label, "main");
}
