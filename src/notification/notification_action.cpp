// The card library's action callback and the non-sticky card command.
#include "notification/notification_action.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "bellwick/bellwick.h"
#include "runtime/runtime.h"
#include "support/log.h"
#include "support/strict_json.h"
#include "support/utf8.h"

namespace kelo::desktop {
namespace {

std::mutex sleep_mu;
// Callers hold sleep_mu for as long as they use the returned reference.
RefocusSleep& refocus_sleep() {
    static RefocusSleep sleep;
    return sleep;
}

// Copies the function under the lock but calls it after unlocking, so set_refocus_sleep on another
// thread need not wait out a pause.
void sleep_between_passes(std::chrono::milliseconds ms) {
    RefocusSleep sleep;
    {
        std::lock_guard<std::mutex> lock(sleep_mu);
        sleep = refocus_sleep();
    }
    if (sleep)
        sleep(ms);
    else
        rt::sleep_for(ms);
}

// Forwards each action that parses to the main window's page, whatever its shape; "add-to-chat"
// also raises the window before the event is sent. Text that does not parse is dropped without an
// event.
void handle_action(const ShellHandle& h, const char* json) {
    // The text belongs to the library and lives only during the call.
    const std::string text = utf8::to_valid_lossy(std::string_view(json, std::strlen(json)));
    auto parsed = json::parse_strict_ordered(text);
    if (!parsed) return;
    const Value& action = *parsed;
    if (action.is_object()) {
        auto it = action.find("action");
        if (it != action.end() && it->is_string() && it->get_ref<const std::string&>() == "add-to-chat") {
            KLOG(Info, "notification_action", "[Bellwick] add-to-chat action received");
            if (auto main = h.window("main")) {
                (void)main->show();
                (void)main->unminimize();
                (void)main->set_focus();
            }
            ShellHandle clone = h;
            // The passes sleep for 900 ms in total, so they run as a separate task with their own
            // copy of the handle, and the library's callback returns without waiting for them.
            rt::spawn_task([clone]() { restore_main_webview_interaction(clone); });
        }
    }
    (void)h.emit_to("main", "bwk:notification-action", action);
}

}  // namespace

void set_refocus_sleep(RefocusSleep sleep) {
    std::lock_guard<std::mutex> lock(sleep_mu);
    refocus_sleep() = std::move(sleep);
}

void restore_main_webview_interaction(ShellHandle h) {
    int previous = 0;
    for (int offset : kRefocusSchedule) {
        // Offsets count from the start, so each sleep is the difference to the one before: 80,
        // 140, 300 and 380 ms.
        sleep_between_passes(std::chrono::milliseconds(offset - previous));
        previous = offset;
        KLOG(Info, "notification", "[Bellwick] restore main webview interaction state after {}ms", offset);
        // Looked up anew in each pass; if the window is absent, the pass does nothing and later
        // ones still run.
        if (auto main = h.window("main")) {
            (void)main->show();
            (void)main->set_focus();
        }
    }
}

// `user` must point to a NotificationCallbackContext that is alive during the call, as the cast
// cannot check it.
extern "C" void on_notification_action(void* user, const char* json) {
    if (user == nullptr || json == nullptr) return;
    try {
        handle_action(static_cast<NotificationCallbackContext*>(user)->handle, json);
    } catch (const std::exception& e) {
        // Unwinding into the library is not an option; a failure here is a
        // broken invariant of the program.
        KLOG(Error, "notification_action", "[Bellwick] action callback failed: {}", e.what());
        std::abort();
    } catch (...) {
        KLOG(Error, "notification_action", "[Bellwick] action callback failed");
        std::abort();
    }
}

Result<Value> show_notification_card(const std::string& payload, bool sticky) {
    // The library gets a C string, which ends at the first NUL, so a payload holding one is
    // refused rather than cut short. The reported position is zero-based: a NUL right after "ab"
    // gives 2.
    const auto nul = payload.find('\0');
    if (nul != std::string::npos) return err("nul byte found in provided data at position: " + std::to_string(nul));
    bwk_show_file_notification(payload.c_str(), sticky);
    return Value(nullptr);
}

Result<Value> bwk_show_notification(const std::string& payload) { return show_notification_card(payload, false); }

}  // namespace kelo::desktop
