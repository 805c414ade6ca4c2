// The library's four C entry points. Each copies its input, makes sure the
// UI thread runs and posts; none lets an exception out.
#include <thread>

#include "bellwick/bellwick.h"
#include "bellwick/core/manager.h"
#include "bellwick/x11/exit_guard.h"
#include "bellwick/x11/x11_platform.h"

namespace bellwick {

NotificationManager& manager_instance() {
    // Deliberately never destroyed: see the declaration.
    static NotificationManager* const manager = new NotificationManager(
        x11::open_x11_platform, [](std::function<void()> body) { std::thread(std::move(body)).detach(); });
    return *manager;
}

// The thread that loads the library (the main thread, for a host linked
// with it) and every thread that calls in keep a watch for the exit.
namespace {
__attribute__((constructor)) void watch_loading_thread() { x11::watch_this_thread(); }
}  // namespace

}  // namespace bellwick

extern "C" {

void bwk_init_kit(double width, double gap, int64_t max_cards, double duration_s) {
    try {
        bellwick::x11::watch_this_thread();
        bellwick::manager_instance().init_kit(width, gap, max_cards, duration_s);
    } catch (...) {
    }
}

void bwk_set_action_callback(bwk_action_callback callback, void* user) {
    try {
        bellwick::x11::watch_this_thread();
        bellwick::manager_instance().set_action_callback(callback, user);
    } catch (...) {
    }
}

void bwk_show_file_notification(const char* json, bool sticky) {
    try {
        bellwick::x11::watch_this_thread();
        bellwick::manager_instance().show_file_notification(json, sticky);
    } catch (...) {
    }
}

int32_t bwk_dismiss_all_notifications(void) {
    try {
        bellwick::x11::watch_this_thread();
        return bellwick::manager_instance().dismiss_all_notifications();
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
