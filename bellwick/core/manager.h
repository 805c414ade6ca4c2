// The card library's frame: the process-wide manager behind the exported
// functions, the start of its UI thread and the handling of posted messages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bellwick/bellwick.h"
#include "bellwick/core/platform.h"
#include "bellwick/core/records.h"

namespace bellwick {

// The callback and its user pointer travel together: one atomic pointer to
// this pair. Replaced pairs stay reachable through `older` until the manager
// goes, since the UI thread may still be reading one.
struct CallbackSlot {
    bwk_action_callback callback = nullptr;
    void* user = nullptr;
    CallbackSlot* older = nullptr;
};

class NotificationManager {
public:
    // Makes the UI thread's platform, on the UI thread; null when the
    // windowing system cannot be reached.
    using PlatformFactory = std::function<std::unique_ptr<Platform>()>;
    // Starts `body` on a new thread and lets it go; throws when no thread
    // can be made.
    using ThreadStarter = std::function<void(std::function<void()> body)>;

    NotificationManager(PlatformFactory factory, ThreadStarter start_thread);
    ~NotificationManager();
    NotificationManager(const NotificationManager&) = delete;
    NotificationManager& operator=(const NotificationManager&) = delete;

    // The exported functions, any thread.
    void init_kit(double width, double gap, int64_t max_cards, double duration_s);
    void set_action_callback(bwk_action_callback callback, void* user);
    void show_file_notification(const char* json, bool sticky);
    int32_t dismiss_all_notifications();

    // Starts the UI thread once and waits up to 2 s for it to be ready.
    void ensure_ui_thread();
    // True once the UI thread reported (with or without a platform).
    bool ready();
    // Whether the UI thread was started (tests).
    bool started();

    // UI thread.
    void on_manager_message(Message& message);
    void invoke_action_callback(const std::string& action);
    Platform& platform() { return *platform_; }

    KitConfig config;
    // The card stack, oldest first; it does not own the cards.
    std::vector<NotificationCard*> cards;
    // Cards whose window exists (listed or fading out); freed with the window.
    std::vector<std::unique_ptr<NotificationCard>> windowed;

private:
    void ui_thread_main();
    bool post(Message& message);

    PlatformFactory factory_;
    ThreadStarter start_thread_;
    std::unique_ptr<Platform> owned_platform_;
    Platform* platform_ = nullptr;  // UI thread's view

    std::mutex lock_;
    std::condition_variable ready_signal_;
    Platform* manager_window_ = nullptr;
    bool started_ = false;
    bool ready_ = false;
    std::atomic<CallbackSlot*> action_slot_{nullptr};
};

// The process-wide manager on the X11 platform. It is never destroyed: the
// UI thread may still animate when static objects go at process end.
NotificationManager& manager_instance();

}  // namespace bellwick
