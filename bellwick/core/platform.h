// What the card core needs of a windowing system. One object per UI thread:
// `post` may be called from any thread, everything else only on the UI
// thread that `run` serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bellwick/core/paint.h"
#include "bellwick/core/records.h"

namespace bellwick {

class NotificationManager;

// A message for the UI thread. Its heap payload changes owner with a
// successful post; a failed post leaves it with the poster, who frees it.
struct Message {
    enum Kind : uint32_t { Configure = 0x8065, Show = 0x8066, DismissAll = 0x8067 };
    Kind kind = DismissAll;
    std::unique_ptr<KitConfig> config;
    std::unique_ptr<ShowRequest> request;
};

enum class PointerShape { Arrow, Hand };

class Platform : public TextMeasure {
public:
    // Any thread. False when the message could not be queued (the queue is
    // full or the loop has ended); `message` is then left untouched.
    virtual bool post(Message& message) = 0;

    // Runs the UI thread's loop: posted messages go to
    // `on_manager_message`, window events to the card functions. Returns
    // when the loop can go on no longer.
    virtual void run(NotificationManager& manager) = 0;

    // A monotonic millisecond count.
    virtual uint64_t tick_ms() = 0;
    virtual int32_t system_dpi() = 0;
    // The primary monitor's work area in screen pixels.
    virtual Rect work_area() = 0;

    // A hidden, never-activated, topmost pop-up window for the card, or 0.
    virtual WindowId create_window(NotificationCard& card, int32_t width, int32_t height) = 0;
    // Destroys the window and its timers; the caller frees the card.
    virtual void destroy_window(WindowId window) = 0;
    // The visible part of the window, as rectangles in window pixels.
    virtual void set_window_region(WindowId window, const std::vector<Rect>& region) = 0;
    virtual void set_opacity(WindowId window, uint8_t alpha) = 0;
    // Places the window above every other, without activating it.
    virtual void set_window_pos(WindowId window, int32_t x, int32_t y, int32_t width, int32_t height) = 0;
    virtual Point window_pos(WindowId window) = 0;
    virtual void show_window(WindowId window) = 0;
    // Asks for a repaint of the whole window (it arrives through `paint_card`).
    virtual void invalidate(WindowId window) = 0;
    // A repeating timer; setting it again restarts its countdown.
    virtual void set_timer(WindowId window, int id, uint32_t period_ms) = 0;
    virtual void kill_timer(WindowId window, int id) = 0;
    virtual void set_cursor(WindowId window, PointerShape shape) = 0;
    // Opens the file manager with the file selected; not waited for.
    virtual void reveal(const std::string& path) = 0;
    // Runs host code (the action callback) on the UI thread.
    virtual void call_host(const std::function<void()>& call) { call(); }
};

}  // namespace bellwick
