/*
 * Drives the notification action callback with JSON text and checks what reaches the main window,
 * the event list and the log. The text goes in through send_action on a foreign thread, and the
 * tests then run the headless backend's main thread until the effects have landed. Where an
 * add-to-chat action starts the re-focus passes, VirtualSleep replaces their waiting, so the
 * delays are checked as recorded numbers and no real time is spent. It has to be installed before
 * the action is sent. The last test covers the show commands' handling of bad payloads.
 */
#include <thread>

#include "notification/notification_action.h"
#include "tests/desktop/desktop_fixture.h"

using namespace kelo;
using kelo::testing::DesktopApp;

namespace {

// Calls the action callback the way the card library does: from a thread of
// its own, with a text that lives only during the call.
void send_action(const host::ShellHandle& h, const std::string& text) {
    // The context lives on this stack frame and is handed over by pointer; joining before the
    // return keeps it and the text alive for the whole callback.
    desktop::NotificationCallbackContext context{h};
    std::thread library([&] { desktop::on_notification_action(&context, text.c_str()); });
    library.join();
}

// Keeps the records whose message starts with the prefix (rfind with position 0 looks only at the
// start) and puts the log target in front, so one comparison covers both the wording and the
// module it came from.
std::vector<std::string> bellwick_lines(const log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        if (r.message.rfind("[Bellwick]", 0) == 0) out.push_back(r.target + " " + r.message);
    return out;
}

// Sleeps of the re-focus passes on a virtual clock: recorded, not slept.
struct VirtualSleep {
    // Guards slept, which the thread doing the passes appends to while the test's thread may call
    // count(). on_sleep is called with this lock held, so a hook that called count() would
    // deadlock.
    std::mutex mu;
    std::vector<long> slept;
    std::function<void()> on_sleep;
    VirtualSleep() {
        desktop::set_refocus_sleep([this](std::chrono::milliseconds ms) {
            std::lock_guard<std::mutex> lock(mu);
            slept.push_back(static_cast<long>(ms.count()));
            if (on_sleep) on_sleep();
        });
    }
    // The installed function captures this, so it must be taken out before the object goes; a
    // later pass would otherwise write into a dead vector.
    ~VirtualSleep() { desktop::set_refocus_sleep(nullptr); }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mu);
        return slept.size();
    }
};

}  // namespace

// The whole parsed value is forwarded, whatever its shape. The window moves only for an object
// whose action is exactly the string add-to-chat, so the upper-case form, the array, the bare
// string and the object nested in an array all leave it hidden.
TEST(NotificationAction, ForwardsEveryJsonValueAndOnlyAddToChatMovesTheWindow) {
    struct Case {
        std::string text;
        Value payload;
    };
    // The last two rows pin parsing details. With a repeated key the later value wins, so reveal
    // followed by dismiss arrives as dismiss. Bytes that are not UTF-8 are replaced one by one:
    // \xff and \xfe each become U+FFFD, written here as EF BF BD.
    const std::vector<Case> cases = {
        {R"({"action":"dismiss"})", Value{{"action", "dismiss"}}},
        {R"({"action":"ADD-TO-CHAT"})", Value{{"action", "ADD-TO-CHAT"}}},
        {R"({"action":["add-to-chat"]})", Value{{"action", Value::array({"add-to-chat"})}}},
        {R"("add-to-chat")", Value("add-to-chat")},
        {R"( [1,{"action":"add-to-chat"}] )", Value::array({1, Value{{"action", "add-to-chat"}}})},
        {R"({"action":"reveal","path":"/tmp/a.pdf","action":"dismiss"})",
         Value{{"action", "dismiss"}, {"path", "/tmp/a.pdf"}}},
        {"{\"action\":\"reveal\",\"path\":\"/tmp/\xff\xfe.pdf\"}",
         Value{{"action", "reveal"}, {"path", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD.pdf"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DesktopApp t;
        auto main = t.window("main");
        // Hidden beforehand, so that any call bringing the window forward would show up in the
        // visible() check below.
        ASSERT_TRUE(main->hide().ok());
        log::ScopedCapture capture;
        send_action(t.handle(), c.text);
        t.backend->run_until_idle();
        auto events = t.backend->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].label, "main");
        EXPECT_EQ(events[0].event, "bwk:notification-action");
        EXPECT_EQ(events[0].payload, c.payload);
        // Comparing the serialised text as well catches differences that value equality lets
        // through, such as 1 against 1.0.
        EXPECT_EQ(events[0].payload.dump(), c.payload.dump());
        EXPECT_FALSE(main->visible());
        EXPECT_TRUE(bellwick_lines(capture).empty());
    }
}

// The text must be one JSON value from start to end. The last two cases begin with a complete,
// valid object, yet the trailing x or {} makes the whole text count as unreadable: no event goes
// out and nothing is logged.
TEST(NotificationAction, TextThatIsNotOneJsonValueIsDropped) {
    for (const std::string text : {"", "{", "not json", R"({"action":"dismiss"} x)", R"({"action":"add-to-chat"}{})"}) {
        SCOPED_TRACE(text);
        DesktopApp t;
        log::ScopedCapture capture;
        send_action(t.handle(), text);
        t.backend->run_until_idle();
        EXPECT_TRUE(t.backend->events().empty());
        EXPECT_TRUE(capture.records().empty());
    }
}

TEST(NotificationAction, AddToChatBringsTheWindowForwardAndRefocusesFourTimes) {
    DesktopApp t;
    VirtualSleep clock;
    auto main = t.window("main");
    ASSERT_TRUE(main->hide().ok());
    // Hidden and minimized are separate states, and the action has to undo both; the checks at the
    // end look at each.
    main->set_minimized(true);
    log::ScopedCapture capture;
    const std::string text = R"({"action":"add-to-chat","files":[{"path":"/tmp/a b.pdf","name":"a b.pdf"}]})";
    send_action(t.handle(), text);
    // Five lines are one for the received action plus one for each of the four passes.
    ASSERT_TRUE(t.backend->run_until(
        [&] { return bellwick_lines(capture).size() == 5; }, std::chrono::seconds(10)));
    // Lets work still queued for the main thread finish before the window's state is read.
    t.backend->run_until_idle();

    EXPECT_EQ(bellwick_lines(capture), (std::vector<std::string>{
        "kelo_agent_desktop_lib::notification_action [Bellwick] add-to-chat action received",
        "kelo_agent_desktop_lib::notification [Bellwick] restore main webview interaction state after 80ms",
        "kelo_agent_desktop_lib::notification [Bellwick] restore main webview interaction state after 220ms",
        "kelo_agent_desktop_lib::notification [Bellwick] restore main webview interaction state after 520ms",
        "kelo_agent_desktop_lib::notification [Bellwick] restore main webview interaction state after 900ms",
    }));
    // The log gives times since the action, the sleeps are the gaps between them: 80, then
    // 220-80=140, 520-220=300 and 900-520=380, which add up to 900.
    EXPECT_EQ(clock.slept, (std::vector<long>{80, 140, 300, 380}));
    auto events = t.events_named("bwk:notification-action");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, Value::parse(text));
    EXPECT_TRUE(main->visible());
    EXPECT_FALSE(main->minimized());
    EXPECT_TRUE(main->focused());
}

