// The cards' column on screens of one or more monitors, and after the screen
// changes. Each case runs its own Xephyr inside the tests' Xvfb: several X
// screens joined by Xinerama, or one screen whose monitors the test defines
// through RandR; `xrandr -s` resizes a resizable one. The library runs in
// the C program, connected before any change; two sticky cards are shown
// before the change, a third after it.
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
#include <X11/extensions/Xrandr.h>

#include "tests/bellwick/card_windows.h"

namespace bellwick {
namespace {

using kelo::bellwick_test::CardWindow;
using kelo::bellwick_test::card_windows;
using kelo::bellwick_test::probe_environment;
using kelo::gtktest::Child;
using kelo::gtktest::find_program;

constexpr auto kLimit = std::chrono::seconds(60);

// Xephyr in a window of the host display at 96 DPI (the physical size
// follows from it), with the case's screens; its own output is dropped, the
// display number it reports kept.
struct NestedDisplay {
    std::unique_ptr<Child> server;
    std::string name;

    static std::optional<NestedDisplay> start(const std::string& host, const std::vector<std::string>& screens,
                                              std::string* why) {
        const auto xephyr = find_program("Xephyr");
        if (!xephyr) {
            *why = "Xephyr is not installed";
            return std::nullopt;
        }
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh", *xephyr, "-displayfd", "1"};
        argv.insert(argv.end(), screens.begin(), screens.end());
        argv.insert(argv.end(), {"-dpi", "96", "-nolisten", "tcp", "-noreset"});
        NestedDisplay d;
        d.server = std::make_unique<Child>(argv, probe_environment(host));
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

void publish_work_area(Display* dpy, const std::vector<long>& area) {
    XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(area.data()), 4);
    XSync(dpy, False);
}

// Whether the card's enter has (all but) ended: the library drops the
// opacity property once the card is fully opaque.
bool opaque(Display* dpy, Window card) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    kelo::test::VanishedWindowsTolerated tolerate(dpy);
    const bool read = XGetWindowProperty(dpy, card, XInternAtom(dpy, "_NET_WM_WINDOW_OPACITY", False), 0, 1, False,
                                         AnyPropertyType, &type, &format, &count, &after, &data) == Success;
    if (data) XFree(data);
    return read && type == None;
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

std::string describe(const Rect& r) {
    return fmt::format("({}, {}) {}x{}", r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// A monitor of a one-screen server, as RandR lets a client define it.
struct MonitorSpec {
    int x, y, width, height;
    bool primary;
};

// Defines the monitors M0, M1, ... in place of those defined before, in one
// step under a server grab; M0 takes the server's output, so that the
// output's own monitor, the whole screen, is no longer listed.
void set_monitors(Display* dpy, const std::vector<MonitorSpec>& monitors) {
    const Window root = DefaultRootWindow(dpy);
    XGrabServer(dpy);
    // The server refuses to redefine a monitor that has an output; the
    // defined ones go first.
    int listed = 0;
    if (XRRMonitorInfo* list = XRRGetMonitors(dpy, root, False, &listed)) {
        for (int i = 0; i < listed; ++i)
            if (!list[i].automatic) XRRDeleteMonitor(dpy, root, list[i].name);
        XRRFreeMonitors(list);
    }
    // Asked with a poll of the outputs: a server nobody asked before may not
    // list its output otherwise.
    XRRScreenResources* resources = XRRGetScreenResources(dpy, root);
    const RROutput output = resources && resources->noutput > 0 ? resources->outputs[0] : None;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const MonitorSpec& s = monitors[i];
        const bool with_output = i == 0 && output != None;
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy, with_output ? 1 : 0);
        m->name = XInternAtom(dpy, fmt::format("M{}", i).c_str(), False);
        m->primary = s.primary;
        m->automatic = False;
        m->x = s.x;
        m->y = s.y;
        m->width = s.width;
        m->height = s.height;
        m->mwidth = s.width * 254 / 960;  // millimetres at 96 DPI
        m->mheight = s.height * 254 / 960;
        if (with_output) m->outputs[0] = output;
        XRRSetMonitor(dpy, root, m);
        XRRFreeMonitors(m);
    }
    if (resources) XRRFreeScreenResources(resources);
    XUngrabServer(dpy);
    XSync(dpy, False);
}

// The server's monitors as RandR lists them, primary marked with "*".
std::string listed_monitors(Display* dpy) {
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
    std::string out;
    for (int i = 0; i < n; ++i)
        out += fmt::format("{}{}{}x{}+{}+{}", i ? " " : "", list[i].primary ? "*" : "", list[i].width, list[i].height,
                           list[i].x, list[i].y);
    if (list) XRRFreeMonitors(list);
    return out;
}

std::string expected_listing(const std::vector<MonitorSpec>& monitors) {
    // The server lists the primary monitor first, the others in their order.
    std::vector<MonitorSpec> order;
    for (const MonitorSpec& m : monitors)
        if (m.primary) order.push_back(m);
    for (const MonitorSpec& m : monitors)
        if (!m.primary) order.push_back(m);
    std::string out;
    for (const MonitorSpec& m : order)
        out += fmt::format("{}{}{}x{}+{}+{}", out.empty() ? "" : " ", m.primary ? "*" : "", m.width, m.height, m.x, m.y);
    return out;
}

// What happens to the screen once two cards are shown.
struct Change {
    enum Kind { Kept, Resize, Monitors, Publish } kind = Kept;
    int width = 0, height = 0;          // Resize: `xrandr -s`
    std::vector<MonitorSpec> monitors;  // Monitors: defined anew
    std::vector<long> work_area;        // Publish: _NET_WORKAREA as (x, y, width, height), without a manager
};

Change resize(int width, int height) {
    Change c;
    c.kind = Change::Resize;
    c.width = width;
    c.height = height;
    return c;
}

Change monitors(std::vector<MonitorSpec> monitors) {
    Change c;
    c.kind = Change::Monitors;
    c.monitors = std::move(monitors);
    return c;
}

Change publish(std::vector<long> work_area) {
    Change c;
    c.kind = Change::Publish;
    c.work_area = std::move(work_area);
    return c;
}

struct ScreenLayout {
    const char* name;
    std::vector<std::string> screens;  // Xephyr's screen options
    std::vector<MonitorSpec> monitors;  // defined before the cards; none: the server's own
    bool window_manager;                // openbox, which publishes the work area (again after a resize)
    Change change;
    Rect before, after;  // the work area the column belongs to before and after the change
};

void PrintTo(const ScreenLayout& c, std::ostream* os) { *os << c.name; }

class CardScreens : public ::testing::TestWithParam<ScreenLayout> {};

TEST_P(CardScreens, TheColumnSits16PixelsInsideThePrimaryMonitorsWorkArea) {
    const ScreenLayout& c = GetParam();
    std::string why;
    auto host = kelo::gtktest::VirtualDisplay::start(&why);
    if (!host) GTEST_SKIP() << why;
    auto nested = NestedDisplay::start(host->name(), c.screens, &why);
    ASSERT_TRUE(nested) << why;
    Display* dpy = XOpenDisplay(nested->name.c_str());
    ASSERT_NE(dpy, nullptr) << "no connection to " << nested->name;
    struct Close {
        Display* dpy;
        ~Close() { XCloseDisplay(dpy); }
    } close_dpy{dpy};
    RootWatch watch(dpy);
    // The library keeps the DPI it read when it connected, before any change;
    // so does this connection's reading.
    const int dpi = x11::display_dpi(dpy);
    const auto d = [dpi](double v) { return dip_to_px(v, dpi); };

    if (!c.monitors.empty()) {
        set_monitors(dpy, c.monitors);
        ASSERT_EQ(listed_monitors(dpy), expected_listing(c.monitors)) << "the server did not take the monitors";
    }
    std::unique_ptr<kelo::gtktest::WindowManager> wm;
    // Without panels openbox's work area is the whole screen.
    const auto published_whole = [&] {
        const auto [w, h] = root_size(dpy);
        return published_work_area(dpy) == std::vector<long>{0, 0, w, h};
    };
    if (c.window_manager) {
        wm = kelo::gtktest::WindowManager::start(nested->name, &why);
        ASSERT_TRUE(wm) << why;
        ASSERT_TRUE(watch.wait(published_whole)) << "openbox did not publish the work area: " << describe_area(dpy);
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
    // Every card at rest in the column of `area`: 16 DIP inside its top
    // right corner, the next 10 DIP below the one before.
    const auto column_at = [&](const Rect& area, std::size_t count) {
        return watch.wait([&] {
            cards = card_windows(dpy);
            if (cards.size() != count) return false;
            int y = area.top + d(16);
            for (const CardWindow& w : cards) {
                if (w.x != area.right - d(16) - w.width || w.y != y) return false;
                y += w.height + d(10);
            }
            return true;
        });
    };
    const auto where = [&](const Rect& area) {
        return fmt::format("in the work area {}, each card belongs at x = {} - {} - its width, from y = {}: {}",
                           describe(area), area.right, d(16), area.top + d(16), describe(cards));
    };
    ASSERT_TRUE(show(1) && show(2)) << "the first two cards were not asked for";
    ASSERT_TRUE(column_at(c.before, 2)) << "before any change, " << where(c.before);
    // Fully opaque: the enter is over, or in its last frames (where a card
    // jumps to a new place instead of sliding there). Their property
    // changes wake the wait.
    for (const CardWindow& w : cards) {
        kelo::test::VanishedWindowsTolerated tolerate(dpy);
        XSelectInput(dpy, w.id, PropertyChangeMask);
    }
    ASSERT_TRUE(watch.wait([&] { return opaque(dpy, cards[0].id) && opaque(dpy, cards[1].id); }))
        << "the cards did not become opaque";
    RecordProperty("before", describe(cards));

    const auto changed_at = std::chrono::steady_clock::now();
    switch (c.change.kind) {
        case Change::Kept: break;
        case Change::Resize: {
            const auto xrandr = find_program("xrandr");
            ASSERT_TRUE(xrandr) << "xrandr is not installed";
            Child resize({"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh", *xrandr, "-s",
                          fmt::format("{}x{}", c.change.width, c.change.height)},
                         probe_environment(nested->name));
            ASSERT_EQ(resize.wait_exit(kLimit), std::optional<int>(0)) << "xrandr -s did not change the screen's size";
            ASSERT_TRUE(watch.wait([&] { return root_size(dpy) == std::pair{c.change.width, c.change.height}; }))
                << "the root window did not take the new size";
            break;
        }
        case Change::Monitors:
            set_monitors(dpy, c.change.monitors);
            ASSERT_EQ(listed_monitors(dpy), expected_listing(c.change.monitors))
                << "the server did not take the new monitors";
            break;
        case Change::Publish: publish_work_area(dpy, c.change.work_area); break;
    }
    // The cards shown move by themselves; a manager republishes its work
    // area for the new screen on its own time.
    EXPECT_TRUE(column_at(c.after, 2)) << "after the change, without a new card, " << where(c.after);
    const auto moved_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed_at).count();
    if (c.change.kind != Change::Kept) {
        RecordProperty("after", describe(cards));
        RecordProperty("moved_within_ms", std::to_string(moved_ms));
    }
    if (c.window_manager) {
        EXPECT_TRUE(watch.wait(published_whole)) << "openbox did not publish the new work area: " << describe_area(dpy);
    }

    ASSERT_TRUE(show(3)) << "the third card was not asked for";
    EXPECT_TRUE(column_at(c.after, 3)) << "with a third card, " << where(c.after);
    const std::string png = std::string(KELO_BUILD_DIR) + "/bellwick_screen_" + c.name + ".png";
    EXPECT_TRUE(kelo::gtktest::screenshot(nested->name, png, &why)) << why;

    ::kill(probe.pid(), SIGTERM);
    EXPECT_EQ(probe.wait_exit(kLimit), std::optional<int>(0));
}

const std::vector<std::string> kSideBySide{"-screen", "1920x1080", "-screen", "1280x720", "+xinerama"};
const std::vector<MonitorSpec> kPrimaryOnTheRight{{0, 0, 1280, 720, false}, {1280, 0, 1920, 1080, true}};

INSTANTIATE_TEST_SUITE_P(
    Screens, CardScreens,
    ::testing::Values(
        // One monitor.
        ScreenLayout{"fixed", {"-resizeable", "-screen", "1280x800"}, {}, false, {}, {0, 0, 1280, 800}, {0, 0, 1280, 800}},
        ScreenLayout{"shrunk_without_a_window_manager",
                     {"-resizeable", "-screen", "1600x1000"},
                     {},
                     false,
                     resize(1280, 960),
                     {0, 0, 1600, 1000},
                     {0, 0, 1280, 960}},
        ScreenLayout{"shrunk_under_openbox",
                     {"-resizeable", "-screen", "1600x1000"},
                     {},
                     true,
                     resize(1280, 960),
                     {0, 0, 1600, 1000},
                     {0, 0, 1280, 960}},
        ScreenLayout{"grown_under_openbox",
                     {"-resizeable", "-screen", "1024x768"},
                     {},
                     true,
                     resize(1600, 1200),
                     {0, 0, 1024, 768},
                     {0, 0, 1600, 1200}},
        // X screens joined by Xinerama: no primary, the first screen's head.
        ScreenLayout{"side_by_side", kSideBySide, {}, false, {}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        ScreenLayout{"side_by_side_under_openbox", kSideBySide, {}, true, {}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        ScreenLayout{"second_lower",
                     {"-screen", "1920x1080", "-origin", "1920,600", "-screen", "1280x720", "+xinerama"},
                     {},
                     false,
                     {},
                     {0, 0, 1920, 1080},
                     {0, 0, 1920, 1080}},
        ScreenLayout{"first_screen_on_the_right",
                     {"-origin", "1280,0", "-screen", "1920x1080", "-origin", "0,0", "-screen", "1280x720", "+xinerama"},
                     {},
                     false,
                     {},
                     {1280, 0, 3200, 1080},
                     {1280, 0, 3200, 1080}},
        ScreenLayout{"xinerama_without_randr",
                     {"-screen", "1280x720", "-screen", "1920x1080", "+xinerama", "-extension", "RANDR"},
                     {},
                     false,
                     {},
                     {0, 0, 1280, 720},
                     {0, 0, 1280, 720}},
        // One X screen, its monitors defined through RandR.
        ScreenLayout{"primary_on_the_right",
                     {"-screen", "3200x1080"},
                     kPrimaryOnTheRight,
                     false,
                     {},
                     {1280, 0, 3200, 1080},
                     {1280, 0, 3200, 1080}},
        ScreenLayout{"primary_on_the_right_under_openbox",
                     {"-screen", "3200x1080"},
                     kPrimaryOnTheRight,
                     true,
                     {},
                     {1280, 0, 3200, 1080},
                     {1280, 0, 3200, 1080}},
        ScreenLayout{"primary_above_a_lower_second",
                     {"-screen", "3200x1320"},
                     {{0, 0, 1920, 1080, true}, {1920, 600, 1280, 720, false}},
                     false,
                     {},
                     {0, 0, 1920, 1080},
                     {0, 0, 1920, 1080}},
        ScreenLayout{"no_primary_the_first_monitor",
                     {"-screen", "3200x1080"},
                     {{0, 0, 1280, 720, false}, {1280, 0, 1920, 1080, false}},
                     false,
                     {},
                     {0, 0, 1280, 720},
                     {0, 0, 1280, 720}},
        // The monitors or the work area change while the cards are shown.
        ScreenLayout{"monitors_set_after_the_cards",
                     {"-screen", "3200x1080"},
                     {},
                     false,
                     monitors({{0, 0, 1920, 1080, true}, {1920, 0, 1280, 720, false}}),
                     {0, 0, 3200, 1080},
                     {0, 0, 1920, 1080}},
        ScreenLayout{"primary_moved_after_the_cards",
                     {"-screen", "3200x1080"},
                     kPrimaryOnTheRight,
                     false,
                     monitors({{0, 0, 1280, 720, true}, {1280, 0, 1920, 1080, false}}),
                     {1280, 0, 3200, 1080},
                     {0, 0, 1280, 720}},
        ScreenLayout{"work_area_published_after_the_cards",
                     kSideBySide,
                     {},
                     false,
                     publish({0, 40, 3200, 1000}),
                     {0, 0, 1920, 1080},
                     {0, 40, 1920, 1040}}),
    [](const ::testing::TestParamInfo<ScreenLayout>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bellwick
