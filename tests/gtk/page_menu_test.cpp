// The real program on a private X server: a page's popup menu shown while
// another one is open takes that one's place on screen.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/gtk/harness.h"
#include "tests/gtk/program.h"
#include "tests/gtk/tray_host.h"

#if KELO_HAVE_GTK
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

namespace kelo::gtktest {
namespace {

using std::chrono::seconds;

#if KELO_HAVE_GTK
// The main page pops up one menu and, leaving it open, a second one; the test
// lets each step go on by moving the main window to x = 50 + step once it has
// looked at the screen.
constexpr const char* kPopupsScript = R"JS((function () {
  var K = window.__KELO__;
  if (!K || K.windowLabel !== 'main') return;
  function report(what, value) { console.log('KELO-POPUPS ' + what + ' ' + JSON.stringify(value)); }
  function rid(v) { return Array.isArray(v) ? v[0] : v; }
  async function popup(labels, at) {
    var items = [];
    for (var l of labels) items.push(rid(await K.menu.new({ kind: 'MenuItem', options: { id: l, text: l } })));
    var menu = rid(await K.menu.new({ kind: 'Menu', options: { items: items } }));
    await K.menu.popup({ rid: menu, at: at });
  }
  window.addEventListener('load', async function () {
    try {
      await goAhead(0);
      await popup(['Apple'], { x: 10, y: 10 });
      report('popup', 1);
      await goAhead(1);
      await popup(['Banana', 'Cherry'], { x: 120, y: 80 });
      report('popup', 2);
    } catch (e) { report('error', String(e)); }
  });
})();
)JS";

class PageMenu : public PrivateXServer {};
#endif

}  // namespace

#if KELO_HAVE_GTK
// After the second popup only the second menu is on screen, and the Escape
// key, which goes to the menu that has the grab, leaves no menu there. The
// program prints no GLib critical or warning.
TEST_F(PageMenu, ASecondPopupTakesTheFirstOnesPlace) {
    std::string why;
    // Without a session bus the tray indicator library raises criticals of its own.
    auto tray = TrayHost::start(&why);
    if (!tray) GTEST_SKIP() << "no session bus: " << why;
    Program p(display_->name(), std::string(kPageStepsScript) + kPopupsScript);
    p.set_env("DBUS_SESSION_BUS_ADDRESS", tray->address());
    Child& c = p.start();
    const std::optional<XWindow> main = wait_for_main_window(dpy_, c.pid(), seconds(90));
    ASSERT_TRUE(main) << p.output();
    const auto go_ahead = [&](int step) { let_page_go_on(dpy_, *main, step); };
    std::vector<XWindow> menus;
    const auto menus_shown = [&] {
        menus = mapped_windows(dpy_, c.pid(), true);
        return menus;
    };

    go_ahead(0);
    ASSERT_TRUE(wait_until([&] { return menus_shown().size() == 1; }, seconds(60))) << p.output();
    const ::Window first = menus[0].id;
    go_ahead(1);
    // The second menu is mapped after the first has gone, if it goes.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& m : menus_shown())
                if (m.id != first) return true;
            return false;
        },
        seconds(60)))
        << p.output();
    EXPECT_EQ(menus.size(), 1u) << "the first menu is still on screen";
    ASSERT_TRUE(c.wait_for_line([](const std::string& l) { return has(l, "KELO-POPUPS popup 2"); }, seconds(30)))
        << p.output();

    const KeyCode escape = XKeysymToKeycode(dpy_, XK_Escape);
    XTestFakeKeyEvent(dpy_, escape, True, 0);
    XTestFakeKeyEvent(dpy_, escape, False, 0);
    XFlush(dpy_);
    EXPECT_TRUE(wait_until([&] { return menus_shown().empty(); }, seconds(10)))
        << menus.size() << " menu windows still on screen after Escape";
    EXPECT_FALSE(c.wait_exit(seconds(1)).has_value()) << p.output();
    for (const auto& l : c.lines()) {
        EXPECT_FALSE(glib_complaint(l)) << l;
        EXPECT_FALSE(has(l, "KELO-POPUPS error")) << l;
    }
}
#else
TEST(PageMenu, NeedsTheGtkHost) { GTEST_SKIP() << "built without the GTK host"; }
#endif

}  // namespace kelo::gtktest