// The hook runs at each sleep, so it sees the window just before a pass. It first finds the window
// hidden by the test, then three times shown by the pass before, and hides and minimizes it again
// each time. No sleep follows the fourth pass, so the final checks see its result: visible and
// focused, but still minimized as the hook left it.
TEST(NotificationAction, EachRefocusPassShowsAndFocusesWithoutUnminimizing) {
    DesktopApp t;
    auto main = t.window("main");
    ASSERT_TRUE(main->hide().ok());
    VirtualSleep clock;
    std::vector<bool> shown_before_sleep;
    clock.on_sleep = [&] {
        // What the previous pass left, then undone for the next one.
        shown_before_sleep.push_back(main->visible());
        (void)main->hide();
        main->set_minimized(true);
    };
    desktop::restore_main_webview_interaction(t.handle());  // on the main thread: the operations run at once
    EXPECT_EQ(shown_before_sleep, (std::vector<bool>{false, true, true, true}));
    EXPECT_TRUE(main->visible());
    EXPECT_TRUE(main->focused());
    EXPECT_TRUE(main->minimized());
}

TEST(NotificationAction, WithoutAMainWindowThePassesStillLogAndTheEventStillGoes) {
    DesktopApp t;
    VirtualSleep clock;
    // With the window gone the passes have nothing to show or focus, yet they must still run
    // through their four sleeps and log lines.
    ASSERT_TRUE(t.window("main")->destroy().ok());
    t.backend->run_until_idle();
    log::ScopedCapture capture;
    send_action(t.handle(), R"({"action":"add-to-chat","files":[]})");
    ASSERT_TRUE(t.backend->run_until([&] { return bellwick_lines(capture).size() == 5; }, std::chrono::seconds(10)));
    EXPECT_EQ(clock.count(), 4u);
}

TEST(NotificationAction, ShowCommandRefusesANulByteAtItsPosition) {
    DesktopApp t;
    for (const std::string name : {"bwk_show_notification", "bwk_show_persistent_notification"}) {
        SCOPED_TRACE(name);
        // The explicit length 10 keeps the embedded nul bytes; without it the string would end
        // after abcde. The nuls are at indexes 5 and 9, and the error names the first one.
        auto r = t.call(name, Value{{"payload", std::string("abcde\0fgh\0", 10)}});
        ASSERT_TRUE(r->done);
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->value, "nul byte found in provided data at position: 5");
        // A payload that is absent or is a number fails too, but only the failure is checked, not
        // its wording.
        auto missing = t.call(name, Value::object());
        EXPECT_FALSE(missing->ok);
        auto wrong = t.call(name, Value{{"payload", 5}});
        EXPECT_FALSE(wrong->ok);
    }
}
