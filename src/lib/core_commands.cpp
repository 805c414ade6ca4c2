/*
 * Holds small command bodies that mostly pass a request on to the desktop, window or key-value
 * layer and turn the outcome into a JSON value. A failed step hands its error back to the caller,
 * and commands with nothing to tell answer null. The state they share with the desktop code is a
 * mutex-guarded queue of clicks and two flags about quitting and updating.
 */
#include "lib/core_commands.h"

#include "bellwick/bellwick.h"
#include "data_store/state.h"
#include "desktop/desktop.h"
#include "support/log.h"

namespace kelo::app {

Result<Value> greet(const std::string& name) {
    return Value("Hello, " + name + "! You've been greeted from the native side of Kelo.");
}

Result<Value> get_titlebar_metrics(const TitlebarMetrics& metrics) {
    return Value{{"trafficLightsRight", metrics.trafficLightsRight}};
}

Result<Value> activate_main_window(const host::ShellHandle& h) {
    auto st = desktop::activate_main_window_on_main_thread(h);
    if (!st) return std::move(st).take_error();
    return Value(nullptr);
}

Result<Value> set_main_window_maximizable(const host::ShellHandle& h, bool maximizable) {
    auto w = h.window("main");
    if (!w) return err("main window not found");
    auto st = w->set_maximizable(maximizable);
    if (!st) return std::move(st).take_error();
    return Value(nullptr);
}

// The candidate is used only when nothing, or an empty text, is stored; otherwise the stored id
// wins.
Result<Value> get_or_create_install_id(const host::ShellHandle& h, const std::string& candidate) {
    auto stored = state::kv_get(h, "install_id");
    // A read that fails must not replace an id that may well be stored.
    if (!stored) return std::move(stored).take_error();
    if (stored->has_value() && !(*stored)->empty()) return Value(**stored);
    // The id is answered only after it has been stored, so a failed write gives an error and not
    // an id that would be lost.
    auto st = state::kv_set(h, "install_id", candidate);
    if (!st) return std::move(st).take_error();
    KLOG(Info, "install_id", "[install-id] created install id");
    return Value(candidate);
}

// Hands out one click per call, oldest first. Removing it under the same lock that reads it keeps
// two callers from getting the same one.
Result<Value> take_pending_apns_click() {
    std::optional<Value> front;
    {
        std::lock_guard<std::mutex> lock(desktop::PendingPushClicks.mu);
        if (!desktop::PendingPushClicks.queue.empty()) {
            front = std::move(desktop::PendingPushClicks.queue.front());
            desktop::PendingPushClicks.queue.pop_front();
        }
    }
    return front ? std::move(*front) : Value(nullptr);
}

Result<Value> pet_quit(const host::ShellHandle& h) {
    if (desktop::UpdateInstallingFlag.load())
        KLOG(Warn, "system_tray", "[update] quitting while update install is in progress");
    // Set before exit is requested, so code that runs during the shutdown can already see it. An
    // update in progress is only logged and doesn't stop the quit.
    desktop::QuittingFlag.exchange(true);
    h.exit(0);
    return Value(nullptr);
}

Result<Value> pet_prepare(const host::ShellHandle& h) {
    auto st = desktop::prepare_companion_if_enabled(h);
    if (!st) return std::move(st).take_error();
    return Value(nullptr);
}

Result<Value> bwk_show_persistent_notification(const std::string& payload) {
    return desktop::show_notification_card(payload, true);
}

Result<Value> bwk_dismiss_all_notifications() {
    (void)::bwk_dismiss_all_notifications();
    return Value(nullptr);
}

void ignore_menu_event(const host::ShellHandle&, const std::string&) {}

}  // namespace kelo::app
