// The least the rest of the program needs until desktop integration lands:
// activation, a simple close rule, a two-item tray menu; the rest answers
// that it is not available yet.
#include "data_store/state.h"
#include "desktop/desktop.h"
#include "support/log.h"
#include "support/pending.h"

namespace kelo::desktop {

Status activate_main_window_on_main_thread(const ShellHandle& h) {
    auto w = h.window("main");
    if (!w) return err("main window not found");
    if (auto st = w->show(); !st) return st;
    if (auto st = w->unminimize(); !st) return st;
    return w->set_focus();
}

void handle_close_intent(const ShellHandle& h) {
    if (auto w = h.window("main")) (void)w->hide();
}

void publish_main_window_visibility(const ShellHandle&) {}

Status emit_to_main_window(const ShellHandle& h, const std::string& event) { return h.emit_to("main", event, nullptr); }

void open_companion_if_enabled(const ShellHandle&) {}
Status prepare_companion_if_enabled(const ShellHandle&) { return {}; }
void publish_companion_link_state(const ShellHandle&, bool, bool, bool) {}

void flush_companion_position(const ShellHandle& h) {
    std::optional<std::pair<double, double>> pos;
    {
        std::lock_guard<std::mutex> lock(LastCompanionPosition.mu);
        pos.swap(LastCompanionPosition.pending);
    }
    if (!pos) return;
    auto st = state::kv_set(h, "pet_position", Value{{"x", pos->first}, {"y", pos->second}}.dump());
    if (st) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        LastCompanionPosition.last_save_ms.store(now > 0 ? static_cast<std::uint64_t>(now) : 0);
    }
}

void close_companion_window(const ShellHandle& h) {
    CompanionReadyFlag.store(false);
    auto w = h.window("pet");
    if (!w) return;
    flush_companion_position(h);
    if (auto st = w->close(); st) {
        KLOG(Info, "pet_window", "[pet] desktop companion window closed");
    } else {
        KLOG(Warn, "pet_window", "[pet] failed to close desktop companion window: {}", st.error());
    }
}

void refresh_tray_menu(const ShellHandle& h) {
    auto menu = build_tray_menu(h);
    if (!menu) {
        KLOG(Warn, "system_tray", "[language] failed to rebuild tray menu: {}", menu.error());
        return;
    }
    if (auto st = h.set_tray_menu("kelo-main-tray", std::move(*menu)); !st)
        KLOG(Warn, "system_tray", "[language] failed to update tray menu: {}", st.error());
}

Result<host::Menu> build_tray_menu(const ShellHandle&) {
    return host::Menu{{{"show-main-window", "Show Kelo"}, {"quit", "Quit"}}};
}

void on_tray_menu_event(const ShellHandle& h, const std::string& item_id) {
    if (item_id == "quit") {
        QuittingFlag.store(true);
        h.exit(0);
    } else if (item_id == "show-main-window") {
        (void)activate_main_window_on_main_thread(h);
        (void)emit_to_main_window(h, "app:main-window-restored");
    }
}

extern "C" void on_notification_action(void*, const char*) {}

Result<std::string> webview2_runtime_version(const ShellHandle&) {
    return err("no WebView2 runtime on this platform");
}
void run_webview2_bootstrapper(ShellHandle, std::string) {}

Result<Value> hide_main_window_to_tray(const ShellHandle&, bool) { return not_yet("hide_main_window_to_tray"); }
Result<Value> quit_from_close_dialog(const ShellHandle&, bool) { return not_yet("quit_from_close_dialog"); }
Result<Value> set_update_installing(bool installing) {
    UpdateInstallingFlag.store(installing);
    return Value(nullptr);
}
Result<Value> show_update_notification(const ShellHandle&, const std::string&) { return not_yet("show_update_notification"); }
Result<Value> bwk_show_notification(const std::string&) { return not_yet("bwk_show_notification"); }
Result<Value> pet_open_main_window(const ShellHandle&) { return not_yet("pet_open_main_window"); }
Result<Value> pet_close(const ShellHandle&) { return not_yet("pet_close"); }
Result<Value> pet_detach(const ShellHandle&) { return not_yet("pet_detach"); }
Result<Value> pet_status() { return not_yet("pet_status"); }
Result<Value> pet_window_ready(const ShellHandle&) { return not_yet("pet_window_ready"); }
Result<Value> detect_default_browser() { return not_yet("detect_default_browser"); }
Result<Value> get_apns_token() { return Value(nullptr); }

}  // namespace kelo::desktop
