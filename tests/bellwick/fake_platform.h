// A recording platform for the card core: a manual clock, timers that the
// test fires, windows as records, fixed text measures.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bellwick/core/card_input.h"
#include "bellwick/core/card_stack.h"
#include "bellwick/core/manager.h"
#include "bellwick/core/platform.h"

namespace bellwick::test {

struct FakeWindow {
    NotificationCard* card = nullptr;
    int32_t width = 0, height = 0;
    Point position;
    int opacity = 255;
    bool shown = false;
    int invalidated = 0;
    PointerShape cursor = PointerShape::Arrow;
    struct Timer {
        uint32_t period = 0;
        uint64_t armed_at = 0;
    };
    std::map<int, Timer> timers;
    uint32_t period(int id) const { return timers.count(id) ? timers.at(id).period : 0; }
};

class FakePlatform : public Platform {
public:
    // With `loop` false, `run` returns at once and the test pumps.
    explicit FakePlatform(bool loop) : loop_(loop) {}
    // Posted messages wait for `pump` (or for `run` on a UI thread).
    bool post(Message& message) override;
    void run(NotificationManager& manager) override;
    // Ends `run`; later posts fail.
    void quit();
    // Runs `job` on the thread inside `run`, between messages.
    void run_on_ui(std::function<void()> job);

    uint64_t tick_ms() override { return now; }
    int32_t system_dpi() override { return dpi; }
    Rect work_area() override { return area; }
    WindowId create_window(NotificationCard& card, int32_t w, int32_t h) override;
    void destroy_window(WindowId id) override;
    void set_window_region(WindowId, const std::vector<Rect>& r) override { last_region = r; }
    void set_opacity(WindowId id, uint8_t a) override { windows.at(id).opacity = a; }
    void set_window_pos(WindowId id, int32_t x, int32_t y, int32_t w, int32_t h) override;
    Point window_pos(WindowId id) override { return windows.at(id).position; }
    void show_window(WindowId id) override { windows.at(id).shown = true; }
    void invalidate(WindowId id) override { ++windows.at(id).invalidated; }
    void set_timer(WindowId id, int timer, uint32_t ms) override { windows.at(id).timers[timer] = {ms, now}; }
    void kill_timer(WindowId id, int timer) override { windows.at(id).timers.erase(timer); }
    void set_cursor(WindowId id, PointerShape s) override { windows.at(id).cursor = s; }
    void reveal(const std::string& path) override { revealed.push_back(path); }
    // 6 pixels per unit at 12 px, scaled with the font height.
    int32_t text_width(const FontSpec& f, const std::u16string& t) override {
        return static_cast<int32_t>(t.size()) * f.height_px / 2;
    }
    int32_t font_height(const FontSpec& f) override { return f.height_px + f.height_px / 3; }

    // Test helpers (UI side).
    // Runs every queued message through the manager.
    void pump(NotificationManager& manager);
    // Advances the clock in 16 ms steps, firing every timer whose period
    // has passed since it was set or last fired.
    void advance(NotificationManager& manager, uint64_t ms);
    FakeWindow& window_of(const NotificationCard& card) { return windows.at(card.hwnd); }

    uint64_t now = 1000;
    int32_t dpi = 96;
    Rect area{0, 0, 1920, 1040};
    bool fail_create = false;
    std::map<WindowId, FakeWindow> windows;
    std::vector<Rect> last_region;
    std::vector<std::string> revealed;
    std::vector<WindowId> destroyed;

private:
    bool loop_;
    WindowId next_ = 1;
    std::mutex mu_;
    std::condition_variable cv_;
    struct Item {
        Message message;
        std::function<void()> job;  // set for `run_on_ui`
    };
    std::deque<Item> queue_;
    bool quit_ = false;
};

// A manager whose UI side the test drives on its own thread.
struct Harness {
    Harness();
    ~Harness();
    std::thread ui;
    FakePlatform* platform = nullptr;
    NotificationManager manager;
    std::vector<std::string> actions;
    // Configures, then shows a request; returns the newest listed card.
    NotificationCard* show(const std::string& json, bool sticky = false);
};

// A show request of `n` files named f1 .. fn, as JSON.
std::string request_of(int n, const std::string& extra = "");

}  // namespace bellwick::test
