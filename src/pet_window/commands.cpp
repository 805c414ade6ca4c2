// The companion page's commands.
#include "pet_window/pet_window.h"
#include "support/log.h"

namespace kelo::desktop {
namespace {
constexpr const char* kModule = "pet_window";
}  // namespace

// Called when the companion page has loaded. This sets ready before reading wanted, while
// pet_detach sets wanted before ready is read, so whichever comes second sees both flags and shows
// the window.
Result<Value> pet_window_ready(const ShellHandle& h) {
    CompanionReadyFlag.exchange(true);
    const bool wanted = CompanionWantedFlag.load();
    auto pet = h.window("pet");
    if (wanted && pet) {
        if (auto st = pet->show(); !st) {
            KLOG(Warn, kModule, "[pet] failed to show desktop companion window: {}", st.error());
            return std::move(st).take_error();
        }
        if (auto st = emit_companion_visibility(h, true); !st)
            KLOG(Warn, kModule, "[pet] failed to notify companion of visibility: {}", st.error());
        KLOG(Info, kModule, "[pet] desktop companion window ready");
    }
    // A page that reports ready starts a new generation, even when the window stays hidden. A
    // failed show has already returned above, without publishing.
    publish_companion_link_state(h, true, wanted && pet, true);
    return Value(wanted);
}

Result<Value> pet_detach(const ShellHandle& h) {
    CompanionWantedFlag.exchange(true);
    // Success may mean only that creation was queued; the takeover event is sent in that case too.
    if (auto st = show_or_create_companion(h); !st) return std::move(st).take_error();
    if (auto st = emit_bool_to_main_window(h, "pet:takeover", true); !st) return std::move(st).take_error();
    return Value(nullptr);
}

Result<Value> pet_close(const ShellHandle& h) {
    (void)emit_bool_to_main_window(h, "pet:takeover", false);
    // The window is closed whether or not the main window could be told.
    close_companion_window(h);
    return Value(nullptr);
}

Result<Value> pet_open_main_window(const ShellHandle& h) {
    restore_main_window_from_tray(h);
    return Value(nullptr);
}

Result<Value> pet_status() { return pet_link_json(pet_link_state()); }

}  // namespace kelo::desktop
