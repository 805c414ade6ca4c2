// The real library on a private X server: cards on screen, a screenshot,
// clicks through XTest, and a plain C program on the library alone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "bellwick/bellwick.h"
#include "bellwick/core/records.h"
#include "bellwick/x11/x11_platform.h"
#include "tests/bellwick/probe_environment.h"
#include "tests/gtk/harness.h"

// Last: Xlib's macros (None, Bool, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include "tests/bellwick/card_windows.h"

namespace bellwick {
namespace {

using kelo::gtktest::Child;
using kelo::gtktest::VirtualDisplay;
using kelo::bellwick_test::CardWindow;
using kelo::bellwick_test::card_windows;
using kelo::bellwick_test::click;
using kelo::bellwick_test::probe_environment;

// One X server per test process: the library connects its UI thread once.
const VirtualDisplay* shared_display(std::string* why) {
    static std::string reason;
    static std::optional<VirtualDisplay> display = VirtualDisplay::start(&reason);
    *why = reason;
    return display ? &*display : nullptr;
}

// Polls until `ok` holds; the limit is only against hangs.
bool eventually(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return ok();
}


std::mutex g_actions_lock;
std::vector<std::string> g_actions;

void record_action(void*, const char* json) {
    std::lock_guard<std::mutex> g(g_actions_lock);
    g_actions.emplace_back(json);
}

std::vector<std::string> actions() {
    std::lock_guard<std::mutex> g(g_actions_lock);
    return g_actions;
}

class BellwickX11 : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        const VirtualDisplay* display = shared_display(&why);
        if (!display) GTEST_SKIP() << why;
        name_ = display->name();
        setenv("DISPLAY", name_.c_str(), 1);
        dpy_ = XOpenDisplay(name_.c_str());
        ASSERT_NE(dpy_, nullptr);
        int event, error, major, minor;
        if (!XTestQueryExtension(dpy_, &event, &error, &major, &minor)) GTEST_SKIP() << "no XTest on the X server";
        dpi_ = x11::display_dpi(dpy_);
        screen_width_ = DisplayWidth(dpy_, DefaultScreen(dpy_));
    }
    void TearDown() override {
        if (dpy_) XCloseDisplay(dpy_);
    }
    int d(double v) const { return dip_to_px(v, dpi_); }
    int card_height(int files) const {
        return std::clamp(files, 1, 5) * d(34) + d(6) + d(4) + d(44) + d(36);
    }
    int column_x() const { return screen_width_ - d(16) - d(360); }
    // The middle of a card's close box, in screen pixels.
    std::pair<int, int> close_box(const CardWindow& w) const {
        return {w.x + d(12) + d(20) / 2, w.y + (d(36) - d(20)) / 2 + d(20) / 2};
    }

    std::string name_;
    Display* dpy_ = nullptr;
    int dpi_ = 96;
    int screen_width_ = 0;
};

