// The real program on a private X server: a page's menu left open in the
// companion window goes with the window, and a stored main-window size past
// the screen still opens the window on the screen.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "tests/gtk/harness.h"
#include "tests/gtk/program.h"
#include "tests/gtk/tray_host.h"

#if KELO_HAVE_GTK
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#endif

namespace kelo::gtktest {
namespace {

using std::chrono::seconds;

#if KELO_HAVE_GTK
// The companion page pops up a menu of its own at (10, 10) once it is on
// screen and leaves it open. The main page opens the companion and closes it
// (pet_close), three times, then opens it once more and hides it; the test
// lets each step go on by moving the main window to x = 50 + step once it
// has looked at the screen.
constexpr const char* kMenuScript = R"JS((function () {
  var K = window.__KELO__;
  if (!K) return;
  function report(what, value) { console.log('KELO-MENUS ' + what + ' ' + JSON.stringify(value)); }
  function pause(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
  if (K.windowLabel === 'pet') {
    K.listen('pet:visibility', function (e) {
      if (e.payload !== true) return;
      K.menu.new({ kind: 'MenuItem', options: { id: 'wave', text: 'Wave' } })
        .then(function (item) { return K.menu.new({ kind: 'Menu', options: { items: [item[0]] } }); })
        .then(function (menu) { return K.menu.popup({ rid: menu[0], at: { x: 10, y: 10 } }); })
        .then(function () { report('popup', 'open'); }, function (e) { report('popup-error', String(e)); });
    });
    return;
  }
  var ENDS = ['close', 'close', 'close', 'hide'];
  window.addEventListener('load', async function () {
    var closed = 0;
    K.listen('pet:closed', function () { closed++; });
    try {
      for (var round = 0; round < ENDS.length; round++) {
        await K.invoke('pet_detach', {});
        await goAhead(2 * round);
        if (ENDS[round] === 'close') {
          var before = closed;
          await K.invoke('pet_close', {});
          for (var i = 0; closed === before; i++) {
            if (i === 1200) throw new Error('no pet:closed after pet_close');
            await pause(50);
          }
        } else {
          await K.window.hide({ label: 'pet' });
          if (await K.window.is_visible({ label: 'pet' })) throw new Error('the companion is still shown');
        }
        report('ended', round);
        await goAhead(2 * round + 1);
      }
      report('done', true);
    } catch (e) { report('error', String(e)); }
  });
})();
)JS";

class WindowCloseAndCentre : public PrivateXServer {};
#endif

}  // namespace

