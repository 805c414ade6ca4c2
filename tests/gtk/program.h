// The real program run by the GTK tests: a private home for each run, and
// its windows as the X server sees them.
#pragma once

#if KELO_HAVE_GTK
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/gtk/harness.h"

#include <X11/Xlib.h>

namespace kelo::gtktest {

// One run of the program with a home of its own.
class Program {
public:
    // The page script goes into every page the program loads.
    Program(const std::string& display, const std::string& page_script);
    // Whether the private folders and the page script were made.
    bool ready() const { return ready_; }
    // Writes a device-store value before the start.
    bool store(const std::string& key, const std::string& value);
    // The device store's file (made by store()).
    std::string device_store() const { return home_ + "/.kelo-agent/device.db"; }
    void set_env(const std::string& k, const std::string& v) { env_[k] = v; }
    Child& start(const std::vector<std::string>& extra_args = {});
    // The first launch, once started.
    Child& child() const { return *child_; }
    // A second launch with the same home: it hands its arguments over to the
    // first and ends.
    Child launch_again(const std::vector<std::string>& extra_args = {}) const;
    // All the first launch has printed so far, a line each.
    std::string output() const;
    // Its runtime folder (XDG_RUNTIME_DIR), private to this run.
    const std::string& runtime() const { return runtime_; }
    // Its home folder (HOME), private to this run.
    const std::string& home() const { return home_; }

private:
    std::vector<std::string> argv(const std::vector<std::string>& extra_args) const;
    TempDir tmp_;
    std::string home_;
    std::string runtime_;
    bool ready_ = false;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Child> child_;
};

// A window of the program as the X server has it, found by the _NET_WM_PID
// that GTK sets on the program's windows; x and y are on the root window.
struct XWindow {
    ::Window id = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    bool viewable = false;
};

// A window property of 32-bit items; empty when it is not there.
std::vector<unsigned long> property(Display* dpy, ::Window w, const char* name);

// The program's windows on screen, straight under the root window (no window
// manager runs): its top-level windows, or with popups its menus (and any
// other override-redirect window that shows something).
std::vector<XWindow> mapped_windows(Display* dpy, pid_t pid, bool popups);

// The stand-in page's main window once it is on screen (the one 382 pixels
// wide), or none after `limit`.
std::optional<XWindow> wait_for_main_window(Display* dpy, pid_t pid, std::chrono::seconds limit);

// A test and a page script take turns: the page waits in goAhead(step) (from
// kPageStepsScript, put before the page's own script) until the test lets it
// go on with let_page_go_on, which moves the main window to x = 50 + step.
inline constexpr const char* kPageStepsScript = R"JS(
async function goAhead(step) {
  var K = window.__KELO__;
  for (var i = 0; i < 1200; i++) {
    if ((await K.window.outer_position()).x === 50 + step) return;
    await new Promise(function (done) { setTimeout(done, 50); });
  }
  throw new Error('the test never let step ' + step + ' go on');
}
)JS";
void let_page_go_on(Display* dpy, const XWindow& main, int step);

// The program's top-level windows that take a close request, shown or not:
// the children of the root window, or the window manager's client list when
// one runs (it puts the windows into frames of its own).
std::vector<XWindow> program_windows(Display* dpy, pid_t pid);

// Each test has its own X server and a connection to it; the test is skipped
// where no X server can be started.
class PrivateXServer : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::optional<VirtualDisplay> display_;
    Display* dpy_ = nullptr;
};

}  // namespace kelo::gtktest
#endif
