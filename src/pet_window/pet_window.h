// The desktop companion window ("pet"): its placement, its saved position
// and its link state, beside what desktop/desktop.h shows of it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "desktop/desktop.h"

namespace kelo::desktop {

// The window's top-left corner in logical pixels, as saved under "pet_position".
struct PetPosition {
    double x = 0;
    double y = 0;
    bool operator==(const PetPosition&) const = default;
};

// {"x": number, "y": number} (further members ignored) or [x, y]; none for
// anything else, a repeated key included.
std::optional<PetPosition> parse_pet_position(std::string_view text);
// The compact record {"x":..,"y":..}; a value that is not finite is written as null.
std::string pet_position_record(const PetPosition& position);

// Where a new companion window goes: the stored position when the window's
// centre lies on a monitor's work area (edges included), else 24 logical
// pixels inside the primary work area's bottom-right corner, else (24, 24).
PetPosition companion_placement(const std::optional<PetPosition>& stored, const std::vector<host::Monitor>& monitors,
                                const std::optional<host::Monitor>& primary);
// The definition the companion window is created from, placed at `at`.
context::WindowDefinition companion_window_definition(const PetPosition& at);

// Creates the window "pet" hidden, unless it exists; runs on the blocking pool.
void create_companion_window(const ShellHandle& h);

// What the native side last confirmed about the companion.
struct PetLinkState {
    std::uint64_t seq = 0;
    bool ready = false;
    bool visible = false;
    std::uint64_t generation = 0;
    bool operator==(const PetLinkState&) const = default;
};
struct PetLinkCell {
    std::mutex mu;
    PetLinkState state;
};
extern PetLinkCell PetLink;

PetLinkState pet_link_state();
// {"seq":..,"ready":..,"visible":..,"generation":..}, in this order.
Value pet_link_json(const PetLinkState& state);

}  // namespace kelo::desktop
