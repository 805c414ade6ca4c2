// The card platform on the library's own X11 connection.
#pragma once

#include <memory>

#include "bellwick/core/platform.h"

typedef struct _XDisplay Display;

namespace bellwick::x11 {

// Opens the display named by DISPLAY; null when there is none.
std::unique_ptr<Platform> open_x11_platform();

// The system DPI of an open display, as the cards use it.
int32_t display_dpi(Display* dpy);

// The system DPI of a display: its Xft.dpi resource, else its physical
// size, else 96.
int32_t system_dpi_from(const char* xft_dpi_resource, int height_px, int height_mm);

}  // namespace bellwick::x11
