// The sizes and positions a window may be given. Every size and position that
// comes from outside (a page's window commands, a stored window state, a
// window definition) passes through here before it reaches a window, in both
// hosts, so a page can never ask the window system for a window it cannot
// hold or the screens cannot show.
//
// The rule, in logical pixels:
//   - a width is at most the widest monitor's width and a height at most the
//     tallest monitor's height, and neither is ever above kMaxWindowLength;
//     with no monitor known only kMaxWindowLength applies;
//   - a size below 0, or one that is no number, counts as 0;
//   - each coordinate of a position is brought into
//     [-kMaxWindowCoordinate, kMaxWindowCoordinate].
// Physical positions follow the same range. Values inside the bounds pass
// unchanged.
#pragma once

#include <vector>

#include "host/shell.h"

namespace kelo::context {
struct WindowDefinition;
}

namespace kelo::host {

inline constexpr double kMaxWindowLength = 16384;
inline constexpr double kMaxWindowCoordinate = 16384;

// The largest size a window may take on these monitors.
LogicalSize largest_window_size(const std::vector<Monitor>& monitors);

LogicalSize bound_window_size(LogicalSize size, const std::vector<Monitor>& monitors);
LogicalPosition bound_window_position(LogicalPosition position);
PhysicalPosition bound_window_position(PhysicalPosition position);

// A definition's size, its minimum and maximum and its place, bounded.
void bound_window_definition(context::WindowDefinition& def, const std::vector<Monitor>& monitors);

}  // namespace kelo::host
