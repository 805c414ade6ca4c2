// Finding the library's card windows on an X display and clicking them, for
// the tests that drive real cards under Xvfb. Include after the shell layer's
// headers: Xlib's macros clash with their names.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "tests/support/x_errors.h"

namespace kelo::bellwick_test {

struct CardWindow {
    Window id;
    int x, y, width, height;
};

// The mapped pop-up windows named "Bellwick", top first.
inline std::vector<CardWindow> card_windows(Display* dpy) {
    std::vector<CardWindow> out;
    kelo::test::VanishedWindowsTolerated tolerate(dpy);
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || !a.override_redirect) continue;
        char* name = nullptr;
        if (XFetchName(dpy, children[i], &name) && name) {
            if (std::string(name) == "Bellwick") out.push_back({children[i], a.x, a.y, a.width, a.height});
            XFree(name);
        }
    }
    if (children) XFree(children);
    std::sort(out.begin(), out.end(), [](const CardWindow& a, const CardWindow& b) { return a.y < b.y; });
    return out;
}

// A primary-button click at (x, y), as the pointer would make it.
inline void click(Display* dpy, int x, int y) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
}

}  // namespace kelo::bellwick_test
