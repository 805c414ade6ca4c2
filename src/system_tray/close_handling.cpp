// What a request to close the main window means: to the tray while an update
// installs, else the stored close choice, else the page is asked. And the
// main-window operations shared with the tray menu and the companion.
#include "context/app_context.h"
#include "desktop/toast.h"
#include "support/log.h"
#include "support/strict_json.h"
#include "system_tray/system_tray.h"

namespace kelo::desktop {

std::atomic<bool> BackgroundInstallNoticeShown{false};
std::atomic<std::uint8_t> MainWindowVisibilityState{0};

namespace {

constexpr const char* kModule = "system_tray";
constexpr const char* kPetModule = "pet_window";
constexpr const char* kCloseNoticeKey = "close_notice";

// Accepts exactly the names close_notice_record writes. Any other name counts as no choice, so a
// close request ends up asking the page.
std::optional<CloseChoice> choice_named(const std::string& name) {
    if (name == "hide-to-tray") return CloseChoice::HideToTray;
    if (name == "quit") return CloseChoice::Quit;
    return std::nullopt;
}

void show_background_install_notice(const ShellHandle& h) {
    const std::string app_id = h.context().identifier;
    const auto texts = background_install_texts(state::current_language());
    toast::Notice notice;
    notice.title = texts.title;
    notice.body = texts.body;
    notice.app_id = app_id;
    auto shown = toast::toaster().show(notice);
    if (!shown) {
        KLOG(Warn, kModule, "[update] failed to show background install notification: {}", shown.error());
        return;
    }
    KLOG(Info, kModule, "[update] background install notification shown");
    shown->release();
}

void quit(const ShellHandle& h) {
    // Raised before the exit call, so whatever reads the flag during shutdown already sees a
    // deliberate quit.
    QuittingFlag.exchange(true);
    h.exit(0);
}

}  // namespace

std::optional<CloseChoice> parse_close_notice(std::string_view text) {
    // Only "close_action" may not repeat; any other member is skipped,
    // whatever its value holds.
    auto record = json::parse_strict_record(text, {"close_action"});
    if (!record) return std::nullopt;
    // Points into record, which therefore has to stay alive until the choice is read.
    const nlohmann::json* action = nullptr;
    if (record->is_array()) {
        // An array is read by position as a record of one field: ["quit"] gives Quit, while an
        // empty array or one with two elements gives none.
        if (record->size() != 1) return std::nullopt;
        action = &(*record)[0];
    } else if (record->is_object()) {
        auto it = record->find("close_action");
        if (it == record->end()) return std::nullopt;
        action = &*it;
    } else {
        return std::nullopt;
    }
    // The usual form, as in {"close_action":"quit"}.
    if (action->is_string()) return choice_named(action->get<std::string>());
    // The choice written as an object of one key with a null value.
    if (action->is_object() && action->size() == 1 && action->begin().value().is_null())
        return choice_named(action->begin().key());
    return std::nullopt;
}

std::string close_notice_record(CloseChoice choice) {
    Value record = Value::object();
    record["close_action"] = choice == CloseChoice::Quit ? "quit" : "hide-to-tray";
    return record.dump();
}

Status save_close_notice(const ShellHandle& h, CloseChoice choice) {
    return state::kv_set(h, kCloseNoticeKey, close_notice_record(choice));
}

// The order of the checks is the rule here: a running install outranks the stored choice, and the
// page is asked only when neither settles the matter.
void handle_close_intent(const ShellHandle& h) {
    // Even a stored Quit is passed over during an install, so closing the window does not end the
    // process then. The result of hiding is ignored, and the notice follows either way.
    if (UpdateInstallingFlag.load()) {
        KLOG(Info, kModule, "[update] close intent during install, hiding main window to tray");
        (void)send_main_window_to_tray(h);
        // The exchange tests and marks in one step, so of several close requests only the first
        // goes on to show the notice.
        if (BackgroundInstallNoticeShown.exchange(true)) return;
        show_background_install_notice(h);
        return;
    }
    // Stays empty when the store cannot be read, holds nothing, or holds a record
    // parse_close_notice refuses. All three lead to the question on the page.
    std::optional<CloseChoice> choice;
    if (auto stored = state::kv_get(h, kCloseNoticeKey); stored && stored->has_value())
        choice = parse_close_notice(**stored);
    if (choice == CloseChoice::HideToTray) {
        (void)send_main_window_to_tray(h);
        return;
    }
    if (choice == CloseChoice::Quit) {
        quit(h);
        return;
    }
    // The question appears in the main window, so the window is brought back and focused before
    // the event goes out.
    restore_main_window(h);
    if (auto st = emit_to_main_window(h, "app:close-requested"); !st)
        KLOG(Error, kModule, "failed to emit close requested event: {}", st.error());
}

// A failed hide or minimise returns at once, so neither the visibility event nor the companion
// follows a window that did not go away.
Status send_main_window_to_tray(const ShellHandle& h) {
    auto main = h.window("main");
    if (!main) return err("main window not found");
    // Without a tray host the icon is not on screen and a hidden window
    // would have no way back: it is minimised instead.
    if (h.tray_shown(kTrayId)) {
        if (auto st = main->hide(); !st) return st;
    } else {
        KLOG(Warn, kModule, "[tray] the tray icon is not shown (no tray host on this desktop); minimizing the main window instead of hiding it");
        if (auto st = main->minimize(); !st) return st;
    }
    // Has to come after the hide or minimise, because it asks the window for its present state
    // rather than being told it.
    publish_main_window_visibility(h);
    open_companion_if_enabled(h);
    return {};
}

// Puts the companion away first, then shows the main window. Failures on the companion's side are
// only logged, so they cannot keep the main window from coming back.
void restore_main_window(const ShellHandle& h) {
    CompanionWantedFlag.exchange(false);
    if (auto pet = h.window("pet")) {
        // Done before the companion is hidden, while its window is still in place.
        flush_companion_position(h);
        // The paused and link states are published only once the hide has succeeded, so they do
        // not report a companion as gone while it may still be on screen.
        if (auto st = pet->hide(); st) {
            if (auto e = emit_companion_visibility(h, false); !e)
                KLOG(Warn, kPetModule, "[pet] failed to pause companion: {}", e.error());
            publish_companion_link_state(h, CompanionReadyFlag.load(), false, false);
        } else {
            KLOG(Warn, kPetModule, "[pet] failed to hide companion, keeping last confirmed link state: {}", st.error());
        }
        // Sent whether or not the hide worked, since the main window takes over again in both
        // cases.
        if (auto e = emit_bool_to_main_window(h, "pet:takeover", false); !e)
            KLOG(Warn, kPetModule, "[pet] failed to release takeover: {}", e.error());
    }
    if (auto main = h.window("main")) {
        (void)main->show();
        (void)main->unminimize();
        (void)main->set_focus();
    }
}

void publish_main_window_visibility(const ShellHandle& h) {
    auto main = h.window("main");
    if (!main) return;
    // Visible unless a query succeeds and says otherwise; a query that fails is not taken as
    // hidden. A window that is shown but minimised counts as not visible.
    bool visible = true;
    if (auto v = main->is_visible(); v && !*v) {
        visible = false;
    } else if (auto m = main->is_minimized(); m && *m) {
        visible = false;
    }
    const std::uint8_t code = visible ? 1 : 2;
    // Stores the new code and compares it with the old one, so repeated calls in the same state
    // emit nothing. The initial 0 matches neither code, so the first call gets through.
    if (MainWindowVisibilityState.exchange(code) == code) return;
    if (auto st = emit_bool_to_main_window(h, "app:main-window-visibility", visible); !st)
        KLOG(Warn, kModule, "failed to emit main window visibility event: {}", st.error());
}

// Saving comes first, and a failure there returns before the window is touched: the caller gets
// the error with the window still open.
Result<Value> hide_main_window_to_tray(const ShellHandle& h, bool remember) {
    if (remember) {
        if (auto st = save_close_notice(h, CloseChoice::HideToTray); !st) return std::move(st).take_error();
    }
    if (auto st = send_main_window_to_tray(h); !st) return std::move(st).take_error();
    return Value(nullptr);
}

// As with hiding, a choice that cannot be saved stops the action, and the application keeps
// running.
Result<Value> quit_from_close_dialog(const ShellHandle& h, bool remember) {
    if (remember) {
        if (auto st = save_close_notice(h, CloseChoice::Quit); !st) return std::move(st).take_error();
    }
    quit(h);
    return Value(nullptr);
}

Result<Value> set_update_installing(bool installing) {
    // While true, handle_close_intent hides the window instead of following the stored choice, and
    // quitting from the tray menu logs a warning.
    UpdateInstallingFlag.exchange(installing);
    KLOG(Info, kModule, "[update] installing flag set to {}", installing ? "true" : "false");
    return Value(nullptr);
}

}  // namespace kelo::desktop