TEST_F(BellwickX11, ThreeCardsStackAndTheCloseBoxDismisses) {
    bwk_init_kit(360, 10, 3, 30);
    bwk_set_action_callback(record_action, nullptr);
    const std::string one = R"({"files":[{"id":"1","fileName":"Lecture notes week 3.pdf","filePath":"/tmp/a.pdf","docType":"pdf"}]})";
    const std::string two =
        R"({"files":[{"id":"2","fileName":"Essay draft.docx","filePath":"/tmp/b.docx","docType":"word"},)"
        R"({"id":"3","fileName":"Budget.xlsx","filePath":"/tmp/c.xlsx","docType":"excel"}],"subtitle":"From Downloads"})";
    std::string seven = R"({"files":[)";
    const char* types[] = {"pdf", "ppt", "csv", "markdown", "text", "PDF", ""};
    for (int i = 0; i < 7; ++i)
        seven += std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(i) + R"(","fileName":"Slides part )" +
                 std::to_string(i + 1) + R"(","filePath":"/tmp/s)" + std::to_string(i) + R"(","docType":")" +
                 types[i] + "\"}";
    seven += "]}";
    bwk_show_file_notification(one.c_str(), true);
    bwk_show_file_notification(two.c_str(), true);
    bwk_show_file_notification(seven.c_str(), true);

    const int y0 = d(16), y1 = y0 + card_height(1) + d(10), y2 = y1 + card_height(2) + d(10);
    std::vector<CardWindow> cards;
    ASSERT_TRUE(eventually([&] {
        cards = card_windows(dpy_);
        return cards.size() == 3 && cards[0].x == column_x() && cards[1].x == column_x() && cards[2].x == column_x();
    })) << cards.size() << " cards";
    EXPECT_EQ(cards[0].y, y0);
    EXPECT_EQ(cards[1].y, y1);
    EXPECT_EQ(cards[2].y, y2);
    EXPECT_EQ(cards[0].width, d(360));
    EXPECT_EQ(cards[0].height, card_height(1));
    EXPECT_EQ(cards[2].height, card_height(7));

    // No colour-key pixel is left on screen, and the card body is white, once
    // the last paint has landed.
    std::string painted;
    const bool clean = eventually([&] {
        painted.clear();
        for (const CardWindow& w : cards) {
            XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), w.x, w.y, static_cast<unsigned>(w.width),
                                      static_cast<unsigned>(w.height), AllPlanes, ZPixmap);
            if (!image) {
                painted += "no image of a card; ";
                continue;
            }
            int magenta = 0;
            for (int y = 0; y < w.height; ++y)
                for (int x = 0; x < w.width; ++x)
                    if ((XGetPixel(image, x, y) & 0xFFFFFF) == 0xFF00FF) ++magenta;
            const unsigned long body = XGetPixel(image, d(6), w.height - d(6)) & 0xFFFFFF;
            XDestroyImage(image);
            if (magenta != 0 || body != 0xFFFFFFu)
                painted += fmt::format("card at y {}: {} colour-key pixels, body {:06x}; ", w.y, magenta, body);
        }
        return painted.empty();
    });
    EXPECT_TRUE(clean) << painted;
    std::string why;
    const std::string png = std::string(KELO_BUILD_DIR) + "/bellwick_cards.png";
    EXPECT_TRUE(kelo::gtktest::screenshot(name_, png, &why)) << why;

    const auto [cx, cy] = close_box(cards[1]);
    click(dpy_, cx, cy);
    ASSERT_TRUE(eventually([] { return !actions().empty(); }));
    EXPECT_EQ(actions(), std::vector<std::string>{R"({"action":"dismiss"})"});
    // The last card moves up into the freed place.
    EXPECT_TRUE(eventually([&] {
        cards = card_windows(dpy_);
        return cards.size() == 2 && cards[1].y == y1;
    }));

    EXPECT_NE(bwk_dismiss_all_notifications(), 0);
    EXPECT_TRUE(eventually([&] { return card_windows(dpy_).empty(); }));
    EXPECT_EQ(actions().size(), 1u);  // dismiss-all reports nothing
}

// Without a window manager nothing else keeps a resting card on top: a
// window mapped or raised over it later is covered again by the card.
TEST_F(BellwickX11, ARestingCardGoesBackAboveWindowsMappedOrRaisedLater) {
    bwk_init_kit(360, 10, 3, 30);
    const std::string one = R"({"files":[{"id":"1","fileName":"a.pdf","filePath":"/tmp/a.pdf","docType":"pdf"}]})";
    bwk_show_file_notification(one.c_str(), true);
    std::vector<CardWindow> cards;
    ASSERT_TRUE(eventually([&] {
        cards = card_windows(dpy_);
        return cards.size() == 1 && cards[0].x == column_x();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // at rest: no more moves
    const Window card = cards[0].id;
    // Whether the card is stacked above the other window.
    const auto card_above = [&](Window other) {
        Window root_return, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_return, &parent, &children, &n);
        int card_at = -1, other_at = -1;
        for (unsigned int i = 0; i < n; ++i) {
            if (children[i] == card) card_at = static_cast<int>(i);
            if (children[i] == other) other_at = static_cast<int>(i);
        }
        if (children) XFree(children);
        return card_at > other_at && other_at >= 0;
    };
    const Window other = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), cards[0].x - 20, cards[0].y - 20,
                                             static_cast<unsigned>(cards[0].width + 40),
                                             static_cast<unsigned>(cards[0].height + 40), 0, 0, 0x202020);
    XMapRaised(dpy_, other);
    XSync(dpy_, False);
    EXPECT_TRUE(eventually([&] { return card_above(other); })) << "after the map";
    XRaiseWindow(dpy_, other);
    XSync(dpy_, False);
    EXPECT_TRUE(eventually([&] { return card_above(other); })) << "after a raise";

    // Its own raises do not set it off again: once on top, the card stays put.
    XSelectInput(dpy_, card, StructureNotifyMask);
    XSync(dpy_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int restacks = 0;
    while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == ConfigureNotify) ++restacks;
    }
    EXPECT_EQ(restacks, 0);
    XSelectInput(dpy_, card, NoEventMask);
    XDestroyWindow(dpy_, other);
    XSync(dpy_, False);
    EXPECT_NE(bwk_dismiss_all_notifications(), 0);
    EXPECT_TRUE(eventually([&] { return card_windows(dpy_).empty(); }));
}

