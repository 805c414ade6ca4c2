// Where the card column goes: the primary monitor's part of the screen,
// within the window manager's work area.
#pragma once

#include <optional>
#include <vector>

#include "bellwick/core/paint.h"

namespace bellwick {

struct MonitorArea {
    Rect rect;  // in screen pixels
    bool primary = false;
};

// The primary monitor, else the first, of those that overlap the screen
// (0, 0) to (width, height), cut to the screen; the whole screen when none
// does. A published work area (one rectangle over the whole screen, as
// window managers publish it) cuts that further, unless nothing of the
// monitor would be left.
Rect cards_work_area(const std::vector<MonitorArea>& monitors, int32_t screen_width, int32_t screen_height,
                     const std::optional<Rect>& published);

}  // namespace bellwick
