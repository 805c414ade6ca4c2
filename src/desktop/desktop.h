// Desktop integration: main-window activation and close handling, the tray,
// the companion window, notification actions, update notices, the WebView2
// check, the default-browser lookup and push tokens.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/shell.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo::desktop {

using host::ShellHandle;

// ---- process-wide state ----
extern std::atomic<bool> QuittingFlag;
extern std::atomic<bool> UpdateInstallingFlag;
// The companion window is wanted on screen.
extern std::atomic<bool> CompanionWantedFlag;
// The page in the current companion window has reported ready.
extern std::atomic<bool> CompanionReadyFlag;

struct CompanionPosition {
    std::mutex mu;
    std::optional<std::pair<double, double>> pending;  // logical pixels
    std::atomic<std::uint64_t> last_save_ms{0};       // written only by flush_companion_position
};
extern CompanionPosition LastCompanionPosition;

// The wall clock in milliseconds since the Unix epoch (0 before it), as the
// companion's position saves read it; tests may replace it (nullptr restores).
std::uint64_t wall_clock_ms();
void set_wall_clock(std::function<std::uint64_t()> clock);

struct PushClicks {
    std::mutex mu;
    std::deque<Value> queue;
};
extern PushClicks PendingPushClicks;

// ---- main window and close handling ----
Status activate_main_window_on_main_thread(const ShellHandle& h);
void handle_close_intent(const ShellHandle& h);
void publish_main_window_visibility(const ShellHandle& h);
// Null and boolean payloads to the window "main"; they log nothing.
Status emit_to_main_window(const ShellHandle& h, const std::string& event);
Status emit_bool_to_main_window(const ShellHandle& h, const std::string& event, bool value);
// Hides the main window to the tray (minimises it when no tray host shows the
// icon), publishes its visibility and opens the companion when enabled.
Status send_main_window_to_tray(const ShellHandle& h);
// Pauses the companion window and shows, unminimises and focuses the main window.
void restore_main_window(const ShellHandle& h);
// restore_main_window, then "app:main-window-restored".
void restore_main_window_from_tray(const ShellHandle& h);

// ---- companion window ----
void open_companion_if_enabled(const ShellHandle& h);
Status show_or_create_companion(const ShellHandle& h);
Status emit_companion_visibility(const ShellHandle& h, bool visible);
Status prepare_companion_if_enabled(const ShellHandle& h);
void publish_companion_link_state(const ShellHandle& h, bool ready, bool visible, bool new_generation);
void flush_companion_position(const ShellHandle& h);
// Clears the companion flags and closes the window "pet" when it exists; never fails.
void close_companion_window(const ShellHandle& h);

// ---- tray ----
Result<host::Menu> build_tray_menu(const ShellHandle& h);
// Rebuilds the menu of the tray icon "kelo-main-tray" in the current language; logs failures.
void refresh_tray_menu(const ShellHandle& h);
void on_tray_menu_event(const ShellHandle& h, const std::string& item_id);

// ---- notification cards ----
struct NotificationCallbackContext {
    ShellHandle handle;
};
// The card library's action callback (its UI thread): user is a NotificationCallbackContext.
extern "C" void on_notification_action(void* user, const char* json);

// ---- WebView2 ----
// The installed runtime's version text; fails when there is none to ask.
Result<std::string> webview2_runtime_version(const ShellHandle& h);
void run_webview2_bootstrapper(ShellHandle h, std::string version);

// ---- commands (synchronous) ----
Result<Value> hide_main_window_to_tray(const ShellHandle& h, bool remember);
Result<Value> quit_from_close_dialog(const ShellHandle& h, bool remember);
Result<Value> set_update_installing(bool installing);
Result<Value> show_update_notification(const ShellHandle& h, const std::string& version);
Result<Value> bwk_show_notification(const std::string& payload);
Result<Value> pet_open_main_window(const ShellHandle& h);
Result<Value> pet_close(const ShellHandle& h);
Result<Value> pet_detach(const ShellHandle& h);
Result<Value> pet_status();
Result<Value> pet_window_ready(const ShellHandle& h);
Result<Value> detect_default_browser();
Result<Value> get_apns_token();

}  // namespace kelo::desktop
