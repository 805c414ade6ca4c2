/*
 * Checks how the update notice is worded, shown and answered. The tests call the
 * show_update_notification command; t.toasts keeps the notices that were shown and lets a test
 * answer or end one by its index. Each notice has a listener of its own that waits for the answer,
 * and on activation brings up the main window and emits the clicked event. Because the listener
 * runs beside the test, the tests wait for its closing log line before they compare log, events
 * and window state.
 */
#include "tests/desktop/desktop_fixture.h"
#include "update_notification/update_notification.h"

using namespace kelo;
using kelo::desktop::toast::CloseReason;
using kelo::desktop::toast::Response;
using kelo::testing::DesktopApp;

namespace {

// The last line a listener logs in each outcome tested here, whether activated, closed or failed,
// which is why the tests wait for it.
const std::string kStopped = "[update-notification] stopped waiting for native notification action";

// Keeps the messages that start with the prefix, in log order, and puts the level in front: "E "
// for errors, "I " for every other level. It also checks the target of each line it keeps.
std::vector<std::string> update_lines(const log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        if (r.message.rfind("[update-notification]", 0) == 0) {
            EXPECT_EQ(r.target, "kelo_agent_desktop_lib::update_notification");
            out.push_back(std::string(r.level == log::Level::Error ? "E " : "I ") + r.message);
        }
    return out;
}

// The listener's lines only: the command's own lines may come in either order with its first.
std::vector<std::string> listener_lines(const log::ScopedCapture& capture) {
    std::vector<std::string> out;
    // "notification shown" is matched anywhere in the line, so it also drops the command's "native
    // notification shown: version=...".
    for (auto& line : update_lines(capture))
        if (line.find("show requested") == std::string::npos && line.find("notification shown") == std::string::npos &&
            line.find("listener thread started") == std::string::npos)
            out.push_back(line);
    return out;
}

// Turns true at the first stopped line, so it proves that one listener has ended, not that all
// have.
bool stopped(const log::ScopedCapture& capture) { return capture.contains(log::Level::Info, kStopped); }

}  // namespace

TEST(UpdateNotice, TitleAndBodyInTheCurrentLanguage) {
    struct Case {
        state::AppLanguage language;
        std::string version;
        std::string title;
        std::string body;
    };
    // The odd versions pin down the filling of the text. An empty one leaves two spaces in a row,
    // one that reads "{version}" is not filled a second time, and markup characters are escaped,
    // so <b> arrives as &lt;b&gt; and a single quote as &apos;.
    const std::vector<Case> cases = {
        {state::AppLanguage::En, "1.2.3", "Kelo Update Available", "Version 1.2.3 is ready. Click to update now."},
        {state::AppLanguage::En, "", "Kelo Update Available", "Version  is ready. Click to update now."},
        {state::AppLanguage::En, "{version}", "Kelo Update Available", "Version {version} is ready. Click to update now."},
        {state::AppLanguage::En, "<b>2</b> & <a href='x'>", "Kelo Update Available",
         "Version &lt;b&gt;2&lt;/b&gt; &amp; &lt;a href=&apos;x&apos;&gt; is ready. Click to update now."},
        {state::AppLanguage::ZhCN, "2.0", "Kelo 有可用更新", "版本 2.0 已就绪，点击立即更新。"},
        {state::AppLanguage::ZhTW, "2.0", "Kelo 有可用更新", "版本 2.0 已就緒，點一下立即更新。"},
        {state::AppLanguage::De, "2.0", "Kelo-Update verfügbar",
         "Version 2.0 ist bereit. Klicken Sie, um jetzt zu aktualisieren."},
    };
    DesktopApp t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        state::set_current_language(c.language);
        log::ScopedCapture capture;
        // One app serves all the cases and its notices add up, so each case checks for one more
        // than before: the third starts at 2 and expects 3.
        const std::size_t before = t.toasts->shown().size();
        auto r = t.call("show_update_notification", Value{{"version", c.version}});
        ASSERT_TRUE(r->ok) << r->value;
        EXPECT_TRUE(r->value.is_null());
        ASSERT_EQ(t.toasts->shown().size(), before + 1);
        const auto notice = t.toasts->shown().back();
        EXPECT_EQ(notice.title, c.title);
        EXPECT_EQ(notice.body, c.body);
        EXPECT_EQ(notice.app_id, "ai.velnor.kelo-agent");
        EXPECT_FALSE(notice.icon.has_value());
        EXPECT_TRUE(notice.actions.empty());
        // The log keeps the version as given.
        EXPECT_TRUE(capture.contains(log::Level::Info,
                                     "[update-notification] show requested: version=" + c.version +
                                         ", identifier=ai.velnor.kelo-agent, dev=false"));
        EXPECT_TRUE(capture.contains(log::Level::Info, "[update-notification] native notification shown: version=" + c.version));
    }
    // None of these notices was answered, so their listeners are still waiting; ending each notice
    // lets its listener finish.
    for (std::size_t i = 0; i < t.toasts->shown().size(); ++i) t.toasts->end(i);
}