// An emoji in a card's title is drawn in its colours, where a machine without
// an emoji font draws a box in the title's grey. The control is the same
// title without it, on a card above.
TEST_F(BellwickX11, AnEmojiInACardsTitleIsDrawnInColour) {
    bwk_init_kit(360, 10, 3, 30);
    const auto request = [](const std::string& subtitle) {
        return R"({"files":[{"id":"1","fileName":"a.pdf","filePath":"/tmp/a.pdf","docType":"pdf"}],"subtitle":")" +
               subtitle + "\"}";
    };
    bwk_show_file_notification(request("From Downloads").c_str(), true);
    bwk_show_file_notification(request("From Downloads \xf0\x9f\x8e\x89").c_str(), true);
    std::vector<CardWindow> cards;
    ASSERT_TRUE(eventually([&] {
        cards = card_windows(dpy_);
        return cards.size() == 2 && cards[0].x == column_x() && cards[1].x == column_x();
    })) << cards.size() << " cards";
    // The title's pixels, right of the close box: how many are drawn (not
    // the white of the card) and how many of those are coloured.
    struct Ink {
        int drawn = 0, coloured = 0;
    };
    const auto title_ink = [&](const CardWindow& w) {
        Ink ink;
        const int left = d(12) + d(20) + d(8), width = w.width - left - d(12), height = d(36);
        XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), w.x + left, w.y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (!image) return ink;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                if (r == 255 && g == 255 && b == 255) continue;
                ++ink.drawn;
                if (std::max({r, g, b}) - std::min({r, g, b}) > 48) ++ink.coloured;
            }
        XDestroyImage(image);
        return ink;
    };
    Ink plain, emoji;
    const bool drawn = eventually([&] {
        plain = title_ink(cards[0]);
        emoji = title_ink(cards[1]);
        return plain.drawn > 0 && emoji.coloured >= plain.coloured + 40;
    });
    std::string why;
    EXPECT_TRUE(kelo::gtktest::screenshot(name_, std::string(KELO_BUILD_DIR) + "/bellwick_emoji.png", &why)) << why;
    EXPECT_TRUE(drawn) << fmt::format(
        "title without the emoji: {} pixels drawn, {} coloured; with it: {} drawn, {} coloured (no colour emoji font?)",
        plain.drawn, plain.coloured, emoji.drawn, emoji.coloured);
    RecordProperty("title_ink", fmt::format("plain {}/{}, emoji {}/{} (drawn/coloured)", plain.drawn, plain.coloured,
                                            emoji.drawn, emoji.coloured));
    EXPECT_NE(bwk_dismiss_all_notifications(), 0);
    EXPECT_TRUE(eventually([&] { return card_windows(dpy_).empty(); }));
}

TEST_F(BellwickX11, CProgramReceivesTheDismiss) {
    const auto env = probe_environment(name_);
    Child probe({BELLWICK_C_PROBE, "wait"}, env);
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.wait_for_line([](const std::string& l) { return l == "shown"; }, std::chrono::seconds(20)));
    std::vector<CardWindow> cards;
    ASSERT_TRUE(eventually([&] {
        cards = card_windows(dpy_);
        return cards.size() == 1 && cards[0].x == column_x();
    }));
    const auto [cx, cy] = close_box(cards[0]);
    click(dpy_, cx, cy);
    std::string line;
    EXPECT_TRUE(probe.wait_for_line([](const std::string& l) { return l.rfind("action ", 0) == 0; },
                                    std::chrono::seconds(20), &line));
    EXPECT_EQ(line, R"(action {"action":"dismiss"})");
    EXPECT_EQ(probe.wait_exit(std::chrono::seconds(20)), std::optional<int>(0));
}

// The host ends while the library's UI thread is measuring a card, with 299
// more queued: from main's return, and from exit on another thread. The UI
// thread must have parked before any of the exit's clean-up runs (the
// probe's own exit handler checks), and the exit status stays the host's.
TEST_F(BellwickX11, TheHostsExitParksTheUiThreadBeforeAnyCleanUp) {
    const auto env = probe_environment(name_);
    for (const char* mode : {"exit", "exit-thread"}) {
        for (int i = 0; i < 3; ++i) {
            Child probe({BELLWICK_C_PROBE, mode}, env);
            ASSERT_TRUE(probe.started());
            const auto status = probe.wait_exit(std::chrono::seconds(60));
            std::string output;
            for (const auto& l : probe.lines()) output += l + "\n";
            EXPECT_EQ(status, std::optional<int>(7)) << mode << " (3: still drawing at exit, 4: no card measured)\n"
                                                     << output;
        }
    }
}

}  // namespace
}  // namespace bellwick
