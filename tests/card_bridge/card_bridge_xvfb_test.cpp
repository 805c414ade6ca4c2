// The program and the real card library on a private X server: a card shown
// through the dispatcher, its close box clicked, and the action arriving at
// the main window's page.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "bellwick/core/records.h"
#include "bellwick/x11/x11_platform.h"
#include "tests/core/test_app.h"
#include "tests/gtk/harness.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "tests/bellwick/card_windows.h"

TEST(CardBridgeX11, AClickOnTheCloseBoxReachesThePageAsADismiss) {
    std::string why;
    auto display = kelo::gtktest::VirtualDisplay::start(&why);
    if (!display) GTEST_SKIP() << why;
    setenv("DISPLAY", display->name().c_str(), 1);
    Display* dpy = XOpenDisplay(display->name().c_str());
    ASSERT_NE(dpy, nullptr);
    int event, error, major, minor;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) GTEST_SKIP() << "no XTest on the X server";
    const int dpi = bellwick::x11::display_dpi(dpy);
    auto d = [dpi](double v) { return bellwick::dip_to_px(v, dpi); };
    const int column_x = DisplayWidth(dpy, DefaultScreen(dpy)) - d(16) - d(360);

    // The setup connects the library and registers the program's callback.
    kelo::testing::TestApp app;
    auto r = app.call("bwk_show_notification",
                      kelo::Value{{"payload", R"({"files":[{"id":"1","fileName":"Lecture notes.pdf",)"
                                              R"("filePath":"/tmp/notes.pdf","docType":"pdf"}]})"}});
    ASSERT_TRUE(r->ok) << r->value;
    EXPECT_TRUE(r->value.is_null());

    std::vector<kelo::bellwick_test::CardWindow> cards;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        cards = kelo::bellwick_test::card_windows(dpy);
        if (cards.size() == 1 && cards[0].x == column_x) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_EQ(cards[0].x, column_x);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the paint land
    EXPECT_TRUE(kelo::gtktest::screenshot(display->name(), std::string(KELO_BUILD_DIR) + "/card_bridge_card.png", &why))
        << why;

    // The middle of the close box, at the card's top left.
    const int cx = cards[0].x + d(12) + d(20) / 2;
    const int cy = cards[0].y + (d(36) - d(20)) / 2 + d(20) / 2;
    kelo::bellwick_test::click(dpy, cx, cy);

    auto actions = [&] {
        std::vector<kelo::host::EmittedEvent> out;
        for (const auto& e : app.backend->events())
            if (e.event == "bwk:notification-action") out.push_back(e);
        return out;
    };
    ASSERT_TRUE(app.backend->run_until([&] { return !actions().empty(); }, std::chrono::seconds(10)));
    const auto got = actions();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].label, "main");
    EXPECT_EQ(got[0].payload.dump(), R"({"action":"dismiss"})");

    // The card goes, and the dismiss-all command finds nothing left to do.
    EXPECT_TRUE(app.call("bwk_dismiss_all_notifications")->ok);
    XCloseDisplay(dpy);
}
