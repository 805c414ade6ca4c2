// The companion window: the setting that switches it off, showing an existing
// window or creating a new one, its placement, its closing and its position.
#include <cmath>

#include <fmt/format.h>

#include "data_store/state.h"
#include "pet_window/pet_window.h"
#include "runtime/runtime.h"
#include "support/log.h"
#include "support/strict_json.h"

namespace kelo::desktop {
namespace {

constexpr const char* kModule = "pet_window";
constexpr const char* kLabel = "pet";
constexpr const char* kPositionKey = "pet_position";
constexpr double kWidth = 320;
constexpr double kHeight = 240;
constexpr double kMargin = 24;

// Only a stored "0" disables the companion; a missing setting, a failed read or another value
// leaves it enabled.
bool companion_disabled(const ShellHandle& h) {
    auto stored = state::kv_get(h, "desktop_pet_enabled");
    return stored && stored->has_value() && **stored == "0";
}

// A failed read, a missing record and an unreadable one all give none, which leads to the default
// placement.
std::optional<PetPosition> stored_position(const ShellHandle& h) {
    auto stored = state::kv_get(h, kPositionKey);
    if (!stored || !stored->has_value()) return std::nullopt;
    return parse_pet_position(**stored);
}

}  // namespace

std::optional<PetPosition> parse_pet_position(std::string_view text) {
    // Only "x" and "y" may not repeat; further members are ignored.
    auto record = json::parse_strict_record(text, {"x", "y"});
    if (!record) return std::nullopt;
    const nlohmann::json* x = nullptr;
    const nlohmann::json* y = nullptr;
    if (record->is_array()) {
        if (record->size() != 2) return std::nullopt;
        x = &(*record)[0];
        y = &(*record)[1];
    } else if (record->is_object()) {
        auto ix = record->find("x");
        auto iy = record->find("y");
        if (ix == record->end() || iy == record->end()) return std::nullopt;
        x = &*ix;
        y = &*iy;
    } else {
        return std::nullopt;
    }
    // Integers and fractions both pass, while null does not, so a record written from a value that
    // is not finite is refused when read back.
    if (!x->is_number() || !y->is_number()) return std::nullopt;
    return PetPosition{x->get<double>(), y->get<double>()};
}

std::string pet_position_record(const PetPosition& position) {
    Value record = Value::object();
    record["x"] = position.x;
    record["y"] = position.y;
    return record.dump();
}

PetPosition companion_placement(const std::optional<PetPosition>& stored, const std::vector<host::Monitor>& monitors,
                                const std::optional<host::Monitor>& primary) {
    if (stored) {
        // The centre is tested rather than the corner, so a window partly off the screen keeps its
        // place. A stored (-100, 50) has its centre at (60, 170) and stays on a monitor whose work
        // area starts at (0, 0).
        const double cx = stored->x + kWidth / 2;
        const double cy = stored->y + kHeight / 2;
        for (const auto& m : monitors) {
            // Work areas are divided by the monitor's scale factor to compare them with the
            // logical stored position: 3840 by 2160 at scale 2 is 1920 by 1080.
            const double s = m.scale_factor;
            const double left = m.work_position.x / s;
            const double top = m.work_position.y / s;
            // Comparisons with a value that is not a number are false.
            if (top <= cy && left <= cx && cx <= left + m.work_size.width / s && cy <= top + m.work_size.height / s)
                return *stored;
        }
    }
    if (!primary) return PetPosition{kMargin, kMargin};
    const double s = primary->scale_factor;
    const double right = (static_cast<double>(primary->work_position.x) + primary->work_size.width) / s;
    const double bottom = (static_cast<double>(primary->work_position.y) + primary->work_size.height) / s;
    // For a 1920 by 1080 logical work area at the origin this gives (1920 - 320 - 24, 1080 - 240 -
    // 24) = (1576, 816).
    return PetPosition{right - kWidth - kMargin, bottom - kHeight - kMargin};
}

context::WindowDefinition companion_window_definition(const PetPosition& at) {
    context::WindowDefinition def;
    def.label = kLabel;
    def.url = "index.html";
    def.title = "Kelo";
    def.width = kWidth;
    def.height = kHeight;
    def.x = at.x;
    def.y = at.y;
    def.decorations = false;
    def.transparent = true;
    def.always_on_top = true;
    def.always_on_bottom = false;
    def.skip_taskbar = true;
    def.resizable = false;
    def.minimizable = false;
    def.maximizable = false;
    def.shadow = false;
    // The window starts hidden and is shown once its page is ready and the companion is wanted.
    def.visible = false;
    def.focus = false;
    def.visible_on_all_workspaces = true;
    def.accept_first_mouse = true;
    def.create = false;
    return def;
}

void create_companion_window(const ShellHandle& h) {
    // Several creation jobs can be queued before the first one runs; a later job that finds the
    // window leaves it alone.
    if (h.window(kLabel)) return;
    std::vector<host::Monitor> monitors;
    // A failed monitor query is not fatal: the list stays empty, no stored position can match, and
    // placement falls back to the primary monitor or the fixed margin.
    if (auto list = h.monitors()) monitors = std::move(*list);
    std::optional<host::Monitor> primary;
    if (auto p = h.primary_monitor()) primary = std::move(*p);
    const PetPosition at = companion_placement(stored_position(h), monitors, primary);
    auto created = h.create_window(companion_window_definition(at));
    if (created) {
        KLOG(Info, kModule, "[pet] desktop companion window created hidden at ({:.0f}, {:.0f})", at.x, at.y);
    } else {
        KLOG(Warn, kModule, "[pet] failed to create desktop companion window: {}", created.error());
    }
}

// Shows an existing window, or queues the creation of a new one and returns success before it
// exists. Creation failures therefore reach only the log, never the caller.
Status show_or_create_companion(const ShellHandle& h) {
    auto pet = h.window(kLabel);
    if (!pet) {
        // A new window loads a new page, so a ready flag left from an earlier one must not count
        // for it.
        CompanionReadyFlag.exchange(false);
        // The job runs after this call may have returned, so it takes its own handle instead of
        // the reference.
        ShellHandle job_handle = h;
        rt::submit_blocking(
            [job_handle]() mutable {
                try {
                    create_companion_window(job_handle);
                } catch (const std::exception& e) {
                    KLOG(Warn, kModule, "[pet] failed to create desktop companion window: {}", e.what());
                }
                // Lets go of the handle as soon as the work is done, not when the pool destroys
                // the job; this is why the lambda is mutable.
                job_handle = ShellHandle();
            },
            [] {});
        return {};
    }
    // Nothing is shown before both flags are set. If only ready is missing, pet_window_ready shows
    // the window later.
    if (!CompanionReadyFlag.load() || !CompanionWantedFlag.load()) return {};
    if (auto st = pet->show(); !st) return st;
    if (auto st = emit_companion_visibility(h, true); !st)
        KLOG(Warn, kModule, "[pet] failed to notify companion of visibility: {}", st.error());
    // The same page is still loaded, so the generation stays as it is.
    publish_companion_link_state(h, true, true, false);
    return {};
}

void open_companion_if_enabled(const ShellHandle& h) {
    if (companion_disabled(h)) {
        KLOG(Info, kModule, "[pet] desktop companion disabled, not opening");
        return;
    }
    // Set before the window is sought, so that the page finds it when it reports ready.
    CompanionWantedFlag.exchange(true);
    if (auto st = show_or_create_companion(h); !st)
        KLOG(Warn, kModule, "[pet] failed to open desktop companion window: {}", st.error());
}

// Unlike open_companion_if_enabled, this leaves the wanted flag alone: a window created while the
// flag is false stays hidden until something asks for it.
Status prepare_companion_if_enabled(const ShellHandle& h) {
    if (companion_disabled(h)) return {};
    return show_or_create_companion(h);
}

void close_companion_window(const ShellHandle& h) {
    // Both flags fall before the window is looked up, so a creation still in progress ends in a
    // hidden window: its page reports ready and finds the companion not wanted.
    CompanionWantedFlag.exchange(false);
    CompanionReadyFlag.exchange(false);
    auto pet = h.window(kLabel);
    if (!pet) return;
    // The last position is saved before the close is requested, and a failed save does not stop
    // the close.
    flush_companion_position(h);
    if (auto st = pet->close(); st) {
        KLOG(Info, kModule, "[pet] desktop companion window closed");
    } else {
        KLOG(Warn, kModule, "[pet] failed to close desktop companion window: {}", st.error());
    }
}

void flush_companion_position(const ShellHandle& h) {
    std::optional<std::pair<double, double>> pending;
    {
        std::lock_guard<std::mutex> lock(LastCompanionPosition.mu);
        // The swap takes the pending position and leaves none, so a second flush without a new
        // move writes nothing. The lock is released before the store is written.
        pending.swap(LastCompanionPosition.pending);
    }
    if (!pending) return;
    std::string record;
    try {
        record = pet_position_record(PetPosition{pending->first, pending->second});
    } catch (const std::exception& e) {
        KLOG(Warn, kModule, "[pet] failed to serialize position: {}", e.what());
        return;
    }
    if (auto st = state::kv_set(h, kPositionKey, record); !st) {
        KLOG(Warn, kModule, "[pet] failed to save position: {}", st.error());
        return;
    }
    // The time is recorded only after a successful save.
    LastCompanionPosition.last_save_ms.store(wall_clock_ms());
}

}  // namespace kelo::desktop