TEST(UpdateNotice, TheFirstResponseDecidesWhatHappens) {
    // Shared by click, action and reply: all three count as activation, whatever the action id or
    // reply text says.
    const std::vector<std::string> activated = {
        "I [update-notification] waiting for native notification action",
        "I [update-notification] activating main window",
        "I [update-notification] main window activation returned successfully",
        "I [update-notification] clicked event emitted to main window",
        "I " + kStopped,
    };
    // One way a notice can end. lines holds the listener's expected log without the received line,
    // which the loop adds; events is the number of clicked events expected.
    struct Case {
        const char* name;
        std::optional<Response> response;  // none: the facility ends the notice without one
        bool destroy_main;
        std::vector<std::string> lines;  // the received line goes second when there is one
        std::size_t events;
    };
    const std::vector<Case> cases = {
        {"click", Response::activated(), false, activated, 1},
        {"action", Response::action("open"), false, activated, 1},
        {"reply", Response::reply("ok"), false, activated, 1},
        {"dismissed", Response::closed(CloseReason::Dismissed), false,
         {"I [update-notification] waiting for native notification action",
          "I [update-notification] notification closed without activation: reason=Dismissed", "I " + kStopped},
         0},
        {"closed other", Response::closed(CloseReason::Other, 9), false,
         {"I [update-notification] waiting for native notification action",
          "I [update-notification] notification closed without activation: reason=Other(9)", "I " + kStopped},
         0},
        {"no response", std::nullopt, false,
         {"I [update-notification] waiting for native notification action",
          "E [update-notification] failed to wait for native response: failed to get notification response: "
          "receiving on a closed channel",
          "I " + kStopped},
         0},
        {"no main window", Response::activated(), true,
         {"I [update-notification] waiting for native notification action",
          "I [update-notification] activating main window",
          "E [update-notification] failed to activate main window: main window not found", "I " + kStopped},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopApp t;
        auto main = t.window("main");
        // Hidden beforehand, so that a visible window afterwards is the listener's doing.
        ASSERT_TRUE(main->hide().ok());
        if (c.destroy_main) {
            ASSERT_TRUE(main->destroy().ok());
            t.backend->run_until_idle();
        }
        log::ScopedCapture capture;
        auto r = t.call("show_update_notification", Value{{"version", "1.2.3"}});
        ASSERT_TRUE(r->ok) << r->value;
        // Each case has a new app, so its only notice has index 0.
        if (c.response)
            ASSERT_TRUE(t.toasts->respond(0, *c.response));
        else
            ASSERT_TRUE(t.toasts->end(0));
        // The stopped line comes from the listener's thread, so the wait has a time limit instead
        // of ending when the backend is idle. The idle run after it delivers what the listener
        // queued.
        ASSERT_TRUE(t.backend->run_until([&] { return stopped(capture); }, std::chrono::seconds(10)));
        t.backend->run_until_idle();

        auto expected = c.lines;
        // For "click" this gives waiting, response received, activating, returned, emitted,
        // stopped. Without a response nothing is inserted, and the error line follows the waiting
        // line directly.
        if (c.response)
            expected.insert(expected.begin() + 1,
                            "I [update-notification] native response received: response=" + c.response->describe());
        EXPECT_EQ(listener_lines(capture), expected);
        const auto clicked = t.events_named("app:update-notification-clicked");
        // Also guards clicked[0] below.
        ASSERT_EQ(clicked.size(), c.events);
        if (c.events == 1) {
            EXPECT_EQ(clicked[0].label, "main");
            EXPECT_TRUE(clicked[0].payload.is_null());
            EXPECT_TRUE(main->visible());
        } else if (!c.destroy_main) {
            EXPECT_FALSE(main->visible());
        }
        // The notice is released once in every outcome, including those where nothing was
        // activated.
        EXPECT_EQ(t.toasts->released(), 1u);
    }
}

TEST(UpdateNotice, TwoNoticesHaveTheirOwnListeners) {
    DesktopApp t;
    log::ScopedCapture capture;
    ASSERT_TRUE(t.call("show_update_notification", Value{{"version", "1"}})->ok);
    ASSERT_TRUE(t.call("show_update_notification", Value{{"version", "2"}})->ok);
    // The second notice is answered while the first still waits, so an answer that reached the
    // wrong listener would show up here.
    ASSERT_TRUE(t.toasts->respond(1, Response::activated()));
    ASSERT_TRUE(t.backend->run_until([&] { return stopped(capture); }, std::chrono::seconds(10)));
    t.backend->run_until_idle();
    EXPECT_EQ(t.events_named("app:update-notification-clicked").size(), 1u);
    // Only the answered notice has been released; the first is still held.
    EXPECT_EQ(t.toasts->released(), 1u);
    ASSERT_TRUE(t.toasts->respond(0, Response::closed(CloseReason::Expired)));
    // stopped() is already true from the first answer, so this wait counts the lines and needs
    // two.
    ASSERT_TRUE(t.backend->run_until([&] { return kelo::testing::count_records(capture, log::Level::Info, kStopped) == 2; },
                                     std::chrono::seconds(10)));
    // The expired notice adds no event, so the count stays at 1.
    EXPECT_EQ(t.events_named("app:update-notification-clicked").size(), 1u);
}

TEST(UpdateNotice, RefusedShowsAndBadArgumentsFailTheCall) {
    DesktopApp t;
    // The text set here must come back unchanged as the value of the failed call.
    t.toasts->fail_next_show("the notification service is not running");
    log::ScopedCapture capture;
    auto r = t.call("show_update_notification", Value{{"version", "1.2.3"}});
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, "the notification service is not running");
    // The request is logged before the show is tried. After a refusal there is neither a shown
    // line nor any line from a listener.
    EXPECT_EQ(update_lines(capture),
              (std::vector<std::string>{"I [update-notification] show requested: version=1.2.3, "
                                        "identifier=ai.velnor.kelo-agent, dev=false"}));
    // The version is required and must be a string: leaving it out fails the call, and so does the
    // number 3, which is not converted.
    EXPECT_FALSE(t.call("show_update_notification", Value::object())->ok);
    EXPECT_FALSE(t.call("show_update_notification", Value{{"version", 3}})->ok);
    // Counts all three calls: a refused show is not recorded as shown either.
    EXPECT_TRUE(t.toasts->shown().empty());
}
