// Tests look at other processes' windows, which can be destroyed between the
// query of the window tree and the reads of each window. Xlib's default error
// handler ends the process on such an error; this guard lets the reads fail
// quietly instead (each call then returns its failure status).
#pragma once

#include <X11/Xlib.h>

namespace kelo::test {

class VanishedWindowsTolerated {
public:
    explicit VanishedWindowsTolerated(Display* dpy) : dpy_(dpy) {
        XSync(dpy_, False);
        previous_ = XSetErrorHandler(&handle);
        outer_ = previous_;
    }
    ~VanishedWindowsTolerated() {
        XSync(dpy_, False);
        XSetErrorHandler(previous_);
        outer_ = nullptr;
    }
    VanishedWindowsTolerated(const VanishedWindowsTolerated&) = delete;
    VanishedWindowsTolerated& operator=(const VanishedWindowsTolerated&) = delete;

private:
    using Handler = int (*)(Display*, XErrorEvent*);
    static int handle(Display* dpy, XErrorEvent* e) {
        if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
        return outer_ ? outer_(dpy, e) : 0;
    }
    Display* dpy_;
    Handler previous_ = nullptr;
    static inline Handler outer_ = nullptr;
};

}  // namespace kelo::test
