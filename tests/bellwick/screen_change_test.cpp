// The cards' column after the screen changes size. A resizable X server
// (Xephyr inside the tests' Xvfb) takes `xrandr -s`; the library runs in the
// C program, connected before the change, and shows the next card after it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bellwick/core/records.h"
#include "bellwick/x11/x11_platform.h"
#include "tests/bellwick/probe_environment.h"
#include "tests/gtk/harness.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/bellwick/card_windows.h"

namespace bellwick {
namespace {

using kelo::bellwick_test::CardWindow;
using kelo::bellwick_test::card_windows;
using kelo::bellwick_test::probe_environment;
using kelo::gtktest::Child;

constexpr auto kLimit = std::chrono::seconds(60);

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path && *path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Xephyr in a window of the host display, a resizable screen at 96 DPI (the
// physical size follows from it); its own output is dropped, the display
// number it reports kept.
struct NestedDisplay {
    std::unique_ptr<Child> server;
    std::string name;

    static std::optional<NestedDisplay> start(const std::string& host, int width, int height, std::string* why) {
        const auto xephyr = find_program("Xephyr");
        if (!xephyr) {
            *why = "Xephyr is not installed";
            return std::nullopt;
        }
        NestedDisplay d;
        d.server = std::make_unique<Child>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh", *xephyr, "-displayfd", "1",
                                     "-resizeable", "-screen", fmt::format("{}x{}", width, height), "-dpi", "96",
                                     "-nolisten", "tcp", "-noreset"},
            probe_environment(host));
        std::string line;
        if (!d.server->started() ||
            !d.server->wait_for_line(
                [](const std::string& l) { return !l.empty() && l.find_first_not_of("0123456789") == std::string::npos; },
                kLimit, &line)) {
            *why = "Xephyr did not report a display";
            return std::nullopt;
        }
        d.name = ":" + line;
        return d;
    }
};

// The root window's structure, its children's and its properties, as events
// on a connection of the test's own: each wait checks its condition again
// after every batch of events, until it holds or the limit passes.
class RootWatch {
public:
    explicit RootWatch(Display* dpy) : dpy_(dpy) {
        XSelectInput(dpy_, DefaultRootWindow(dpy_), StructureNotifyMask | SubstructureNotifyMask | PropertyChangeMask);
        XSync(dpy_, False);
    }
    bool wait(const std::function<bool()>& ok) {
        const auto end = std::chrono::steady_clock::now() + kLimit;
        while (!ok()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            XFlush(dpy_);
            if (XPending(dpy_) == 0) {
                pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(left.count()));
            }
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
            }
        }
        return true;
    }

private:
    Display* dpy_;
};

std::pair<int, int> root_size(Display* dpy) {
    Window root;
    int x, y;
    unsigned int w = 0, h = 0, border, depth;
    XGetGeometry(dpy, DefaultRootWindow(dpy), &root, &x, &y, &w, &h, &border, &depth);
    return {static_cast<int>(w), static_cast<int>(h)};
}

// The first desktop's work area as the window manager publishes it, as
// (x, y, width, height); empty without one.
std::vector<long> published_work_area(Display* dpy) {
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_WORKAREA", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 4) {
        const auto* v = reinterpret_cast<const long*>(data);
        out.assign(v, v + 4);
    }
    if (data) XFree(data);
    return out;
}

std::string describe_area(Display* dpy) {
    const auto area = published_work_area(dpy);
    return area.size() == 4 ? fmt::format("({}, {}) {}x{}", area[0], area[1], area[2], area[3]) : "none";
}

std::string describe(const std::vector<CardWindow>& cards) {
    std::string out = fmt::format("{} cards", cards.size());
    for (const CardWindow& c : cards) out += fmt::format("; at ({}, {}) {}x{}", c.x, c.y, c.width, c.height);
    return out;
}

struct ScreenChange {
    const char* name;
    int from_width, from_height;
    int to_width, to_height;  // the same for a screen that keeps its size
    bool window_manager;      // openbox, which publishes the work area again after the change
};

void PrintTo(const ScreenChange& c, std::ostream* os) {
    *os << c.from_width << "x" << c.from_height << " to " << c.to_width << "x" << c.to_height
        << (c.window_manager ? " under openbox" : "");
}

class CardsAfterAScreenChange : public ::testing::TestWithParam<ScreenChange> {};

