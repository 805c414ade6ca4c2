// The desktop host on Linux: GTK 3 windows with a WebKitGTK web view, the
// tray through libayatana-appindicator.
#pragma once

#include <memory>

#include "host/shell.h"

namespace kelo::host {

// Opens the display. Without one the process ends with 101 after a plain
// message on standard error that says how to start the program under Xvfb.
// The calling thread becomes the main thread.
std::unique_ptr<Backend> make_gtk_backend(int argc, char** argv);

}  // namespace kelo::host