#if KELO_HAVE_GTK
// Three times: the companion opens, its page pops up a menu and leaves it
// open, and the main page closes the companion; then once more, with the
// companion hidden instead. No menu stays on screen after its window has
// gone, a click where it was raises nothing, and the program prints no GLib
// critical or warning.
TEST_F(WindowCloseAndCentre, AMenuLeftOpenInTheCompanionGoesWhenTheCompanionCloses) {
    std::string why;
    // Without a session bus the tray indicator library raises criticals of its own.
    auto tray = TrayHost::start(&why);
    if (!tray) GTEST_SKIP() << "no session bus: " << why;
    Program p(display_->name(), std::string(kPageStepsScript) + kMenuScript);
    p.set_env("DBUS_SESSION_BUS_ADDRESS", tray->address());
    Child& c = p.start();
    const std::optional<XWindow> main = wait_for_main_window(dpy_, c.pid(), seconds(90));
    ASSERT_TRUE(main) << p.output();
    const auto go_ahead = [&](int step) { let_page_go_on(dpy_, *main, step); };
    std::set<::Window> seen;
    const char* const ends[] = {"closed", "closed", "closed", "hidden"};
    for (int round = 0; round < 4; ++round) {
        std::optional<XWindow> menu;
        ASSERT_TRUE(wait_until(
            [&] {
                for (const auto& w : mapped_windows(dpy_, c.pid(), true))
                    if (!seen.count(w.id)) menu = w;
                return menu.has_value();
            },
            seconds(90)))
            << "round " << round << ": the companion's menu never showed\n"
            << p.output();
        seen.insert(menu->id);
        go_ahead(2 * round);
        const std::string ended = "KELO-MENUS ended " + std::to_string(round);
        ASSERT_TRUE(c.wait_for_line([&](const std::string& l) { return has(l, ended); }, seconds(60))) << p.output();
        // The menu goes with the window it was shown over.
        std::size_t left = 0;
        EXPECT_TRUE(wait_until(
            [&] {
                left = mapped_windows(dpy_, c.pid(), true).size();
                return left == 0;
            },
            seconds(10)))
            << "round " << round << ", companion " << ends[round] << ": " << left << " menu windows still on screen";
        // A click where the menu was: a menu left behind takes it, and GTK
        // complains about the window that is gone; else it reaches the desktop.
        XTestFakeMotionEvent(dpy_, -1, menu->x + 20, menu->y + 15, 0);
        XTestFakeButtonEvent(dpy_, 1, True, 0);
        XTestFakeButtonEvent(dpy_, 1, False, 0);
        XFlush(dpy_);
        go_ahead(2 * round + 1);
    }
    ASSERT_TRUE(c.wait_for_line([](const std::string& l) { return has(l, "KELO-MENUS done true"); }, seconds(60)))
        << p.output();
    EXPECT_FALSE(c.wait_exit(seconds(1)).has_value()) << p.output();
    for (const auto& l : c.lines()) {
        EXPECT_FALSE(glib_complaint(l)) << l;
        EXPECT_FALSE(has(l, "KELO-MENUS popup-error") || has(l, "KELO-MENUS error")) << l;
    }
}

// A stored size past the screen (1280 x 800 here) is brought to the screen,
// and the window is centred with the size it gets: it opens wholly on the
// screen, also when only one side was too long.
TEST_F(WindowCloseAndCentre, AStoredSizePastTheScreenOpensTheMainWindowOnTheScreen) {
    struct Row {
        const char* stored;
        XWindow expected;
    };
    const Row rows[] = {
        {R"({"width":40000,"height":40000})", {0, 0, 0, 1280, 800}},
        {R"({"width":2560,"height":2048})", {0, 0, 0, 1280, 800}},
        {"[1600,500]", {0, 0, 150, 1280, 500}},
    };
    const int screen_width = DisplayWidth(dpy_, DefaultScreen(dpy_));
    const int screen_height = DisplayHeight(dpy_, DefaultScreen(dpy_));
    ASSERT_EQ(screen_width, 1280);
    ASSERT_EQ(screen_height, 800);
    for (const auto& row : rows) {
        Program p(display_->name(), "");
        ASSERT_TRUE(p.store("window_state", row.stored));
        Child& c = p.start();
        std::optional<XWindow> main;
        // Polled until the window is on screen at its final size.
        const bool shown = wait_until(
            [&] {
                for (const auto& w : mapped_windows(dpy_, c.pid(), false))
                    if (w.width == row.expected.width && w.height == row.expected.height) main = w;
                return main.has_value();
            },
            seconds(90));
        ASSERT_TRUE(shown) << row.stored << "\n" << p.output();
        EXPECT_EQ(main->x, row.expected.x) << row.stored;
        EXPECT_EQ(main->y, row.expected.y) << row.stored;
        EXPECT_TRUE(main->x >= 0 && main->y >= 0 && main->x + static_cast<int>(main->width) <= screen_width &&
                    main->y + static_cast<int>(main->height) <= screen_height)
            << row.stored << ": " << main->width << "x" << main->height << " at (" << main->x << ", " << main->y << ")";
    }
}
#else
TEST(WindowCloseAndCentre, NeedsTheGtkHost) { GTEST_SKIP() << "built without the GTK host"; }
#endif

}  // namespace kelo::gtktest