TEST_P(CardsAfterAScreenChange, TheNextCardSits16PixelsLeftOfTheWorkAreasRightEdge) {
    const ScreenChange& c = GetParam();
    std::string why;
    auto host = kelo::gtktest::VirtualDisplay::start(&why);
    if (!host) GTEST_SKIP() << why;
    auto nested = NestedDisplay::start(host->name(), c.from_width, c.from_height, &why);
    ASSERT_TRUE(nested) << why;
    Display* dpy = XOpenDisplay(nested->name.c_str());
    ASSERT_NE(dpy, nullptr) << "no connection to " << nested->name;
    struct Close {
        Display* dpy;
        ~Close() { XCloseDisplay(dpy); }
    } close_dpy{dpy};
    RootWatch watch(dpy);
    // The library keeps the DPI it read when it connected, before the change;
    // so does this connection's reading.
    const int dpi = x11::display_dpi(dpy);
    const auto d = [dpi](double v) { return dip_to_px(v, dpi); };

    std::unique_ptr<kelo::gtktest::WindowManager> wm;
    // Without panels openbox's work area is the whole screen.
    const auto published = [&](int width, int height) {
        return published_work_area(dpy) == std::vector<long>{0, 0, width, height};
    };
    if (c.window_manager) {
        wm = kelo::gtktest::WindowManager::start(nested->name, &why);
        ASSERT_TRUE(wm) << why;
        ASSERT_TRUE(watch.wait([&] { return published(c.from_width, c.from_height); }))
            << "openbox did not publish the work area: " << describe_area(dpy);
    }

    Child probe({BELLWICK_C_PROBE, "stack"}, probe_environment(nested->name));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.wait_for_line([](const std::string& l) { return l == "ready"; }, kLimit))
        << "the card program did not start";
    // Asks for one more card; true once the program has taken the n-th ask.
    const auto show = [&](long n) {
        ::kill(probe.pid(), SIGUSR1);
        return probe.wait_for_line(
            [&](const std::string&) { return std::count(probe.lines().begin(), probe.lines().end(), "shown") >= n; },
            kLimit);
    };
    std::vector<CardWindow> cards;
    // Every card in the column for a work area whose right edge is `right`.
    const auto column_at = [&](int right, std::size_t count) {
        return watch.wait([&] {
            cards = card_windows(dpy);
            if (cards.size() != count) return false;
            for (const CardWindow& w : cards)
                if (w.x != right - d(16) - w.width) return false;
            return true;
        });
    };
    ASSERT_TRUE(show(1)) << "the first card was not asked for";
    ASSERT_TRUE(column_at(c.from_width, 1))
        << "before the change, on " << c.from_width << "x" << c.from_height << ": " << describe(cards);

    if (c.to_width != c.from_width || c.to_height != c.from_height) {
        const auto xrandr = find_program("xrandr");
        ASSERT_TRUE(xrandr) << "xrandr is not installed";
        Child resize({"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh", *xrandr, "-s",
                      fmt::format("{}x{}", c.to_width, c.to_height)},
                     probe_environment(nested->name));
        ASSERT_EQ(resize.wait_exit(kLimit), std::optional<int>(0)) << "xrandr -s did not change the screen's size";
        ASSERT_TRUE(watch.wait([&] { return root_size(dpy) == std::pair{c.to_width, c.to_height}; }))
            << "the root window did not take the new size";
        if (c.window_manager) {
            ASSERT_TRUE(watch.wait([&] { return published(c.to_width, c.to_height); }))
                << "openbox did not publish the new work area: " << describe_area(dpy);
        }
    }

    ASSERT_TRUE(show(2)) << "the second card was not asked for";
    const int right = c.to_width;
    EXPECT_TRUE(column_at(right, 2)) << "on " << c.to_width << "x" << c.to_height << " with the work area's right edge at "
                                     << right << ", each card belongs at x = " << right << " - " << d(16)
                                     << " - its width: " << describe(cards);
    if (cards.size() == 2) {
        EXPECT_EQ(cards[0].y, d(16));
        EXPECT_EQ(cards[1].y, d(16) + cards[0].height + d(10));
        RecordProperty("next_card", describe({cards[1]}));
    }
    const std::string png = std::string(KELO_BUILD_DIR) + "/bellwick_screen_" + c.name + ".png";
    EXPECT_TRUE(kelo::gtktest::screenshot(nested->name, png, &why)) << why;

    ::kill(probe.pid(), SIGTERM);
    EXPECT_EQ(probe.wait_exit(kLimit), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(
    Screens, CardsAfterAScreenChange,
    ::testing::Values(ScreenChange{"fixed", 1280, 800, 1280, 800, false},
                      ScreenChange{"shrunk_without_a_window_manager", 1600, 1000, 1280, 960, false},
                      ScreenChange{"grown_under_openbox", 1024, 768, 1600, 1200, true}),
    [](const ::testing::TestParamInfo<ScreenChange>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bellwick
