// The card library's actions on their way to the main window's page, the
// re-focus passes after "add-to-chat", and the non-sticky show command.
#pragma once

#include <array>
#include <chrono>
#include <functional>

#include "desktop/desktop.h"

namespace kelo::desktop {

// Offsets of the re-focus passes, counted from the task's start.
inline constexpr std::array<int, 4> kRefocusSchedule = {80, 220, 520, 900};

// Brings the main window forward at each offset of kRefocusSchedule; runs on
// the calling thread until the last pass.
void restore_main_webview_interaction(ShellHandle h);

// The sleep between passes; tests give a virtual clock (nullptr restores the
// run time's timer).
using RefocusSleep = std::function<void(std::chrono::milliseconds)>;
void set_refocus_sleep(RefocusSleep sleep);

}  // namespace kelo::desktop
