// The manager's frame: starting the UI thread, posting to it and the
// callback, with a recording platform whose loop runs on a real thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/bellwick/fake_platform.h"

namespace bellwick {
namespace {

using test::FakePlatform;
using test::request_of;

// A manager whose UI thread runs the fake platform's loop until the end of
// the test.
struct Threaded {
    explicit Threaded(std::function<void()> before_platform = nullptr)
        : manager(
              [this, before_platform] {
                  if (before_platform) before_platform();
                  auto p = std::make_unique<FakePlatform>(true);
                  platform = p.get();
                  return p;
              },
              [this](std::function<void()> body) { ui = std::thread(std::move(body)); }) {}
    ~Threaded() {
        if (platform) platform.load()->quit();
        if (ui.joinable()) ui.join();
    }
    // Runs `job` on the UI thread and waits for it.
    template <typename F>
    auto on_ui(F job) {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        platform.load()->run_on_ui([&task] { task(); });
        return result.get();
    }

    std::thread ui;
    std::atomic<FakePlatform*> platform{nullptr};
    NotificationManager manager;
};

TEST(BellwickFrame, OnlyRealRequestsStartTheThread) {
    Threaded t;
    t.manager.set_action_callback(nullptr, nullptr);
    t.manager.show_file_notification(nullptr, false);
    EXPECT_FALSE(t.manager.started());
    EXPECT_NE(t.manager.dismiss_all_notifications(), 0);  // nothing on screen, still posted
    EXPECT_TRUE(t.manager.started());
    t.manager.show_file_notification(request_of(2).c_str(), false);
    EXPECT_EQ(t.on_ui([&] { return t.manager.cards.size(); }), 1u);
}

TEST(BellwickFrame, ThreadThatCannotStartDropsRequestsAtOnce) {
    int starts = 0;
    NotificationManager manager([] { return std::make_unique<FakePlatform>(true); },
                                [&starts](std::function<void()>) {
                                    ++starts;
                                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                                });
    manager.init_kit(300, 5, 2, 3);
    // Ready without a platform: later calls find nothing to wait for.
    EXPECT_TRUE(manager.ready());
    EXPECT_EQ(manager.dismiss_all_notifications(), 0);
    manager.show_file_notification(request_of(1).c_str(), true);
    EXPECT_EQ(starts, 1);  // never retried
}

TEST(BellwickFrame, NoWindowingSystemDropsRequests) {
    std::thread ui;
    {
        NotificationManager manager([] { return std::unique_ptr<Platform>(); },
                                    [&ui](std::function<void()> body) { ui = std::thread(std::move(body)); });
        EXPECT_EQ(manager.dismiss_all_notifications(), 0);
        EXPECT_TRUE(manager.ready());
        EXPECT_EQ(manager.dismiss_all_notifications(), 0);
        ui.join();  // the thread ends at once, before the manager goes
    }
}

TEST(BellwickFrame, LateStartLosesOnlyTheFirstRequest) {
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    Threaded t([go] { go.wait(); });
    // The UI thread is held past the 2 s wait: the request is dropped.
    EXPECT_EQ(t.manager.dismiss_all_notifications(), 0);
    EXPECT_FALSE(t.manager.ready());
    release.set_value();
    while (!t.manager.ready()) std::this_thread::yield();
    t.manager.show_file_notification(request_of(1).c_str(), false);
    EXPECT_EQ(t.on_ui([&] { return t.manager.cards.size(); }), 1u);
}

TEST(BellwickFrame, ShowFromInsideTheCallback) {
    Threaded t;
    struct Ctx {
        NotificationManager* manager;
        std::vector<std::string> actions;
        std::size_t cards_during_callback = 99;
    } ctx;
    ctx.manager = &t.manager;
    t.manager.set_action_callback(
        [](void* user, const char* json) {
            auto* c = static_cast<Ctx*>(user);
            c->actions.emplace_back(json);
            c->manager->show_file_notification(request_of(3).c_str(), false);
            c->cards_during_callback = c->manager->cards.size();
        },
        &ctx);
    t.manager.show_file_notification(request_of(1).c_str(), false);
    t.on_ui([&] {
        on_card_button_up(t.manager, *t.manager.cards.front(), {22, 18});  // the close box
        return 0;
    });
    // The request posted inside the callback is handled after it returned.
    const auto sizes = t.on_ui([&] { return t.manager.cards.size(); });
    EXPECT_EQ(ctx.actions, std::vector<std::string>{R"({"action":"dismiss"})"});
    EXPECT_EQ(ctx.cards_during_callback, 1u);  // the clicked card only: nothing new yet
    EXPECT_EQ(sizes, 1u);
    EXPECT_EQ(t.on_ui([&] { return t.manager.cards.front()->files.size(); }), 3u);
}

TEST(BellwickFrame, CallbackAndUserChangeTogether) {
    Threaded t;
    t.manager.show_file_notification(request_of(1).c_str(), false);
    static int a_user, b_user;
    static std::atomic<int> mismatches{0}, calls{0};
    mismatches = 0;
    calls = 0;
    const bwk_action_callback a = [](void* user, const char*) {
        ++calls;
        if (user != &a_user) ++mismatches;
    };
    const bwk_action_callback b = [](void* user, const char*) {
        ++calls;
        if (user != &b_user) ++mismatches;
    };
    t.manager.set_action_callback(a, &a_user);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (int i = 0; !stop; ++i) {
            if (i % 2) t.manager.set_action_callback(a, &a_user);
            else t.manager.set_action_callback(b, &b_user);
        }
    });
    t.on_ui([&] {
        for (int i = 0; i < 200000; ++i) t.manager.invoke_action_callback("{}");
        return 0;
    });
    stop = true;
    flipper.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(BellwickFrame, PostsAfterTheLoopEndedFail) {
    Threaded t;
    EXPECT_NE(t.manager.dismiss_all_notifications(), 0);
    t.platform.load()->quit();
    t.ui.join();
    EXPECT_EQ(t.manager.dismiss_all_notifications(), 0);
    t.manager.show_file_notification(request_of(1).c_str(), false);  // freed by the poster
}

}  // namespace
}  // namespace bellwick
