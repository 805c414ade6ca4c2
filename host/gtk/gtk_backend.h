// The desktop host on Linux: GTK 3 windows with a WebKitGTK web view, the
// tray through libayatana-appindicator.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/shell.h"

namespace kelo::host {

// Whether the pages draw without hardware acceleration: so where this user
// can open no DRM render node in `dri_dir` (no GPU, as under Xvfb and in most
// virtual machines and remote desktops), unless the environment sets one of
// WebKit's own variables for how pages draw (WEBKIT_DISABLE_COMPOSITING_MODE,
// WEBKIT_FORCE_COMPOSITING_MODE, WEBKIT_SKIA_ENABLE_CPU_RENDERING), whose
// choice then stands. `env_set` says whether a variable is set.
bool pages_draw_without_gpu(const std::string& dri_dir, const std::function<bool(const char* name)>& env_set);

// Opens the display. Without one the process ends with 101 after a plain
// message on standard error that says how to start the program under Xvfb.
// The calling thread becomes the main thread.
std::unique_ptr<Backend> make_gtk_backend(int argc, char** argv);

}  // namespace kelo::host
