/*
 * Lets the card code run without a windowing system: posted messages wait in a queue, windows are
 * map entries that tests read, and the clock is a plain number. The queue is drained either by run
 * on a real thread until quit, or by pump on the test's own thread. Harness uses the second way,
 * with advance moving the clock and firing timers. The mutex covers the queue and the quit flag;
 * windows and clock have no lock and belong to the thread playing the UI side.
 */
#include "tests/bellwick/fake_platform.h"

#include <algorithm>

namespace bellwick::test {

bool FakePlatform::post(Message& message) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // A refused message is not moved from, so its contents stay with the poster.
        if (quit_) return false;
        queue_.push_back({std::move(message), nullptr});
    }
    cv_.notify_all();
    return true;
}

void FakePlatform::run(NotificationManager& manager) {
    if (!loop_) return;
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        cv_.wait(g, [this] { return quit_ || !queue_.empty(); });
        if (quit_) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        // Handlers run unlocked because they may post, and locking this mutex again on the same
        // thread would deadlock.
        g.unlock();
        if (item.job) item.job();
        else manager.on_manager_message(item.message);
        g.lock();
    }
}

void FakePlatform::quit() {
    {
        std::lock_guard<std::mutex> g(mu_);
        quit_ = true;
    }
    cv_.notify_all();
}

void FakePlatform::run_on_ui(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Jobs share the queue with messages, so a job sees the effect of everything posted before
        // it.
        queue_.push_back({Message{}, std::move(job)});
    }
    cv_.notify_all();
}

WindowId FakePlatform::create_window(NotificationCard& card, int32_t w, int32_t h) {
    if (fail_create) return 0;
    const WindowId id = next_++;
    FakeWindow win;
    win.card = &card;
    win.width = w;
    win.height = h;
    windows[id] = win;
    return id;
}

void FakePlatform::destroy_window(WindowId id) {
    windows.erase(id);
    destroyed.push_back(id);
}

void FakePlatform::set_window_pos(WindowId id, int32_t x, int32_t y, int32_t w, int32_t h) {
    FakeWindow& win = windows.at(id);
    win.position = {x, y};
    win.width = w;
    win.height = h;
}

void FakePlatform::pump(NotificationManager& manager) {
    for (;;) {
        Message m;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (queue_.empty()) return;
            m = std::move(queue_.front().message);
            queue_.pop_front();
        }
        manager.on_manager_message(m);
    }
}

void FakePlatform::advance(NotificationManager& manager, uint64_t ms) {
    const uint64_t end = now + ms;
    while (now < end) {
        now = std::min(end, now + kAnimationPeriodMs);
        // Due timers are collected first because a handler may destroy windows or kill timers,
        // which would break iteration over the maps; each one is looked up again before it fires.
        std::vector<std::pair<WindowId, int>> due;
        for (auto& [id, w] : windows)
            for (auto& [timer, t] : w.timers)
                if (now - t.armed_at >= t.period) due.emplace_back(id, timer);
        for (auto& [id, timer] : due) {
            const auto w = windows.find(id);
            if (w == windows.end() || !w->second.timers.count(timer)) continue;
            // Counting restarts from the current step: with 16 ms steps, a 100 ms timer armed at
            // 1000 fires at 1112, then at 1224.
            w->second.timers[timer].armed_at = now;
            on_card_timer(manager, *w->second.card, timer);
        }
    }
}

Harness::Harness()
    : manager(
          [this] {
              auto p = std::make_unique<FakePlatform>(false);
              platform = p.get();
              return p;
          },
          // The UI thread publishes the platform and ends; the test then
          // plays the UI thread itself.
          [this](std::function<void()> body) { ui = std::thread(std::move(body)); }) {
    manager.set_action_callback(
        [](void* user, const char* json) { static_cast<Harness*>(user)->actions.emplace_back(json); }, this);
    manager.ensure_ui_thread();
}

Harness::~Harness() {
    if (ui.joinable()) ui.join();
}

NotificationCard* Harness::show(const std::string& json, bool sticky) {
    manager.show_file_notification(json.c_str(), sticky);
    platform->pump(manager);
    return manager.cards.empty() ? nullptr : manager.cards.back();
}

std::string request_of(int n, const std::string& extra) {
    std::string files;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) files += ",";
        files += R"({"id":"id)" + std::to_string(i) + R"(","fileName":"f)" + std::to_string(i) +
                 R"(.pdf","filePath":"/docs/f)" + std::to_string(i) + R"(.pdf","docType":"pdf"})";
    }
    // The extra text follows the files array directly, so it must begin with a comma.
    return R"({"files":[)" + files + "]" + extra + "}";
}

}  // namespace bellwick::test
