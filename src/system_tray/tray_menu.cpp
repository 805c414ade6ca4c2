// The tray icon's menu in the current language, and what its items do.
#include "support/log.h"
#include "system_tray/system_tray.h"

namespace kelo::desktop {
namespace {
constexpr const char* kModule = "system_tray";
}  // namespace

Result<host::Menu> build_tray_menu(const ShellHandle&) {
    const auto labels = tray_menu_labels(state::current_language());
    host::Menu menu;
    // The ids are what on_tray_menu_event compares, so they stay the same in every language; only
    // the labels change.
    menu.items.push_back(host::MenuItem{"show-main-window", labels.open});
    menu.items.push_back(host::MenuItem{"quit", labels.quit});
    return menu;
}

// Builds a whole new menu for the current language. If that fails, it returns without handing the
// tray anything.
void refresh_tray_menu(const ShellHandle& h) {
    if (!h.has_tray(kTrayId)) return;  // not built yet
    auto menu = build_tray_menu(h);
    if (!menu) {
        KLOG(Warn, kModule, "[language] failed to rebuild tray menu: {}", menu.error());
        return;
    }
    if (auto st = h.set_tray_menu(kTrayId, std::move(*menu)); !st)
        KLOG(Warn, kModule, "[language] failed to update tray menu: {}", st.error());
}

void on_tray_menu_event(const ShellHandle& h, const std::string& item_id) {
    if (item_id == "quit") {
        // An install does not block quitting from here, unlike a request to close the window; it
        // only leaves a warning in the log.
        if (UpdateInstallingFlag.load()) KLOG(Warn, kModule, "[update] quitting while update install is in progress");
        QuittingFlag.exchange(true);
        h.exit(0);
    } else if (item_id == "show-main-window") {
        restore_main_window_from_tray(h);
    }
}

// The event follows the restore. handle_close_intent calls restore_main_window directly, so the
// page does not get this event then.
void restore_main_window_from_tray(const ShellHandle& h) {
    restore_main_window(h);
    if (auto st = emit_to_main_window(h, "app:main-window-restored"); !st)
        KLOG(Error, kModule, "failed to emit main window restored event: {}", st.error());
}

}  // namespace kelo::desktop
